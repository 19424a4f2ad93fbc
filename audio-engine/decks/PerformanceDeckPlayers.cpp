/*
 * Wires two loop players and a scene renderer into one deck: a scene is rendered to a cache file,
 * read into the performance player, and pulled out block by block through
 * processPerformanceDeckAudio. loadScene and renderOnly share renderToCache, which takes the
 * render turn, clears an old file and detaches the device callback for the length of the render.
 * That callback sits in a shared slot, so steps posted to the main loop can check it even when
 * they run late. Transport and routing calls are handed on to the players, with 1-based channel
 * pairs turned into 0-based ones.
 */
#include "decks/PerformanceDeckPlayers.h"

#include "decks/SimpleLoopPlayer.h"
#include "renders/SceneRenderer.h"
#include "support/Log.h"
#include "support/MainLoopTurn.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <limits>

namespace
{
constexpr serverlog::Logger logger ("DeckManager");

// 1-based device channels to a player's 0-based ones, in 64 bits: the lowest
// int minus one leaves the int range, and such a pair is not passed on. The
// player itself ignores negative channels.
bool toPlayerChannels (int left, int right, int& playerLeft, int& playerRight)
{
    const auto left0 = static_cast<std::int64_t> (left) - 1;
    const auto right0 = static_cast<std::int64_t> (right) - 1;
    constexpr auto lowest = static_cast<std::int64_t> (std::numeric_limits<int>::min());
    // Channel 0 becomes -1, which still fits an int and passes here; setOutputChannels then drops
    // the pair. A pair 3/4 becomes 2/3.
    if (left0 < lowest || right0 < lowest)
        return false;
    // Written only once both values fit, so a refused pair leaves the caller's variables as they
    // were.
    playerLeft = static_cast<int> (left0);
    playerRight = static_cast<int> (right0);
    return true;
}
} // namespace

PerformanceDeckPlayers::PerformanceDeckPlayers (engine::Edit* e, engine::Engine& engine) : edit (e)
{
    performancePlayer = std::make_unique<SimpleLoopPlayer>();
    logger.info ("SimpleLoopPlayer created for performance deck");

    previewPlayer = std::make_unique<SimpleLoopPlayer>();
    // With looping off, renderSamples clears the playing flag when the sample runs out instead of
    // wrapping to its start.
    previewPlayer->setLoopEnabled (false);
    previewPlayer->setOutputChannels (0, 1);
    logger.info ("SimpleLoopPlayer created for sample preview (one-shot)");

    sceneRenderer = std::make_unique<SceneRenderer> (engine);
    logger.info ("SceneRenderer created");
}

// Defined here because the header only forward-declares SimpleLoopPlayer and SceneRenderer, and
// unique_ptr needs the complete types to delete them.
PerformanceDeckPlayers::~PerformanceDeckPlayers() = default;

void PerformanceDeckPlayers::play()
{
    if (performancePlayer != nullptr)
        performancePlayer->play();
    logger.info ("Performance deck: PLAY");
}

void PerformanceDeckPlayers::stop()
{
    if (performancePlayer != nullptr)
        performancePlayer->stop();
    logger.info ("Performance deck: STOP");
}

void PerformanceDeckPlayers::stopAndReset()
{
    if (performancePlayer != nullptr)
        performancePlayer->stopAndReset();
    logger.info ("Performance deck: STOP + RESET");
}

bool PerformanceDeckPlayers::isPlaying() const
{
    return performancePlayer != nullptr && performancePlayer->isPlaying();
}

// Changes only the label that getSceneId and getState report; no audio is loaded or swapped.
// loadScene writes the same field after a successful load.
void PerformanceDeckPlayers::setSceneId (const std::string& sceneId)
{
    performanceDeckSceneId = sceneId;
    logger.info ("Performance deck scene ID set to: ", sceneId);
}

// sceneId and currentSceneId both come from performanceDeckSceneId; the player's own current scene
// id is not read here.
nlohmann::json PerformanceDeckPlayers::getState() const
{
    const SimpleLoopPlayer* p = performancePlayer.get();
    return { { "sceneId", performanceDeckSceneId },
             { "isPlaying", isPlaying() },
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

// With "loop-b" on channels 5 and 6 the player moves to 4 and 5. Only the recorded pair changes;
// the loaded audio and its position stay.
void PerformanceDeckPlayers::followLoopBChannelPair (int left, int right)
{
    if (performancePlayer == nullptr)
        return;
    int playerLeft = 0, playerRight = 0;
    if (! toPlayerChannels (left, right, playerLeft, playerRight))
        return;
    performancePlayer->setOutputChannels (playerLeft, playerRight);
    logger.info ("Updated SimpleLoopPlayer output channels to ", playerLeft, "-", playerRight, " (0-indexed)");
}

void PerformanceDeckPlayers::setPreviewChannelPair (int left, int right)
{
    int playerLeft = 0, playerRight = 0;
    if (previewPlayer != nullptr && toPlayerChannels (left, right, playerLeft, playerRight))
        previewPlayer->setOutputChannels (playerLeft, playerRight);
}

void PerformanceDeckPlayers::setAudioDeviceCallback (juce::AudioDeviceManager* deviceManager,
                                                     juce::AudioIODeviceCallback* callback)
{
    // The callback is stored last here and cleared first in clearAudioDeviceCallback, since it is
    // the field the posted steps compare before they touch the device manager.
    audioCallbackSlot->deviceManager.store (deviceManager);
    audioCallbackSlot->callback.store (callback);
    logger.info ("Audio device callback registered for render pause/resume");
}

// Once the slot's callback is null, a removal or restore that has not run yet finds a mismatch and
// returns without using either of its pointers.
void PerformanceDeckPlayers::clearAudioDeviceCallback()
{
    audioCallbackSlot->callback.store (nullptr);
    audioCallbackSlot->deviceManager.store (nullptr);
}

// The turn taken here ends on return, and a later render may then replace the file at this path. A
// caller that still has to read the file must hold a turn of its own across the call, as loadScene
// does.
RenderResult PerformanceDeckPlayers::renderToCache (const std::string& sceneId, const RenderOptions& options,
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
    // Both pointers are read once, so the removal and the restore act on the same pair. The
    // lambdas capture the shared slot instead of this, which keeps the slot alive for a step that
    // runs late.
    auto* deviceManager = slot->deviceManager.load();
    auto* callback = slot->callback.load();
    // Set only by the step that really removed the callback. With nothing registered, or another
    // callback in the slot by then, it stays false and nothing is added back.
    auto removed = std::make_shared<std::atomic<bool>> (false);
    if (deviceManager != nullptr && callback != nullptr)
        callOnMainLoopTurnAndWait ([slot, deviceManager, callback, removed] {
            // The slot may have been cleared or refilled between the load above and this turn of
            // the main loop, so it is compared again right before the device manager is used.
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

// Because the player is stopped first, loadFile finds it idle and does not restart it: after a
// successful load the deck stays silent until play is called. After a failure the old audio and
// scene id remain, but stopped as well.
RenderResult PerformanceDeckPlayers::loadScene (const std::string& sceneId, const RenderOptions& options)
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
    // The empty function means that this render has no abort test. renderToCache takes the turn
    // again while this one is held, so the turn must remain one that the same thread can take
    // twice.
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
        // The render itself succeeded, so success is still true here and has to be taken back.
        result.success = false;
        result.errorMessage = "Failed to load rendered WAV into player";
        logger.error (result.errorMessage);
    }
    return result;
}

// shouldAbort is handed to the wait for the turn, to the posted callback steps and to the render
// itself, so it can be called many times and at any of these stages.
RenderResult PerformanceDeckPlayers::renderOnly (const std::string& sceneId, const RenderOptions& options,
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

// Each call moves the playback position on by numSamples and may swap in a queued loop, so it
// belongs once in each device block; a second call would play the audio at double speed.
void PerformanceDeckPlayers::processPerformanceDeckAudio (float** outputs, int numChannels, int numSamples)
{
    processSimpleLoopPlayerAudio (performancePlayer.get(), outputs, numChannels, numSamples);
}

// Uses the player's adding overload, which neither follows the bars nor swaps loops: a queued loop
// stays pending while only this path runs.
void PerformanceDeckPlayers::processPerformanceDeckAudio (juce::AudioBuffer<float>& buffer, int startChannel,
                                                          int numChannels)
{
    if (performancePlayer != nullptr)
        performancePlayer->processBlock (buffer, startChannel, numChannels);
}

void PerformanceDeckPlayers::processSimpleLoopPlayerAudio (SimpleLoopPlayer* player, float** outputs,
                                                           int numChannels, int numSamples)
{
    if (player != nullptr)
        player->processBlock (outputs, numChannels, numSamples);
}
