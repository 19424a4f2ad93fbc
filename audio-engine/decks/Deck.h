#pragma once

#include "decks/DeckClock.h"

#include "engine/Track.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace engine
{
class Edit;
class Engine;
class WaveOutputDevice;
} // namespace engine

// One performance deck: a top-level folder track named "Deck: " + its name,
// the ids of the tracks that belong to it, a DeckClock and the output routing
// of its tracks. Playing and stopping only set the clock's flag; the Edit's
// transport and clips are not touched. A deck never deletes its folder or
// tracks. A folder that is no longer live in the Edit (deleted, or replaced
// by a project load) counts as absent.
//
// Message thread only; the clock's state may be read from any thread.
class Deck
{
public:
    Deck (const DeckConfig& config, engine::Edit* edit, engine::Engine& engine);
    ~Deck();

    Deck (const Deck&) = delete;
    Deck& operator= (const Deck&) = delete;

    engine::FolderTrack* getFolderTrack() const;   // null without a live folder
    // Drops the counted reference to the folder before the Edit goes.
    void releaseFolderTrack() { folderTrack = nullptr; }
    DeckClock& getClock() { return clock; }
    const DeckConfig& getConfig() const { return config; }
    int getOutputLeftChannel() const { return outputLeftChannel; }
    int getOutputRightChannel() const { return outputRightChannel; }

    bool addTrack (const std::string& trackId);
    bool hasTrack (const std::string& trackId) const;
    engine::Track* findTrack (const std::string& trackId) const;
    bool removeTrack (const std::string& trackId);
    void clearTracks();
    std::vector<std::string> getTrackIds() const { return trackIds; }
    // After a project load: find the folder again by its name.
    bool reconnectToFolderTrack();
    // The audio tracks below the folder, at any depth, in Edit order.
    void repopulateTrackIds();

    void play();
    void stop();
    bool isPlaying() const { return clock.getState().isPlaying.load(); }
    bool isMuted() const { return clock.getState().isMuted.load(); }
    void setLoopBars (int bars);
    int getLoopBars() const { return clock.getLoopBars(); }
    void setBPM (double bpm) { clock.setBPM (bpm); }
    double getBPM() const { return clock.getBPM(); }
    void setMuted (bool muted);

    void applyOutputRouting (engine::AudioTrack* track);
    void applyOutputRoutingToAllTracks();
    void setOutputDevice (const std::string& deviceId);
    // 1-based device channels.
    void setOutputChannelPair (int left, int right);

    void onLoopBoundary (const DeckLoopBoundary&);
    void restartClips();

    DeckInfo getInfo() const;
    nlohmann::json getState() const { return getInfo().toJson(); }

private:
    void createFolderTrack();
    engine::WaveOutputDevice* findDeviceForPair (int left, int right) const;

    template <typename... Parts>
    void info (const Parts&... parts) const;
    template <typename... Parts>
    void error (const Parts&... parts) const;

    engine::Edit* edit;
    engine::Engine& engine;
    engine::Track::Ptr folderTrack;
    DeckConfig config;
    DeckClock clock;
    std::vector<std::string> trackIds;
    int outputLeftChannel = 1;
    int outputRightChannel = 2;
};
