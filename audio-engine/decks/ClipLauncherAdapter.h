#pragma once

#include "engine/LaunchQuantisation.h"
#include "engine/Time.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine
{
class AudioTrack;
class Edit;
class Engine;
class FolderTrack;
class LaunchHandle;
} // namespace engine

// What getState reports for one deck.
struct ClipLauncherPlaybackState
{
    std::string playingSceneId;
    std::optional<std::string> queuedSceneId;
    double phase = 0.0;
    int currentBar = 1;
    int currentBeat = 1;
    bool isPlaying = false;
    int loopCount = 0;
    double bpm = 120.0;
    int loopBars = 4;
};

// A deck's loop passed a boundary. Times count from the launch of the deck's
// scene; the first event after a launch carries loopCount 1.
struct ClipLauncherBoundaryEvent
{
    std::string deckId;
    int loopCount = 0;
    double boundaryTime = 0.0;       // seconds
    double nextBoundaryTime = 0.0;   // seconds
    int loopBars = 4;
    double bpm = 120.0;
};

// Plays scenes on the decks "loop-a", "loop-b" and "transition" through the
// clip slots of their tracks: a deck's scene is whatever sits in slot 0 of
// the audio tracks below its folder ("Deck: Deck A", "Deck: Deck B",
// "Deck: Transition"). The loops are the launch handles' loops; update()
// counts them and reports each new loop to the boundary listeners.
//
// Message thread only, with no locks. The launch handles' states are read
// as the audio thread publishes them. Nothing throws, except an exception
// from a boundary listener, which passes to the caller of update().
class ClipLauncherAdapter
{
public:
    // Per deck; not the deck record of the deck clocks.
    struct DeckInfo
    {
        std::string activeSceneId;   // empty: the deck plays nothing
        std::optional<std::string> queuedSceneId;
        int lastLoopCount = 0;
        int loopBars = 4;            // a loop is loopBars x 4 beats
        double lastPhase = 0.0;
        int outputLeftChannel = 0;   // 1-based; 0: no routing set
        int outputRightChannel = 0;
        std::vector<std::shared_ptr<engine::LaunchHandle>> activeLaunchHandles;
        std::vector<std::shared_ptr<engine::LaunchHandle>> queuedLaunchHandles;
    };

    using BoundaryListener = std::function<void (const ClipLauncherBoundaryEvent&)>;
    // Deck id to the deck's own folder, or null when it has none.
    using FolderResolver = std::function<engine::FolderTrack* (const std::string& deckId)>;

    ClipLauncherAdapter (engine::Edit&, engine::Engine&);
    ~ClipLauncherAdapter();

    ClipLauncherAdapter (const ClipLauncherAdapter&) = delete;
    ClipLauncherAdapter& operator= (const ClipLauncherAdapter&) = delete;

    // With a resolver, "loop-a" and "loop-b" use the folder it gives (a
    // null answer falls back to the lookup by name); "transition" and other
    // ids always go by name, the last matching folder winning.
    void setFolderResolver (FolderResolver);

    // The audio tracks below the deck's folder, at any depth, in Edit order.
    std::vector<engine::AudioTrack*> getTracksForDeck (const std::string& deckId);
    // Fills slot sceneIndex (0 to 99, else 0) of every deck track from its
    // first timeline clip; the count of slots that hold a clip afterwards.
    int ensureClipSlotsForDeck (const std::string& deckId, int sceneIndex);
    bool prepareSceneForLaunch (const std::string& sceneId, const std::string& deckId);
    int sceneIdToSlotIndex (const std::string& sceneIdOrName);

    bool launchScene (const std::string& sceneId, const std::string& deckId);
    // Stops the deck's clips, then the transport (and so every deck).
    bool stopScene (const std::string& deckId, bool quantized);
    void stopAll (bool quantized);

    // Timer step: promotes queued scenes, counts loops, emits boundaries.
    void update();

    int computeLoopCount (const std::string& deckId) const;
    double computePhase (const std::string& deckId) const;

    ClipLauncherPlaybackState getState (const std::string& deckId);
    nlohmann::json getStateJson (const std::string& deckId);
    nlohmann::json getAllStatesJson();

    double getBPM() const;
    void setBPM (double bpm);   // the engine limits it

    // At least 1 bar: lower values become 1.
    void setLoopBars (const std::string& deckId, int bars);

    // 1-based device channels.
    void setOutputChannelPair (const std::string& deckId, int left, int right);
    void reapplyAllOutputRouting();

    int addBoundaryListener (BoundaryListener);
    void removeBoundaryListener (int id);

    // Launch quantisation by name; unknown names mean one bar.
    engine::LaunchQType stringToLaunchQType (const std::string& name) const;
    std::string launchQTypeToString (engine::LaunchQType) const;
    void setQuantisation (const std::string& name);
    std::string getQuantisation() const;
    engine::MonotonicBeat getLaunchPosition() const;
    engine::MonotonicBeat getStopPosition() const;

private:
    // The steps of a launch that need the adapter.
    void prepareEmptySlotsForLaunch (const std::string& sceneId, const std::string& deckId,
                                     const std::vector<engine::AudioTrack*>& tracks);
    void lineUpIdleTransportWithBar (bool deckBusy);
    void emitBoundaryEvent (const std::string& deckId, int loopCount);
    static std::string folderNameForDeck (const std::string& deckId);
    static double loopBeats (const DeckInfo&);

    engine::Edit& edit;
    engine::Engine& engine;
    std::map<std::string, DeckInfo> decks;
    std::map<int, BoundaryListener> boundaryListeners;
    int nextListenerId = 1;
    FolderResolver folderResolver;
};
