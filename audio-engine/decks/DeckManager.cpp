#include "decks/DeckManager.h"

#include "project/PluginCopySkipList.h"

#include "support/Log.h"
#include "support/MainLoopTurn.h"
#include "support/MessagePump.h"

#include "engine/ClipSlot.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/MidiClip.h"
#include "engine/PluginCache.h"
#include "engine/TransportControl.h"
#include "engine/WaveAudioClip.h"

#include <exception>
#include <limits>

namespace
{
constexpr serverlog::Logger logger ("DeckManager");

std::string idText (const engine::Track& track)
{
    return track.itemID.toString().toStdString();
}

std::string nameText (const engine::Track& track)
{
    return track.getName().toStdString();
}

bool startsWith (const juce::String& text, const char* prefix)
{
    return text.startsWith (prefix);
}

// The first folder of the Edit (all tracks, Edit order) whose id text or
// name equals the text.
engine::FolderTrack::Ptr findFolderByIdOrName (engine::Edit& edit, const std::string& text)
{
    for (auto* track : engine::getAllTracks (edit))
        if (auto* folder = dynamic_cast<engine::FolderTrack*> (track))
            if (idText (*folder) == text || nameText (*folder) == text)
                return folder;
    return nullptr;
}
} // namespace

DeckManager::DeckManager (engine::Edit* e, engine::Engine& eng) : edit (e), engine (eng)
{
    logger.info ("Initializing with Tracktion Engine");

    if (edit != nullptr)
    {
        clipLauncher = std::make_unique<ClipLauncherAdapter> (*edit, engine);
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

    performancePlayer = std::make_unique<SimpleLoopPlayer>();
    logger.info ("SimpleLoopPlayer created for performance deck");

    previewPlayer = std::make_unique<SimpleLoopPlayer>();
    previewPlayer->setLoopEnabled (false);
    previewPlayer->setOutputChannels (0, 1);
    logger.info ("SimpleLoopPlayer created for sample preview (one-shot)");

    sceneRenderer = std::make_unique<SceneRenderer> (engine);
    logger.info ("SceneRenderer created");

    createDefaultDecks();

    // The default decks play their own folders, whatever other folders share
    // their names. Pointers taken once (decks are never deleted while the
    // program runs), so the resolver takes no lock: the adapter is called
    // under decksMutex.
    if (clipLauncher != nullptr)
    {
        auto* deckA = getDeck ("loop-a");
        auto* deckB = getDeck ("loop-b");
        clipLauncher->setFolderResolver ([deckA, deckB] (const std::string& deckId) -> engine::FolderTrack* {
            if (deckId == "loop-a" && deckA != nullptr)
                return deckA->getFolderTrack();
            if (deckId == "loop-b" && deckB != nullptr)
                return deckB->getFolderTrack();
            return nullptr;
        });
    }
}

DeckManager::~DeckManager()
{
    logger.info ("Shutting down");
    stopTimer();
    clearAudioDeviceCallback();
    // Members then go in reverse order: listeners, the track map, the
    // queue, the decks (each logs), the renderer, the players and last the
    // adapter.
}

void DeckManager::releaseEditReferences()
{
    stopTimer();
    std::lock_guard<std::mutex> guard (decksMutex);
    for (auto& [id, deck] : decks)
        deck->releaseFolderTrack();
}

//==============================================================================
void DeckManager::createDefaultDecks()
{
    for (const auto& [id, name] : { std::pair<const char*, const char*> { "loop-a", "Deck A" }, { "loop-b", "Deck B" } })
    {
        DeckConfig config;
        config.id = id;
        config.name = name;
        config.type = DeckType::loop;
        config.loopBars = 4;
        createDeck (config);
    }
    logger.info ("Created default decks (2 decks: loop-a, loop-b)");
}

std::string DeckManager::createDeck (const DeckConfig& config)
{
    const std::lock_guard lock (decksMutex);
    if (decks.count (config.id) != 0)
    {
        logger.error ("Deck ", config.id, " already exists");
        return config.id;
    }

    auto deck = std::make_unique<Deck> (config, edit, engine);
    deck->setBPM (globalBPM);
    deck->getClock().addBoundaryCallback ([this] (const DeckLoopBoundary& b) { notifyBoundaryListeners (b); });
    decks.emplace (config.id, std::move (deck));
    logger.info ("Created deck: ", config.id);
    return config.id;
}

bool DeckManager::deleteDeck (const std::string& deckId)
{
    if (deckId == "loop-a" || deckId == "loop-b")
    {
        logger.error ("Cannot delete default deck: ", deckId);
        return false;
    }

    const std::lock_guard lock (decksMutex);
    auto it = decks.find (deckId);
    if (it == decks.end())
        return false;
    {
        const std::lock_guard mapLock (trackMapMutex);
        std::erase_if (trackToDeck, [&] (const auto& entry) { return entry.second == deckId; });
    }
    decks.erase (it);
    logger.info ("Deleted deck: ", deckId);
    return true;
}

Deck* DeckManager::getDeck (const std::string& deckId)
{
    const std::lock_guard lock (decksMutex);
    auto it = decks.find (deckId);
    return it == decks.end() ? nullptr : it->second.get();
}

const Deck* DeckManager::getDeck (const std::string& deckId) const
{
    const std::lock_guard lock (decksMutex);
    auto it = decks.find (deckId);
    return it == decks.end() ? nullptr : it->second.get();
}

std::vector<std::string> DeckManager::getDeckIds() const
{
    const std::lock_guard lock (decksMutex);
    std::vector<std::string> ids;
    for (const auto& entry : decks)
        ids.push_back (entry.first);
    return ids;
}

std::size_t DeckManager::getDeckCount() const
{
    const std::lock_guard lock (decksMutex);
    return decks.size();
}

//==============================================================================
void DeckManager::pushCommand (DeckCommand&& command)
{
    // A refused push is counted by the queue and reported by the next tick.
    commandQueue.push (std::move (command));
}

void DeckManager::playDeck (const std::string& deckId)
{
    if (playbackMode == PlaybackMode::solo)
    {
        // Stops go first, so the other decks stop before this one plays.
        for (const char* other : { "loop-a", "loop-b" })
            if (deckId != other)
                pushCommand (DeckCommand::stop (other));
        // The performance player partners "loop-b"; any other deck excludes it.
        if (deckId != "loop-b")
            stopAndResetPerformanceDeck();
    }
    pushCommand (DeckCommand::play (deckId));
}

void DeckManager::stopDeck (const std::string& deckId)
{
    pushCommand (DeckCommand::stop (deckId));
}

void DeckManager::stopAllDecks()
{
    const std::lock_guard lock (decksMutex);
    for (const auto& entry : decks)
        pushCommand (DeckCommand::stop (entry.first));
}

void DeckManager::setDeckLoopBars (const std::string& deckId, int bars)
{
    pushCommand (DeckCommand::setLoopBars (deckId, bars));
}

void DeckManager::setDeckBPM (const std::string& deckId, double bpm)
{
    pushCommand (DeckCommand::setBPM (deckId, bpm));
}

void DeckManager::muteDeck (const std::string& deckId)
{
    pushCommand (DeckCommand::mute (deckId));
}

void DeckManager::unmuteDeck (const std::string& deckId)
{
    pushCommand (DeckCommand::unmute (deckId));
}

void DeckManager::setDeckOutputDevice (const std::string& deckId, const std::string& deviceId)
{
    pushCommand (DeckCommand::setOutputDevice (deckId, deviceId));
}

//==============================================================================
void DeckManager::setGlobalBPM (double bpm)
{
    globalBPM = bpm;
    const std::lock_guard lock (decksMutex);
    for (auto& entry : decks)
        entry.second->setBPM (bpm);
}

bool DeckManager::addTrackToDeck (const std::string& trackId, const std::string& deckId)
{
    removeTrackFromDeck (trackId);

    auto* deck = getDeck (deckId);
    if (deck == nullptr)
    {
        logger.error ("Deck not found: ", deckId);
        return false;
    }
    if (! deck->addTrack (trackId))
        return false;

    const std::lock_guard lock (trackMapMutex);
    trackToDeck[trackId] = deckId;
    return true;
}

bool DeckManager::removeTrackFromDeck (const std::string& trackId)
{
    std::string deckId;
    {
        const std::lock_guard lock (trackMapMutex);
        auto it = trackToDeck.find (trackId);
        if (it == trackToDeck.end())
            return false;
        deckId = it->second;
        trackToDeck.erase (it);
    }
    if (auto* deck = getDeck (deckId))
        deck->removeTrack (trackId);
    return true;
}

std::string DeckManager::getDeckForTrack (const std::string& trackId) const
{
    const std::lock_guard lock (trackMapMutex);
    auto it = trackToDeck.find (trackId);
    return it == trackToDeck.end() ? std::string() : it->second;
}

void DeckManager::setDeckOutputChannelPair (const std::string& deckId, int left, int right)
{
    const std::lock_guard lock (decksMutex);
    if (auto it = decks.find (deckId); it != decks.end())
    {
        it->second->setOutputChannelPair (left, right);
        logger.info ("Set output channel pair for ", deckId, " to ", left, "-", right);
    }
    else
    {
        logger.error ("Deck not found for channel pair: ", deckId);
    }

    if (clipLauncher != nullptr)
        clipLauncher->setOutputChannelPair (deckId, left, right);

    if (deckId == "loop-b" && performancePlayer != nullptr)
    {
        // In 64 bits: the lowest int minus one leaves the int range, and such
        // a channel is ignored like a negative one.
        const auto playerLeft = static_cast<std::int64_t> (left) - 1;
        const auto playerRight = static_cast<std::int64_t> (right) - 1;
        constexpr auto lowest = static_cast<std::int64_t> (std::numeric_limits<int>::min());
        if (playerLeft < lowest || playerRight < lowest)
            return;
        performancePlayer->setOutputChannels (static_cast<int> (playerLeft), static_cast<int> (playerRight));
        logger.info ("Updated SimpleLoopPlayer output channels to ", playerLeft, "-", playerRight, " (0-indexed)");
    }
}

void DeckManager::updateOutputDeviceForAllDecks (const std::string& deviceId)
{
    logger.info ("Updating output device for all decks to: ", deviceId);
    {
        const std::lock_guard lock (decksMutex);
        for (auto& entry : decks)
        {
            entry.second->setOutputDevice (deviceId);
            logger.info ("Updated deck ", entry.first, " output device");
        }
    }
    logger.info ("All decks updated to output device: ", deviceId);
}

void DeckManager::setPlaybackMode (PlaybackMode mode)
{
    playbackMode = mode;
    logger.info ("Playback mode set to: ", mode == PlaybackMode::solo ? "Solo" : "Performance");
}

void DeckManager::setUseClipLauncher (bool enable)
{
    if (enable && clipLauncher == nullptr)
    {
        logger.error ("Cannot enable clip launcher - adapter not initialized");
        return;
    }
    if (enable == useClipLauncher)
        return;

    useClipLauncher = enable;
    if (enable)
    {
        stopAllDecks();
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
    launchQuantisation = name;
    if (clipLauncher != nullptr)
    {
        clipLauncher->setQuantisation (name);
        logger.info ("Launch quantisation set to: ", name);
    }
}

//==============================================================================
nlohmann::json DeckManager::getState() const
{
    auto list = nlohmann::json::array();
    {
        const std::lock_guard lock (decksMutex);
        for (const auto& entry : decks)
            list.push_back (entry.second->getInfo().toJson());
    }
    return { { "decks", list }, { "globalBPM", globalBPM } };
}

nlohmann::json DeckManager::getDeckState (const std::string& deckId) const
{
    if (const auto* deck = getDeck (deckId))
        return deck->getState();
    return nlohmann::json::object();
}

int DeckManager::getPlayingDeckCount() const
{
    const std::lock_guard lock (decksMutex);
    int count = 0;
    for (const auto& entry : decks)
        if (entry.second->isPlaying())
            ++count;
    return count;
}

int DeckManager::addBoundaryListener (BoundaryListener listener)
{
    const std::lock_guard lock (listenersMutex);
    const int id = nextListenerId++;
    boundaryListeners.emplace (id, std::move (listener));
    return id;
}

void DeckManager::removeBoundaryListener (int id)
{
    const std::lock_guard lock (listenersMutex);
    boundaryListeners.erase (id);
}

void DeckManager::notifyBoundaryListeners (const DeckLoopBoundary& boundary)
{
    const std::lock_guard lock (listenersMutex);
    for (auto& entry : boundaryListeners)
    {
        try
        {
            entry.second (boundary);
        }
        catch (const std::exception& e)
        {
            logger.error ("Boundary listener error: ", e.what());
        }
    }
}

void DeckManager::playPerformanceDeck()
{
    // The performance player partners "loop-b"; it excludes "loop-a".
    if (playbackMode == PlaybackMode::solo)
        pushCommand (DeckCommand::stop ("loop-a"));
    if (performancePlayer != nullptr)
        performancePlayer->play();
    logger.info ("Performance deck: PLAY");
}

void DeckManager::stopPerformanceDeck()
{
    if (performancePlayer != nullptr)
        performancePlayer->stop();
    logger.info ("Performance deck: STOP");
}

void DeckManager::stopAndResetPerformanceDeck()
{
    if (performancePlayer != nullptr)
        performancePlayer->stopAndReset();
    logger.info ("Performance deck: STOP + RESET");
}

bool DeckManager::isPerformanceDeckPlaying() const
{
    return performancePlayer != nullptr && performancePlayer->isPlaying();
}

void DeckManager::setPerformanceDeckSceneId (const std::string& sceneId)
{
    performanceDeckSceneId = sceneId;
    logger.info ("Performance deck scene ID set to: ", sceneId);
}

nlohmann::json DeckManager::getPerformanceDeckState() const
{
    const SimpleLoopPlayer* p = performancePlayer.get();
    return { { "sceneId", performanceDeckSceneId },
             { "isPlaying", isPerformanceDeckPlaying() },
             { "hasAudioLoaded", p->hasAudioLoaded() },
             { "playPositionSeconds", p->getPlayPositionSeconds() },
             { "durationSeconds", p->getDurationSeconds() },
             { "sampleRate", p->getSampleRate() },
             { "outputLeftChannel", p->getOutputLeftChannel() },
             { "outputRightChannel", p->getOutputRightChannel() },
             { "bpm", p->getBPM() },
             { "barCount", p->getBarCount() },
             { "beatsPerBar", p->getBeatsPerBar() },
             { "currentBar", p->getCurrentBar() },
             { "currentBeat", p->getCurrentBeat() },
             { "hasQueuedLoop", p->hasQueuedLoop() },
             { "currentSceneId", performanceDeckSceneId } };
}

void DeckManager::setAudioDeviceCallback (juce::AudioDeviceManager* deviceManager,
                                          juce::AudioIODeviceCallback* callback)
{
    audioCallbackSlot->deviceManager.store (deviceManager);
    audioCallbackSlot->callback.store (callback);
    logger.info ("Audio device callback registered for render pause/resume");
}

void DeckManager::clearAudioDeviceCallback()
{
    audioCallbackSlot->callback.store (nullptr);
    audioCallbackSlot->deviceManager.store (nullptr);
}

RenderResult DeckManager::renderToCache (const std::string& sceneId, const RenderOptions& options,
                                         const std::function<bool()>& shouldAbort)
{
    const auto path = SceneRenderer::generateCachePath (sceneId, options);
    // The file is cleared only in the render's own turn: a render that meets
    // a running one must not delete the file that one is writing. Without
    // the turn the renderer answers why (another render, or the abort).
    auto turn = sceneRenderer->takeRenderTurn (shouldAbort);
    if (! turn.owns_lock())
        return sceneRenderer->renderSceneToFile (*edit, sceneId, path, options, shouldAbort);

    // There is no content hash yet, so a file at the path may describe an
    // older state of the scene: every render starts afresh.
    if (SceneRenderer::isCacheValid (path))
    {
        logger.info ("Deleting stale cache (no content hash yet): ", path);
        juce::File (path).deleteFile();
    }

    // The device manager is the message thread's: the callback is taken off
    // and put back there, also when the render runs on a job's thread, and
    // then only in the main loop's own turn, as the render's other steps.
    // The restore runs even when the caller gives up waiting for it.
    auto slot = audioCallbackSlot;
    auto* deviceManager = slot->deviceManager.load();
    auto* callback = slot->callback.load();
    auto removed = std::make_shared<std::atomic<bool>> (false);
    if (deviceManager != nullptr && callback != nullptr)
        callOnMainLoopTurnAndWait ([slot, deviceManager, callback, removed] {
            if (slot->callback.load() != callback)
                return;
            logger.info ("Removing audio callback for clean offline render");
            deviceManager->removeAudioCallback (callback);
            removed->store (true);
        }, shouldAbort);

    auto result = sceneRenderer->renderSceneToFile (*edit, sceneId, path, options, shouldAbort);

    if (removed->load())
        callOnMainLoopTurnAndWait ([slot, deviceManager, callback] {
            if (slot->callback.load() != callback)
                return;
            deviceManager->addAudioCallback (callback);
            logger.info ("Audio callback restored after render");
        }, shouldAbort, true);
    return result;
}

RenderResult DeckManager::loadSceneToPerformanceDeck (const std::string& sceneId, const RenderOptions& options)
{
    RenderResult result;
    if (sceneRenderer == nullptr || performancePlayer == nullptr || edit == nullptr)
    {
        result.errorMessage = "Performance deck components not initialized";
        logger.error (result.errorMessage);
        return result;
    }

    logger.info ("Loading scene '", sceneId, "' to performance deck");
    performancePlayer->stop();

    // Held until the player has read the file: a render waiting for its turn
    // would otherwise clear the file before it is loaded.
    const auto turn = sceneRenderer->takeRenderTurn();
    result = renderToCache (sceneId, options, {});
    if (! result.success)
    {
        logger.error ("Scene render failed: ", result.errorMessage);
        return result;
    }

    if (performancePlayer->loadFile (result.outputPath))
    {
        performanceDeckSceneId = sceneId;
        result.durationSeconds = performancePlayer->getDurationSeconds();
        logger.info ("Scene loaded to performance deck: ", result.durationSeconds, "s duration");
    }
    else
    {
        result.success = false;
        result.errorMessage = "Failed to load rendered WAV into player";
        logger.error (result.errorMessage);
    }
    return result;
}

RenderResult DeckManager::renderSceneOnly (const std::string& sceneId, const RenderOptions& options,
                                           std::function<bool()> shouldAbort)
{
    RenderResult result;
    if (sceneRenderer == nullptr || edit == nullptr)
    {
        result.errorMessage = "Scene renderer not initialized";
        logger.error (result.errorMessage);
        return result;
    }

    logger.info ("Rendering scene '", sceneId, "' (render-only, no load)");
    result = renderToCache (sceneId, options, shouldAbort);
    if (result.success)
        logger.info ("Scene rendered (render-only): ", result.outputPath, " (", result.durationSeconds, "s)");
    else
        logger.error ("Scene render failed: ", result.errorMessage);
    return result;
}

void DeckManager::processPerformanceDeckAudio (float** outputs, int numChannels, int numSamples)
{
    processSimpleLoopPlayerAudio (performancePlayer.get(), outputs, numChannels, numSamples);
}

void DeckManager::processPerformanceDeckAudio (juce::AudioBuffer<float>& buffer, int startChannel, int numChannels)
{
    if (performancePlayer != nullptr)
        performancePlayer->processBlock (buffer, startChannel, numChannels);
}

void DeckManager::processSimpleLoopPlayerAudio (SimpleLoopPlayer* player, float** outputs, int numChannels,
                                                int numSamples)
{
    if (player != nullptr)
        player->processBlock (outputs, numChannels, numSamples);
}

//==============================================================================
void DeckManager::timerCallback()
{
    processCommands();
    // In clip-launcher mode the adapter's loops are the decks' loops, and
    // the deck clocks stand still.
    if (useClipLauncher && clipLauncher != nullptr)
        clipLauncher->update();
    else
        updateClocks();
    reportOverflow();
}

void DeckManager::processCommands()
{
    DeckCommand command;
    while (commandQueue.pop (command))
        if (auto* deck = getDeck (command.deckId))
            applyCommand (*deck, command);
}

void DeckManager::applyCommand (Deck& deck, const DeckCommand& command)
{
    switch (command.type)
    {
        case DeckCommand::playCode: deck.play(); break;
        case DeckCommand::stopCode: deck.stop(); break;
        case DeckCommand::setLoopBarsCode: deck.setLoopBars (command.loopBars); break;
        case DeckCommand::setBPMCode: deck.setBPM (command.bpm); break;
        case DeckCommand::addTrackCode: deck.addTrack (command.trackId); break;
        case DeckCommand::removeTrackCode: deck.removeTrack (command.trackId); break;
        case DeckCommand::muteCode: deck.setMuted (true); break;
        case DeckCommand::unmuteCode: deck.setMuted (false); break;
        case DeckCommand::setOutputDeviceCode: deck.setOutputDevice (command.deviceId); break;
        default: break;
    }
}

void DeckManager::updateClocks()
{
    const double t = edit != nullptr ? edit->getTransport().getPosition().inSeconds() : 0.0;
    const std::lock_guard lock (decksMutex);
    for (auto& entry : decks)
        if (entry.second->isPlaying())
            entry.second->getClock().update (t);
}

void DeckManager::reportOverflow()
{
    const auto overflow = commandQueue.getOverflowCount();
    if (overflow == lastReportedOverflow)
        return;
    logger.error ("Command queue overflow: dropped ", overflow - lastReportedOverflow,
                  " command(s) this tick (total since start: ", overflow, ", capacity ", commandQueue.capacity(),
                  "). Deck state may be inconsistent.");
    lastReportedOverflow = overflow;
}

//==============================================================================
std::string DeckManager::findDeckOwningFolder (const engine::Track* folder) const
{
    if (folder == nullptr)
        return {};
    const std::lock_guard lock (decksMutex);
    for (const auto& entry : decks)
        if (entry.second->getFolderTrack() == folder)
            return entry.first;
    return {};
}

bool DeckManager::addTrackToSceneDeck (const std::string& trackId, const std::string& sceneIdOrName)
{
    if (edit == nullptr)
    {
        logger.error ("No edit, cannot add track to scene deck");
        return false;
    }

    // With two scenes of one name, the folder the track sits in is the scene
    // meant; otherwise the first folder of that id or name.
    engine::FolderTrack::Ptr scene;
    if (auto track = edit->findTrackForID (engine::EditItemID::fromString (trackId)))
        if (auto* parent = track->getParentFolderTrack())
            if (idText (*parent) == sceneIdOrName || nameText (*parent) == sceneIdOrName)
                scene = parent;
    if (scene == nullptr)
        scene = findFolderByIdOrName (*edit, sceneIdOrName);
    if (scene == nullptr)
    {
        logger.error ("Scene not found for addTrackToSceneDeck: ", sceneIdOrName);
        return false;
    }

    auto* parent = scene->getParentFolderTrack();
    if (parent == nullptr)
    {
        logger.error ("Scene has no parent deck: ", sceneIdOrName);
        return false;
    }

    const auto deckId = findDeckOwningFolder (parent);
    if (deckId.empty())
    {
        logger.error ("No deck owns scene's parent: ", sceneIdOrName);
        return false;
    }

    logger.info ("Adding track ", trackId, " to deck ", deckId, " (scene: ", sceneIdOrName, ")");
    return addTrackToDeck (trackId, deckId);
}

bool DeckManager::assignSceneToDeck (engine::FolderTrack* scene, const std::string& deckId)
{
    if (scene == nullptr)
    {
        logger.error ("Cannot assign null scene to deck");
        return false;
    }
    auto* deck = getDeck (deckId);
    if (deck == nullptr)
    {
        logger.error ("Deck not found: ", deckId);
        return false;
    }
    auto* deckFolder = deck->getFolderTrack();
    if (deckFolder == nullptr || edit == nullptr)
    {
        logger.error ("Deck ", deckId, " has no FolderTrack");
        return false;
    }

    if (scene->getParentFolderTrack() != deckFolder)
        edit->moveTrack (scene, { deckFolder, nullptr });

    // Counted in the process's life: the parent chains are a diagnostic for
    // the first few misses only.
    static int debugCount = 0;

    const auto audioTracks = engine::getAudioTracks (*edit);
    logger.info ("Scene ", nameText (*scene), " (ID: ", idText (*scene), ")", " - searching ", audioTracks.size(),
                 " audio tracks");
    int count = 0;
    for (auto* track : audioTracks)
    {
        std::string chain;
        bool matched = false;
        for (auto* ancestor = track->getParentFolderTrack(); ancestor != nullptr;
             ancestor = ancestor->getParentFolderTrack())
        {
            chain += " -> " + nameText (*ancestor);
            if (ancestor == scene)
            {
                matched = true;
                if (addTrackToDeck (idText (*track), deckId))
                {
                    ++count;
                    logger.info ("  MATCH: ", nameText (*track), " moved to ", deckId);
                }
                break;
            }
        }
        if (! matched && count == 0 && debugCount < 5)
        {
            logger.info ("  Track: ", nameText (*track), " parents:", chain);
            ++debugCount;
        }
    }

    logger.info ("Assigned scene ", nameText (*scene), " to deck ", deckId, " (", count, " tracks routed)");
    return true;
}

// The words that tell a scene clone from a transition clone in the log.
struct DeckManager::CloneKind
{
    const char* prefix;
    const char* noEdit;
    const char* beforeClone;
    const char* existing;
    const char* sourceNotFound;
    const char* cloning;
    const char* folderFailed;
    const char* created;
    const char* duration;
    const char* cloningTrack;
    const char* waveClip;
    bool waveLogsFileAndId;
    const char* clonedWave;
    const char* waveFailed;
    const char* midiLoop;
    const char* trackCloned;
    const char* complete;
};

std::string DeckManager::cloneSceneToDeck (const std::string& sceneIdOrName, const std::string& deckId, int loopBars)
{
    static const CloneKind kind { "perf_",
                                  "No edit, cannot clone scene",
                                  " before clone",
                                  " existing cloned scenes from deck ",
                                  "Source scene not found: ",
                                  "Cloning scene ",
                                  "Failed to create cloned scene FolderTrack",
                                  "Created cloned scene: ",
                                  "Deck loop duration: ",
                                  "  Cloning track: ",
                                  "    Wave clip: length=",
                                  true,
                                  "    Cloned wave clip with loop range 0-",
                                  "    FAILED to clone wave clip!",
                                  "    Set MIDI loop range: 0 to ",
                                  "  Track cloned: ",
                                  "Clone complete: " };
    // In floating point: loopBars x 4 leaves the int range for huge counts.
    return cloneToDeck (kind, sceneIdOrName, deckId, static_cast<double> (loopBars) * 4.0, loopBars);
}

std::string DeckManager::cloneTransitionToDeck (const std::string& sceneIdOrName, const std::string& deckId)
{
    static const CloneKind kind { "perf_trans_",
                                  "No edit, cannot clone transition",
                                  " before transition clone",
                                  " existing cloned transitions from deck ",
                                  "Source transition not found: ",
                                  "Cloning transition ",
                                  "Failed to create cloned transition FolderTrack",
                                  "Created cloned transition: ",
                                  "Transition deck loop duration: ",
                                  "  Cloning transition track: ",
                                  "    Transition wave clip: length=",
                                  false,
                                  "    Cloned transition wave clip with loop range 0-",
                                  "    FAILED to clone transition wave clip!",
                                  "    Set transition MIDI loop range: 0 to ",
                                  "  Transition track cloned: ",
                                  "Transition clone complete: " };
    const auto* deck = getDeck (deckId);
    const int loopBars = deck != nullptr ? deck->getLoopBars() : 0;
    return cloneToDeck (kind, sceneIdOrName, deckId, static_cast<double> (loopBars) * 4.0, loopBars);
}

std::string DeckManager::cloneToDeck (const CloneKind& kind, const std::string& sceneIdOrName,
                                      const std::string& deckId, double loopBeats, int loopBars)
{
    if (edit == nullptr)
    {
        logger.error (kind.noEdit);
        return {};
    }
    auto* deck = getDeck (deckId);
    if (deck == nullptr)
    {
        logger.error ("Deck not found: ", deckId);
        return {};
    }
    if (deck->getFolderTrack() == nullptr)
    {
        logger.error ("Deck ", deckId, " has no FolderTrack");
        return {};
    }

    if (clipLauncher != nullptr)
    {
        logger.info ("Stopping playback on deck ", deckId, kind.beforeClone);
        clipLauncher->stopScene (deckId, false);
    }

    // Earlier clones of this kind on this deck make way for the new one.
    juce::ReferenceCountedArray<engine::Track> oldClones;
    for (auto* track : engine::getAllTracks (*edit))
        if (dynamic_cast<engine::FolderTrack*> (track) != nullptr && startsWith (track->getName(), kind.prefix)
            && track->getParentFolderTrack() == deck->getFolderTrack())
            oldClones.add (track);
    if (! oldClones.isEmpty())
    {
        logger.info ("Deleting ", oldClones.size(), kind.existing, deckId);
        for (auto* old : oldClones)
        {
            logger.info ("  Deleting: ", nameText (*old));
            edit->deleteTrack (old);
        }
        oldClones.clear();
        pumpMessages (100);
    }

    // The pump may have run anything: look everything up afresh.
    engine::FolderTrack::Ptr deckFolder = deck->getFolderTrack();
    auto source = findFolderByIdOrName (*edit, sceneIdOrName);
    if (source == nullptr)
    {
        logger.error (kind.sourceNotFound, sceneIdOrName);
        return {};
    }
    if (deckFolder == nullptr)
    {
        logger.error ("Deck ", deckId, " has no FolderTrack");
        return {};
    }
    logger.info (kind.cloning, nameText (*source), " (ID: ", idText (*source), ")", " to deck ", deckId);

    auto clone = edit->insertNewFolderTrack ({ deckFolder.get(), nullptr }, nullptr, true);
    if (clone == nullptr)
    {
        logger.error (kind.folderFailed);
        return {};
    }
    clone->setName (juce::String (kind.prefix) + source->getName());
    const auto cloneId = idText (*clone);
    logger.info (kind.created, nameText (*clone), " (ID: ", cloneId, ")");
    logger.info (kind.duration, loopBars, " bars = ", loopBeats, " beats");

    const engine::BeatRange loopRange { engine::BeatPosition(), engine::BeatPosition::fromBeats (loopBeats) };
    int count = 0;
    for (auto* sourceTrack : engine::getAudioTracks (*edit))
    {
        if (sourceTrack->getParentFolderTrack() != source.get())
            continue;

        logger.info (kind.cloningTrack, nameText (*sourceTrack));
        auto copy = edit->insertNewAudioTrack ({ clone.get(), nullptr }, nullptr, true);
        if (copy == nullptr)
        {
            logger.error ("  Failed to create cloned track");
            continue;
        }
        copy->setName (juce::String (kind.prefix) + sourceTrack->getName());
        const auto copyName = nameText (*copy);
        auto& slots = copy->getClipSlotList();
        if (slots.size() > 1)
        {
            logger.info ("  Resetting ", slots.size(), " inherited slots to 1 on ", copyName);
            slots.setNumberOfSlots (1);
        }
        copy->setMute (false);
        copy->setSolo (false);
        logger.info ("  Deck ", deckId, " channel pair: ", deck->getOutputLeftChannel(), "-",
                     deck->getOutputRightChannel());

        const auto copyId = idText (*copy);
        if (deck->addTrack (copyId))
        {
            const std::lock_guard lock (trackMapMutex);
            trackToDeck[copyId] = deckId;
        }

        // Each clip goes to slot 0, replacing the one before it there.
        auto putInSlot = [&] (engine::Clip& clip, const char* line) {
            slots.ensureNumberOfSlots (1);
            if (auto list = slots.getClipSlots(); ! list.isEmpty())
            {
                list.getFirst()->setClip (&clip);
                logger.info (line);
            }
        };

        for (auto* clip : juce::ReferenceCountedArray<engine::Clip> (sourceTrack->getClips()))
        {
            if (auto* wave = dynamic_cast<engine::WaveAudioClip*> (clip))
            {
                const auto file = wave->getSourceFileReference().getFile();
                const auto position = wave->getPosition();
                const double length = position.getLength().inSeconds();
                const double offset = position.getOffset().inSeconds();
                if (kind.waveLogsFileAndId)
                    logger.info (kind.waveClip, length, "s, offset=", offset, "s, file=", file.getFileName());
                else
                    logger.info (kind.waveClip, length, "s, offset=", offset, "s");

                auto made = copy->insertWaveClip (wave->getName(), file,
                                                  { { engine::TimePosition(), engine::TimePosition::fromSeconds (length) },
                                                    engine::TimeDuration::fromSeconds (offset) },
                                                  false);
                if (made == nullptr)
                {
                    logger.error (kind.waveFailed);
                    continue;
                }
                made->setUsesProxy (false);
                made->setLoopInfo (wave->getLoopInfo());
                made->setLoopRangeBeats (loopRange);
                made->setGainDB (wave->getGainDB());
                if (kind.waveLogsFileAndId)
                    logger.info (kind.clonedWave, loopBeats, " beats", " (NEW clip itemID: ", made->itemID.toString(), ")");
                else
                    logger.info (kind.clonedWave, loopBeats, " beats");
                putInSlot (*made, "    Added wave clip to ClipSlot");
                logger.info ("    Cloned clip: ", wave->getName());
            }
            else if (auto* midi = dynamic_cast<engine::MidiClip*> (clip))
            {
                const auto length = midi->getPosition().getLength().inSeconds();
                auto made = copy->insertMIDIClip ({ engine::TimePosition(), engine::TimePosition::fromSeconds (length) },
                                                  nullptr);
                if (made == nullptr)
                    continue;
                for (const auto& note : midi->getSequence().getNotes())
                    made->getSequence().addNote (note.getNoteNumber(), note.getStartBeat(), note.getLengthBeats(),
                                                 note.getVelocity(), note.getColour(), nullptr);
                made->setLoopRangeBeats (loopRange);
                logger.info (kind.midiLoop, loopBeats, " beats");
                putInSlot (*made, "    Added MIDI clip to ClipSlot");
                logger.info ("    Cloned MIDI clip: ", midi->getName());
            }
        }

        for (auto* plugin : juce::ReferenceCountedArray<engine::Plugin> (sourceTrack->getPluginList().getPlugins()))
        {
            const auto name = plugin->getName();
            if (isSkippedOnCopy (name))
                continue;
            // Fresh ids throughout the copy: the cache keeps the id it is given.
            plugin->flushPluginStateToValueTree();
            auto tree = plugin->state.createCopy();
            engine::EditItemID::remapIDs (tree, nullptr, *edit);
            if (auto made = edit->getPluginCache().createNewPlugin (tree))
            {
                copy->getPluginList().insertPlugin (made, -1, nullptr);
                logger.info ("    Cloned plugin: ", name);
            }
        }

        ++count;
        logger.info (kind.trackCloned, copyName);
    }

    logger.info (kind.complete, count, " tracks cloned to ", nameText (*clone));
    return cloneId;
}

bool DeckManager::deleteClonedScene (const std::string& cloneId)
{
    if (edit == nullptr)
    {
        logger.error ("No edit, cannot delete cloned scene");
        return false;
    }

    engine::FolderTrack::Ptr clone;
    for (auto* track : engine::getAllTracks (*edit))
        if (auto* folder = dynamic_cast<engine::FolderTrack*> (track); folder != nullptr && idText (*folder) == cloneId)
        {
            clone = folder;
            break;
        }
    // A deck's own folder is never a clone: deleting it would leave the deck
    // without its folder.
    if (clone != nullptr && ! findDeckOwningFolder (clone.get()).empty())
        clone = nullptr;
    if (clone == nullptr)
    {
        logger.error ("Cloned scene not found: ", cloneId);
        return false;
    }

    logger.info ("Deleting cloned scene: ", nameText (*clone), " (ID: ", cloneId, ")");

    if (clone->getParentFolderTrack() != nullptr && clipLauncher != nullptr)
    {
        const auto deckId = findDeckOwningFolder (clone->getParentFolderTrack());
        if (! deckId.empty())
        {
            logger.info ("Stopping playback on deck ", deckId, " before delete");
            clipLauncher->stopScene (deckId, false);
        }
    }

    for (auto* track : engine::getAudioTracks (*edit))
        if (track->getParentFolderTrack() == clone.get())
            removeTrackFromDeck (idText (*track));

    edit->deleteTrack (clone.get());
    logger.info ("Cloned scene deleted");
    return true;
}

int DeckManager::cleanupClonedTracks()
{
    if (edit == nullptr)
    {
        logger.info ("No edit, cannot cleanup cloned tracks");
        return 0;
    }

    logger.info ("Cleaning up cloned tracks (perf_* prefix)...");
    // Counted references: a track whose folder went first stays valid, and
    // the Edit ignores it.
    juce::ReferenceCountedArray<engine::Track> doomed;
    for (auto* track : engine::getAllTracks (*edit))
        if (startsWith (track->getName(), "perf_"))
        {
            logger.info ("  Will delete: ", nameText (*track));
            doomed.add (track);
        }

    for (auto* track : doomed)
        edit->deleteTrack (track);

    pumpMessages (100);
    logger.info ("Cleaned up ", doomed.size(), " cloned tracks");
    return doomed.size();
}

int DeckManager::cleanupExcessClipSlots()
{
    if (edit == nullptr)
    {
        logger.info ("No edit, cannot cleanup ClipSlots");
        return 0;
    }

    constexpr int maxSlots = 10;
    logger.info ("Cleaning up excess ClipSlots...");
    int total = 0;
    for (auto* track : engine::getAudioTracks (*edit))
    {
        auto& slots = track->getClipSlotList();
        const int n = slots.size();
        if (n <= maxSlots)
            continue;
        logger.info ("  Track '", nameText (*track), "' has ", n, " slots, trimming to ", maxSlots);
        slots.setNumberOfSlots (maxSlots);
        total += n - maxSlots;
    }

    pumpMessages (50);
    logger.info ("Removed approximately ", total, " excess ClipSlots");
    return total;
}

void DeckManager::clearAllDeckTracks()
{
    logger.info ("Clearing all deck track associations");
    {
        const std::lock_guard lock (trackMapMutex);
        trackToDeck.clear();
    }
    {
        const std::lock_guard lock (decksMutex);
        for (auto& entry : decks)
            entry.second->clearTracks();
    }
    logger.info ("All deck tracks cleared");
}

void DeckManager::reconnectDecksAfterLoad()
{
    logger.info ("Reconnecting decks after project load...");
    int count = 0;
    std::size_t total = 0;
    {
        const std::lock_guard lock (decksMutex);
        total = decks.size();
        for (auto& [id, deck] : decks)
        {
            if (! deck->reconnectToFolderTrack())
            {
                logger.error ("Failed to reconnect deck: ", id);
                continue;
            }
            deck->repopulateTrackIds();
            {
                const std::lock_guard mapLock (trackMapMutex);
                for (const auto& trackId : deck->getTrackIds())
                    trackToDeck[trackId] = id;
            }
            ++count;
        }
    }
    logger.info ("Reconnected ", count, "/", total, " decks");
}
