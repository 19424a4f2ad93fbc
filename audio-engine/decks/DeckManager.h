#pragma once

#include "decks/DeckRegistry.h"
#include "renders/RenderOptions.h"

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine
{
class Edit;
class Engine;
class FolderTrack;
} // namespace engine

namespace juce
{
class AudioDeviceManager;
class AudioIODeviceCallback;
template <typename> class AudioBuffer;
} // namespace juce

class ClipLauncherAdapter;
class DeckScenes;
class PerformanceDeckPlayers;
class SceneRenderer;
class SimpleLoopPlayer;

// The one owner of the performance decks. It ties its parts together: the
// deck registry (the decks, the command queue applied on the 10 ms tick,
// the track map, tempo and the loop-boundary listeners), the performance
// and preview players with the renders to the cache, and the scenes on the
// decks with their clones; it also owns the clip-launcher adapter, and
// keeps the playback mode (the solo rule spans decks and player) and the
// switch between the deck clocks and the clip launcher.
//
// Message thread only, except where noted: the command queue has its one
// producer and its one consumer there. The entry point starts the timer
// (10 ms); the destructor stops it. The registry states the lock order.
// Deck pointers are used after the lock is released: decks are created at
// construction and never deleted while the program runs.
class DeckManager : public juce::Timer
{
public:
    using BoundaryListener = DeckRegistry::BoundaryListener;

    DeckManager (engine::Edit* edit, engine::Engine& engine);
    ~DeckManager() override;

    DeckManager (const DeckManager&) = delete;
    DeckManager& operator= (const DeckManager&) = delete;

    // At shutdown, before the Edit is released: stops the tick and drops
    // the decks' counted references into the Edit, so nothing the manager
    // destroys later reaches the dead Edit.
    void releaseEditReferences();

    // Registry.
    void createDefaultDecks();
    std::string createDeck (const DeckConfig&);
    bool deleteDeck (const std::string& deckId);
    Deck* getDeck (const std::string& deckId);
    const Deck* getDeck (const std::string& deckId) const;
    std::vector<std::string> getDeckIds() const;
    std::size_t getDeckCount() const;
    Deck* getLoopDeckA() { return getDeck ("loop-a"); }
    Deck* getLoopDeckB() { return getDeck ("loop-b"); }

    // Queued for the next tick; a full queue drops the command (the tick
    // reports drops). Nothing checks that the deck exists.
    void playDeck (const std::string& deckId);
    void stopDeck (const std::string& deckId);
    void stopAllDecks();
    void setDeckLoopBars (const std::string& deckId, int bars);
    void setDeckBPM (const std::string& deckId, double bpm);
    void muteDeck (const std::string& deckId);
    void unmuteDeck (const std::string& deckId);
    void setDeckOutputDevice (const std::string& deckId, const std::string& deviceId);

    // At once.
    void setGlobalBPM (double bpm);   // stored as given; each clock clamps its own
    double getGlobalBPM() const { return registry.getGlobalBPM(); }
    bool addTrackToDeck (const std::string& trackId, const std::string& deckId);
    bool removeTrackFromDeck (const std::string& trackId);
    std::string getDeckForTrack (const std::string& trackId) const;
    // 1-based device channels.
    void setDeckOutputChannelPair (const std::string& deckId, int left, int right);
    void updateOutputDeviceForAllDecks (const std::string& deviceId);
    void setPlaybackMode (PlaybackMode);
    PlaybackMode getPlaybackMode() const { return playbackMode; }
    void setUseClipLauncher (bool enable);
    bool isUsingClipLauncher() const { return useClipLauncher; }
    void setLaunchQuantisation (const std::string& name);
    std::string getLaunchQuantisation() const { return launchQuantisation; }
    ClipLauncherAdapter* getClipLauncher() { return clipLauncher.get(); }

    std::uint64_t getCommandQueueSize() const { return registry.getCommandQueueSize(); }
    std::uint64_t getCommandQueueCapacity() const { return registry.getCommandQueueCapacity(); }
    std::uint64_t getCommandQueueOverflowCount() const { return registry.getCommandQueueOverflowCount(); }

    // State and listeners.
    nlohmann::json getState() const;
    nlohmann::json getDeckState (const std::string& deckId) const;   // {} for an unknown id
    int getPlayingDeckCount() const;
    int addBoundaryListener (BoundaryListener);   // ids from 1, never reused
    void removeBoundaryListener (int id);
    void notifyBoundaryListeners (const DeckLoopBoundary&);

    // The performance deck's player. Message thread, except where noted.
    // In solo mode playing it queues a stop for "loop-a" (never "loop-b").
    void playPerformanceDeck();
    void stopPerformanceDeck();           // keeps the position
    void stopAndResetPerformanceDeck();   // rewinds to 0
    bool isPerformanceDeckPlaying() const;   // any thread
    std::string getPerformanceDeckSceneId() const;
    void setPerformanceDeckSceneId (const std::string& sceneId);
    nlohmann::json getPerformanceDeckState() const;

    // Renders the scene afresh into its cache file and loads it into the
    // performance player, which is stopped first. Never throws: failures come
    // back in the result, and the scene id changes only on success.
    RenderResult loadSceneToPerformanceDeck (const std::string& sceneId, const RenderOptions& options);
    // The same render without touching the players. Message thread or a
    // job's thread; shouldAbort (tested while waiting) ends it early.
    RenderResult renderSceneOnly (const std::string& sceneId, const RenderOptions& options,
                                  std::function<bool()> shouldAbort = {});

    // The real device's deck callback, removed from the device manager around
    // every offline render and added back afterwards. Message thread, at
    // start-up; clearAudioDeviceCallback at shutdown before the callback dies.
    void setAudioDeviceCallback (juce::AudioDeviceManager* deviceManager, juce::AudioIODeviceCallback* callback);
    void clearAudioDeviceCallback();

    // Audio thread: no lock, no allocation, no log. The player pointers are
    // fixed for the manager's life.
    SimpleLoopPlayer* getPerformancePlayer();
    SimpleLoopPlayer* getPreviewPlayer();
    // Message thread: the preview player's 1-based device channels.
    void setPreviewOutputChannelPair (int left, int right);
    // Replaces the samples of the given channel pointers.
    void processPerformanceDeckAudio (float** outputs, int numChannels, int numSamples);
    // Adds into channels startChannel .. startChannel + numChannels - 1.
    void processPerformanceDeckAudio (juce::AudioBuffer<float>& buffer, int startChannel, int numChannels);
    // A null player renders nothing.
    static void processSimpleLoopPlayerAudio (SimpleLoopPlayer* player, float** outputs, int numChannels,
                                              int numSamples);

    // Made in the constructor and kept until the manager goes: any thread
    // (a project load job asks for it on its own thread).
    SceneRenderer* getSceneRenderer();

    // Scenes on decks and the project clean-ups.
    bool addTrackToSceneDeck (const std::string& trackId, const std::string& sceneIdOrName);
    bool assignSceneToDeck (engine::FolderTrack* scene, const std::string& deckId);
    // The clone's folder id, or "" (the reason is logged).
    std::string cloneSceneToDeck (const std::string& sceneIdOrName, const std::string& deckId, int loopBars);
    std::string cloneTransitionToDeck (const std::string& sceneIdOrName, const std::string& deckId);
    bool deleteClonedScene (const std::string& cloneId);
    int cleanupClonedTracks();
    int cleanupExcessClipSlots();
    void clearAllDeckTracks();
    void reconnectDecksAfterLoad();

    // One tick: queued commands, then the deck clocks, then the overflow
    // report. The timer calls it; tests call it directly.
    void timerCallback() override;

private:
    engine::Edit* edit;
    engine::Engine& engine;
    std::unique_ptr<ClipLauncherAdapter> clipLauncher;
    std::unique_ptr<PerformanceDeckPlayers> players;
    PlaybackMode playbackMode = PlaybackMode::performance;
    bool useClipLauncher = false;
    std::string launchQuantisation = "bar";
    DeckRegistry registry;
    std::unique_ptr<DeckScenes> scenes;
};
