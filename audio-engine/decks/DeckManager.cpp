/*
 * Fronts the deck system, mostly by forwarding: deck state is in the registry, the performance and
 * preview sound in players, scene cloning in scenes. Play, stop, mute and per-deck tempo calls
 * only queue a command, and timerCallback applies the queue before it advances either the deck
 * clocks or the clip launcher. Loop boundaries from both sources reach the same listener list, so
 * a listener hears them alike in both modes. The decisions made here are the solo exclusion
 * between decks and player, and which loop source runs.
 */
#include "decks/DeckManager.h"

#include "decks/ClipLauncherAdapter.h"
#include "decks/Deck.h"
#include "decks/DeckScenes.h"
#include "decks/PerformanceDeckPlayers.h"
#include "support/Log.h"

#include <utility>

namespace
{
constexpr serverlog::Logger logger ("DeckManager");
} // namespace

// The registry is built in the initialiser list, so the body can already use it. The order in the
// body matters too: scenes is given the registry and the raw adapter pointer, and the folder
// resolver looks up decks that createDefaultDecks has just made. A null edit leaves clipLauncher
// null, which later methods test for.
DeckManager::DeckManager (engine::Edit* e, engine::Engine& eng) : edit (e), engine (eng), registry (e, eng)
{
    logger.info ("Initializing with Tracktion Engine");

    if (edit != nullptr)
    {
        clipLauncher = std::make_unique<ClipLauncherAdapter> (*edit, engine);
        // Turns the adapter's event into the same DeckLoopBoundary that the deck clocks send, so
        // listeners need not know which source is running.
        clipLauncher->addBoundaryListener ([this] (const ClipLauncherBoundaryEvent& event) {
            DeckLoopBoundary boundary;
            boundary.deckId = event.deckId;
            boundary.loopCount = static_cast<std::uint64_t> (event.loopCount);
            boundary.boundaryTime = event.boundaryTime;
            boundary.nextBoundaryTime = event.nextBoundaryTime;
            boundary.loopBars = event.loopBars;
            boundary.bpm = event.bpm;
            notifyBoundaryListeners (boundary);
        });
        logger.info ("ClipLauncherAdapter created (disabled by default)");
    }

    players = std::make_unique<PerformanceDeckPlayers> (edit, engine);

    createDefaultDecks();
    scenes = std::make_unique<DeckScenes> (edit, registry, clipLauncher.get());

    // The default decks play their own folders, whatever other folders share
    // their names. Pointers taken once (decks are never deleted while the
    // program runs), so the resolver takes no lock: the adapter is called
    // under decksMutex.
    if (clipLauncher != nullptr)
    {
        auto* deckA = getDeck ("loop-a");
        auto* deckB = getDeck ("loop-b");
        // Asks the deck for its folder at each call instead of capturing the folder itself, so the
        // answer follows a deck that is reconnected after a project load. An id other than the two
        // defaults gets null.
        clipLauncher->setFolderResolver ([deckA, deckB] (const std::string& deckId) -> engine::FolderTrack* {
            if (deckId == "loop-a" && deckA != nullptr)
                return deckA->getFolderTrack();
            if (deckId == "loop-b" && deckB != nullptr)
                return deckB->getFolderTrack();
            return nullptr;
        });
    }
}

// Defined here because the header only forward-declares several classes held by unique_ptr. The
// timer stops first since a tick uses the registry and the adapter, and the device callback is
// cleared while players still exists to do it.
DeckManager::~DeckManager()
{
    logger.info ("Shutting down");
    stopTimer();
    clearAudioDeviceCallback();
    // Members then go in reverse order: the scenes, the registry (listeners,
    // the track map, the queue, the decks, each of which logs), the players
    // with the renderer, and last the adapter.
}

void DeckManager::releaseEditReferences()
{
    // The tick goes first because it reads the Edit's transport and drives the adapter. The raw
    // edit pointer stays set, so the timer must not be started again once the Edit is gone.
    stopTimer();
    registry.releaseFolderTracks();
}

//==============================================================================
void DeckManager::createDefaultDecks() { registry.createDefaultDecks(); }
std::string DeckManager::createDeck (const DeckConfig& config) { return registry.createDeck (config); }
bool DeckManager::deleteDeck (const std::string& deckId) { return registry.deleteDeck (deckId); }
Deck* DeckManager::getDeck (const std::string& deckId) { return registry.getDeck (deckId); }
const Deck* DeckManager::getDeck (const std::string& deckId) const { return registry.getDeck (deckId); }
std::vector<std::string> DeckManager::getDeckIds() const { return registry.getDeckIds(); }
std::size_t DeckManager::getDeckCount() const { return registry.getDeckCount(); }

//==============================================================================
void DeckManager::playDeck (const std::string& deckId)
{
    // In solo mode, playing "loop-a" queues a stop for "loop-b" and resets the player; playing
    // "loop-b" queues a stop for "loop-a" and leaves the player alone; another id stops both
    // defaults and resets the player. The player is called at once, while the stops and the play
    // wait for the next tick.
    if (playbackMode == PlaybackMode::solo)
    {
        // Stops go first, so the other decks stop before this one plays.
        for (const char* other : { "loop-a", "loop-b" })
            if (deckId != other)
                registry.pushCommand (DeckCommand::stop (other));
        // The performance player partners "loop-b"; any other deck excludes it.
        if (deckId != "loop-b")
            stopAndResetPerformanceDeck();
    }
    registry.pushCommand (DeckCommand::play (deckId));
}

void DeckManager::stopDeck (const std::string& deckId) { registry.pushCommand (DeckCommand::stop (deckId)); }
// Queues one stop for each registered deck. The performance player is not touched.
void DeckManager::stopAllDecks() { registry.stopAllDecks(); }

void DeckManager::setDeckLoopBars (const std::string& deckId, int bars)
{
    registry.pushCommand (DeckCommand::setLoopBars (deckId, bars));
}

void DeckManager::setDeckBPM (const std::string& deckId, double bpm)
{
    // Queued, whereas setGlobalBPM acts at once. Calling this with 120 and then setGlobalBPM with
    // 128 before the next tick leaves the deck set to 120, because the queued value is applied
    // last.
    registry.pushCommand (DeckCommand::setBPM (deckId, bpm));
}

void DeckManager::muteDeck (const std::string& deckId) { registry.pushCommand (DeckCommand::mute (deckId)); }
void DeckManager::unmuteDeck (const std::string& deckId) { registry.pushCommand (DeckCommand::unmute (deckId)); }

void DeckManager::setDeckOutputDevice (const std::string& deckId, const std::string& deviceId)
{
    registry.pushCommand (DeckCommand::setOutputDevice (deckId, deviceId));
}

//==============================================================================
void DeckManager::setGlobalBPM (double bpm) { registry.setGlobalBPM (bpm); }

bool DeckManager::addTrackToDeck (const std::string& trackId, const std::string& deckId)
{
    return registry.addTrackToDeck (trackId, deckId);
}

bool DeckManager::removeTrackFromDeck (const std::string& trackId) { return registry.removeTrackFromDeck (trackId); }
std::string DeckManager::getDeckForTrack (const std::string& trackId) const
{
    return registry.getDeckForTrack (trackId);
}

void DeckManager::setDeckOutputChannelPair (const std::string& deckId, int left, int right)
{
    // The deck, the adapter and, for "loop-b", the performance player each keep their own pair, so
    // all are told here. For an unknown id the registry only logs an error, and the adapter is
    // still given the pair.
    registry.setDeckOutputChannelPair (deckId, left, right);

    if (clipLauncher != nullptr)
        clipLauncher->setOutputChannelPair (deckId, left, right);

    if (deckId == "loop-b")
        players->followLoopBChannelPair (left, right);
}

void DeckManager::updateOutputDeviceForAllDecks (const std::string& deviceId)
{
    registry.updateOutputDeviceForAllDecks (deviceId);
}

void DeckManager::setPlaybackMode (PlaybackMode mode)
{
    // Only stores the mode: nothing that already plays is stopped. The solo rule takes effect at
    // the next playDeck or playPerformanceDeck call.
    playbackMode = mode;
    logger.info ("Playback mode set to: ", mode == PlaybackMode::solo ? "Solo" : "Performance");
}

void DeckManager::setUseClipLauncher (bool enable)
{
    // Without an adapter the request is refused and the flag stays false, so useClipLauncher is
    // true only when there is an adapter to update.
    if (enable && clipLauncher == nullptr)
    {
        logger.error ("Cannot enable clip launcher - adapter not initialized");
        return;
    }
    // A repeated call ends here, so enabling twice does not stop the decks a second time.
    if (enable == useClipLauncher)
        return;

    useClipLauncher = enable;
    if (enable)
    {
        // These stops are only queued. With the flag already set, the next tick first stops the
        // decks and then updates the adapter, and the deck clocks do not advance in between.
        stopAllDecks();
        // The default "bar" has not been sent to the adapter until this point, so the stored name
        // is handed over at each switch to launcher mode.
        clipLauncher->setQuantisation (launchQuantisation);
        logger.info ("Clip launcher mode ENABLED");
    }
    else
    {
        if (clipLauncher != nullptr)
            clipLauncher->stopAll (false);
        logger.info ("Clip launcher mode DISABLED (using DeckClock)");
    }
}

void DeckManager::setLaunchQuantisation (const std::string& name)
{
    // Stored even when there is no adapter, so getLaunchQuantisation returns the last name given.
    // The name is not checked here.
    launchQuantisation = name;
    if (clipLauncher != nullptr)
    {
        clipLauncher->setQuantisation (name);
        logger.info ("Launch quantisation set to: ", name);
    }
}

//==============================================================================
nlohmann::json DeckManager::getState() const { return registry.getState(); }
nlohmann::json DeckManager::getDeckState (const std::string& deckId) const { return registry.getDeckState (deckId); }
int DeckManager::getPlayingDeckCount() const { return registry.getPlayingDeckCount(); }

int DeckManager::addBoundaryListener (BoundaryListener listener)
{
    return registry.addBoundaryListener (std::move (listener));
}

void DeckManager::removeBoundaryListener (int id) { registry.removeBoundaryListener (id); }

void DeckManager::notifyBoundaryListeners (const DeckLoopBoundary& boundary)
{
    // Clip launcher events come through this method, while the deck clocks call the registry's
    // method of the same name directly.
    registry.notifyBoundaryListeners (boundary);
}

//==============================================================================
void DeckManager::playPerformanceDeck()
{
    // The performance player partners "loop-b"; it excludes "loop-a".
    if (playbackMode == PlaybackMode::solo)
        registry.pushCommand (DeckCommand::stop ("loop-a"));
    // Starts the player in this call, while the stop for "loop-a" is applied by the next tick.
    players->play();
}

void DeckManager::stopPerformanceDeck() { players->stop(); }
void DeckManager::stopAndResetPerformanceDeck() { players->stopAndReset(); }
bool DeckManager::isPerformanceDeckPlaying() const { return players->isPlaying(); }
std::string DeckManager::getPerformanceDeckSceneId() const { return players->getSceneId(); }
void DeckManager::setPerformanceDeckSceneId (const std::string& sceneId) { players->setSceneId (sceneId); }
nlohmann::json DeckManager::getPerformanceDeckState() const { return players->getState(); }

RenderResult DeckManager::loadSceneToPerformanceDeck (const std::string& sceneId, const RenderOptions& options)
{
    return players->loadScene (sceneId, options);
}

RenderResult DeckManager::renderSceneOnly (const std::string& sceneId, const RenderOptions& options,
                                           std::function<bool()> shouldAbort)
{
    return players->renderOnly (sceneId, options, std::move (shouldAbort));
}

void DeckManager::setAudioDeviceCallback (juce::AudioDeviceManager* deviceManager,
                                          juce::AudioIODeviceCallback* callback)
{
    players->setAudioDeviceCallback (deviceManager, callback);
}

// The destructor calls this as well, so it runs a second time when the callback was already
// cleared at shutdown.
void DeckManager::clearAudioDeviceCallback() { players->clearAudioDeviceCallback(); }
SimpleLoopPlayer* DeckManager::getPerformancePlayer() { return players->getPerformancePlayer(); }
SimpleLoopPlayer* DeckManager::getPreviewPlayer() { return players->getPreviewPlayer(); }
void DeckManager::setPreviewOutputChannelPair (int left, int right) { players->setPreviewChannelPair (left, right); }
SceneRenderer* DeckManager::getSceneRenderer() { return players->getSceneRenderer(); }

void DeckManager::processPerformanceDeckAudio (float** outputs, int numChannels, int numSamples)
{
    // Goes straight to players and past the registry, which keeps the audio thread away from the
    // registry's mutexes.
    players->processPerformanceDeckAudio (outputs, numChannels, numSamples);
}

void DeckManager::processPerformanceDeckAudio (juce::AudioBuffer<float>& buffer, int startChannel, int numChannels)
{
    players->processPerformanceDeckAudio (buffer, startChannel, numChannels);
}

void DeckManager::processSimpleLoopPlayerAudio (SimpleLoopPlayer* player, float** outputs, int numChannels,
                                                int numSamples)
{
    // Uses no manager state, so a caller that holds a player pointer can render without a manager.
    PerformanceDeckPlayers::processSimpleLoopPlayerAudio (player, outputs, numChannels, numSamples);
}

//==============================================================================
void DeckManager::timerCallback()
{
    // Commands come first, so a change queued since the last tick is in force before the clocks
    // run: a deck stopped here is skipped by updateClocks in the same tick.
    registry.processCommands();
    // In clip-launcher mode the adapter's loops are the decks' loops, and
    // the deck clocks stand still.
    if (useClipLauncher && clipLauncher != nullptr)
        clipLauncher->update();
    else
        registry.updateClocks();
    // Runs in both modes, because commands are queued, and can be dropped, whichever loop source
    // is active.
    registry.reportOverflow();
}

//==============================================================================
bool DeckManager::addTrackToSceneDeck (const std::string& trackId, const std::string& sceneIdOrName)
{
    // Scene work goes to DeckScenes, which reaches the decks through the registry reference it was
    // given in the constructor.
    return scenes->addTrackToSceneDeck (trackId, sceneIdOrName);
}

bool DeckManager::assignSceneToDeck (engine::FolderTrack* scene, const std::string& deckId)
{
    return scenes->assignSceneToDeck (scene, deckId);
}

std::string DeckManager::cloneSceneToDeck (const std::string& sceneIdOrName, const std::string& deckId, int loopBars)
{
    return scenes->cloneSceneToDeck (sceneIdOrName, deckId, loopBars);
}

std::string DeckManager::cloneTransitionToDeck (const std::string& sceneIdOrName, const std::string& deckId)
{
    return scenes->cloneTransitionToDeck (sceneIdOrName, deckId);
}

bool DeckManager::deleteClonedScene (const std::string& cloneId) { return scenes->deleteClonedScene (cloneId); }
int DeckManager::cleanupClonedTracks() { return scenes->cleanupClonedTracks(); }
int DeckManager::cleanupExcessClipSlots() { return scenes->cleanupExcessClipSlots(); }
void DeckManager::clearAllDeckTracks() { registry.clearAllDeckTracks(); }
void DeckManager::reconnectDecksAfterLoad() { registry.reconnectDecksAfterLoad(); }
