#pragma once

#include "engine/LevelMeasurer.h"
#include "engine/Track.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace engine
{
class AudioTrack;
class Edit;
class Engine;
} // namespace engine

class DeckManager;

// Levels in dB, floored at -100. The rms values are not measured: each is
// the peak of its side minus 3 dB.
struct AudioLevel
{
    float peakLeft = -100.0f;
    float peakRight = -100.0f;
    float rmsLeft = -100.0f;
    float rmsRight = -100.0f;
    bool overloaded = false;
};

struct ChannelLevels
{
    float channel1 = -100.0f;
    float channel2 = -100.0f;
    float channel3 = -100.0f;
    float channel4 = -100.0f;
};

// Level reads of tracks, decks and output channels, on demand, from the
// level meter plug-in each audio track carries.
//
// Every read is destructive: a track has one measurer client, shared by
// every query that touches it, which holds the highest level since its
// previous read and is cleared by the read. So a track, a deck and the
// channel query consume the same held peak.
//
// Message thread. Every public operation holds meterMutex; the audio thread
// fills the clients lock-free and never waits on it.
class MeterManager
{
public:
    MeterManager (engine::Edit* edit, engine::Engine& engine, DeckManager& deckManager);
    ~MeterManager();

    MeterManager (const MeterManager&) = delete;
    MeterManager& operator= (const MeterManager&) = delete;

    // An unknown track or deck reads all -100 (the id is logged).
    AudioLevel getTrackLevel (const std::string& trackId);
    AudioLevel getDeckLevel (const std::string& deckId);
    ChannelLevels getOutputChannelLevels();
    void reset();

    // At shutdown, before the Edit is released: detaches every client and
    // forgets the Edit, so nothing here reaches it afterwards. Later reads
    // give -100.
    void detachAll();

private:
    // A track's client and the track object it was made for: a project load
    // replaces the tracks and may give a new track an id that already has
    // a client, which must then follow the new track. The pointer is counted
    // so that a removed track's address is not reused while it identifies it.
    struct TrackClient
    {
        engine::AudioTrack::Ptr track;
        std::unique_ptr<engine::LevelMeasurer::Client> client;
    };

    // These assume meterMutex is held.
    engine::AudioTrack* findTrack (const std::string& trackId) const;
    engine::LevelMeasurer::Client& getOrCreateClient (const std::string& trackId);
    AudioLevel getTrackOutputLevel (engine::AudioTrack& track);
    AudioLevel getDeckLevelUnlocked (const std::string& deckId);
    // Attaches the client to the current context's master measurer the first
    // time a context exists; false without a context.
    bool attachMasterOnce (engine::LevelMeasurer::Client& client, bool& attached);

    engine::Edit* edit;
    engine::Engine& engine;
    DeckManager& deckManager;
    std::unordered_map<std::string, TrackClient> clients;
    std::mutex meterMutex;

    // The master clients of the track reading's diagnostic line and of the
    // channel reading. Each is attached once, to the playback context
    // current at its first use; after that context is freed it reads -100.
    engine::LevelMeasurer::Client trackMasterClient;
    engine::LevelMeasurer::Client channelMasterClient;
    bool trackMasterAttached = false;
    bool channelMasterAttached = false;
    unsigned long trackReadCount = 0;
};
