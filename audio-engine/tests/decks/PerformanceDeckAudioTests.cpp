// The performance deck heard through the virtual device: the post-process
// callback the entry point installs, followed by a probe that sees every
// block after it, in a whole server assembled in-process. The device thread
// plays while the message thread loads, queues and renders.

#include "decks/DeckAudioPath.h"
#include "decks/DeckManager.h"
#include "decks/SimpleLoopPlayer.h"
#include "renders/SceneRenderer.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "plugins/PluginManager.h"
#include "support/Log.h"
#include "tests/support/ConstantWav.h"
#include "tests/support/Decibels.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// The lowest and highest sample of each of four channels over a counted
// stretch of blocks. Written on the device thread, read once done is set.
struct ChannelRangeProbe
{
    std::atomic<int> blocksToSkip { 8 };
    std::atomic<int> samplesToMeasure { 44100 };
    std::atomic<bool> done { false };
    float low[4], high[4];

    ChannelRangeProbe()
    {
        for (int c = 0; c < 4; ++c)
            low[c] = std::numeric_limits<float>::max(), high[c] = std::numeric_limits<float>::lowest();
    }

    void process (float* const* channels, int numChannels, int numSamples)
    {
        if (done.load() || numChannels < 4)
            return;
        if (blocksToSkip.load() > 0)
        {
            blocksToSkip.fetch_sub (1);
            return;
        }
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < numSamples; ++i)
                low[c] = std::min (low[c], channels[c][i]), high[c] = std::max (high[c], channels[c][i]);
        if (samplesToMeasure.fetch_sub (numSamples) <= numSamples)
            done.store (true);
    }

    bool constantOn (int channel, float value) const { return low[channel] == value && high[channel] == value; }
    float peak (int channel) const { return std::max (std::abs (low[channel]), std::abs (high[channel])); }
};

class PerformanceDeckAudioThreadTest : public InProcessMethodTest
{
protected:
    PerformanceDeckAudioThreadTest() : InProcessMethodTest (Home::privateFolder) {}

    std::string file (const std::string& name, const std::vector<float>& values, int samples)
    {
        return writeConstantWav ((files.path() / name).string(), values, samples);
    }

    // The deck callback as the entry point installs it, then the probe;
    // about one second of output measured after the first blocks.
    const ChannelRangeProbe& measure()
    {
        probe = std::make_unique<ChannelRangeProbe>();
        auto deck = makeDeckPostProcessCallback (app.decks());
        app.getDevice().setPostProcessCallback ([deck, p = probe.get()] (float* const* c, int n, int s) {
            deck (c, n, s);
            p->process (c, n, s);
        });
        const auto deadline = Clock::now() + 60s;
        while (! probe->done.load() && Clock::now() < deadline)
            app.pump (5ms);
        app.getDevice().setPostProcessCallback (makeDeckPostProcessCallback (app.decks()));
        EXPECT_TRUE (probe->done.load()) << "the device stopped delivering blocks";
        return *probe;
    }

    // Polls the transition record until a swap is reported.
    json waitForTransition()
    {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline)
        {
            auto event = call ("performanceDeck.checkTransitionEvent");
            if (event.value ("occurred", false))
                return event;
            app.pump (5ms);
        }
        ADD_FAILURE() << "no transition";
        return {};
    }

    TemporaryFolder files { "nuv-perfdeck-audio" };
    std::unique_ptr<ChannelRangeProbe> probe;
};

// A constant survives the loop crossfade exactly; the callback replaces
// channels 3-4 and leaves 1-2 to the engine.
TEST_F (PerformanceDeckAudioThreadTest, ConstantFilePlaysExactlyOnChannelsThreeAndFour)
{
    call ("audio.testTone");   // the engine's tone on out:1-2
    // A quarter second, so the second measured wraps (and crossfades) several times.
    call ("performanceDeck.loadFile", { { "filePath", file ("constant.wav", { 0.25f, -0.5f }, 11025) } });
    call ("performanceDeck.play");

    const auto& playing = measure();
    EXPECT_TRUE (playing.constantOn (2, 0.25f)) << playing.low[2] << " .. " << playing.high[2];
    EXPECT_TRUE (playing.constantOn (3, -0.5f)) << playing.low[3] << " .. " << playing.high[3];
    EXPECT_NEAR (toDb (playing.peak (0)), -6.02, 0.1);
    EXPECT_NEAR (toDb (playing.peak (1)), -6.02, 0.1);

    call ("performanceDeck.stop");
    const auto& stopped = measure();
    EXPECT_TRUE (stopped.constantOn (2, 0.0f) && stopped.constantOn (3, 0.0f));
    EXPECT_NEAR (toDb (stopped.peak (0)), -6.02, 0.1);

    // The engine's audio routed to 3-4 is replaced there by the deck's.
    ASSERT_TRUE (app.tracks().setTrackOutputDevice ("1001", "out:3-4"));
    call ("performanceDeck.play");
    const auto& replaced = measure();
    EXPECT_TRUE (replaced.constantOn (2, 0.25f)) << replaced.low[2] << " .. " << replaced.high[2];
    EXPECT_TRUE (replaced.constantOn (3, -0.5f)) << replaced.low[3] << " .. " << replaced.high[3];

    // Shorter than the crossfade: stays inside the buffer and still exact.
    call ("performanceDeck.loadFile", { { "filePath", file ("tiny.wav", { 0.125f, 0.0625f }, 100) } });
    const auto& tiny = measure();
    EXPECT_TRUE (tiny.constantOn (2, 0.125f) && tiny.constantOn (3, 0.0625f)) << tiny.low[2] << " .. " << tiny.high[2];
}

TEST_F (PerformanceDeckAudioThreadTest, DeckCallbackLeavesBlocksOfFewerThanFourChannelsAlone)
{
    call ("performanceDeck.loadFile", { { "filePath", file ("c.wav", { 0.25f, -0.5f }, 4410) } });
    call ("performanceDeck.play");
    auto deck = makeDeckPostProcessCallback (app.decks());
    for (int numChannels : { 2, 3 })
    {
        juce::AudioBuffer<float> block (numChannels, 64);
        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::fill (block.getWritePointer (c), 7.0f, 64);
        deck (block.getArrayOfWritePointers(), numChannels, 64);
        for (int c = 0; c < numChannels; ++c)
            EXPECT_EQ (block.getMagnitude (c, 0, 64), 7.0f) << numChannels << " channels";
    }
    juce::AudioBuffer<float> quad (4, 64);
    quad.clear();
    float* withAHole[] = { quad.getWritePointer (0), quad.getWritePointer (1), nullptr, quad.getWritePointer (3) };
    deck (withAHole, 4, 64);
    EXPECT_EQ (quad.getMagnitude (3, 0, 64), 0.0f) << "channel 3 missing: no deck audio";
}

// A queued loop swaps in at the loop end while the device plays it; the
// record is read once. Extreme tempo and bar values loop the whole file.
TEST_F (PerformanceDeckAudioThreadTest, QueuedLoopSwapsInAtTheLoopEndAndIsReportedOnce)
{
    call ("performanceDeck.loadFile", { { "filePath", file ("a.wav", { 0.25f, -0.5f }, 4410) }, { "sceneId", "a" } });
    call ("performanceDeck.play");
    const auto next = file ("b.wav", { 0.125f, 0.0625f }, 8820);
    EXPECT_EQ (call ("performanceDeck.queueLoop",
                     { { "filePath", next }, { "sceneId", "b" }, { "bpm", 1e-300 }, { "barCount", 2147483647 } })["success"],
               true);

    EXPECT_EQ (waitForTransition(),
               json ({ { "occurred", true }, { "previousSceneId", "a" }, { "newSceneId", "b" }, { "loopCount", 1 } }));
    EXPECT_EQ (call ("performanceDeck.checkTransitionEvent")["occurred"], false);
    EXPECT_EQ (call ("performanceDeck.getCurrentSceneId")["sceneId"], "b");

    const auto& swapped = measure();
    EXPECT_TRUE (swapped.constantOn (2, 0.125f) && swapped.constantOn (3, 0.0625f));
    const auto state = app.decks().getPerformancePlayer()->getState();
    EXPECT_EQ (state["musicalLoopSamples"], 8820) << "the whole file loops";
    EXPECT_EQ (state["durationSamples"], 8820);
    EXPECT_EQ (call ("performanceDeck.getState")["bpm"], 1e-300);
    EXPECT_EQ (call ("performanceDeck.getState")["hasQueuedLoop"], false);
}

// Queues replace each other while a short loop swaps them in on the device
// thread: every swap installs one whole queued loop.
TEST_F (PerformanceDeckAudioThreadTest, AThousandAlternatingQueuesEachSwapInWhole)
{
    const std::string paths[] = { file ("one.wav", { 0.25f, 0.25f }, 4410), file ("two.wav", { -0.5f }, 2205) };
    const std::string ids[] = { "one", "two" };
    call ("performanceDeck.loadFile", { { "filePath", paths[0] }, { "sceneId", "one" } });
    call ("performanceDeck.play");

    int transitions = 0;
    const auto countTransition = [&transitions] (const json& event) {
        if (! event.value ("occurred", false))
            return;
        ++transitions;
        EXPECT_TRUE (event["newSceneId"] == "one" || event["newSceneId"] == "two") << event.dump();
        EXPECT_EQ (event["loopCount"], 1);
    };
    for (int i = 0; i < 1000; ++i)
    {
        const int k = i % 2;
        call ("performanceDeck.queueLoop", { { "filePath", paths[k] }, { "sceneId", ids[k] } });
        countTransition (call ("performanceDeck.checkTransitionEvent"));
        // The calls alone can finish within one loop on a fast machine;
        // brief pauses spread them over several loop ends.
        if (i % 20 == 19)
            app.pump (3ms);
    }
    if (transitions == 0)
        countTransition (waitForTransition());
    call ("performanceDeck.clearQueue");
    app.pump (200ms);
    call ("performanceDeck.stop");

    // What plays is the file recorded with the scene id that plays.
    auto* player = app.decks().getPerformancePlayer();
    const auto state = player->getState();
    const auto playingId = player->getCurrentSceneId();
    const int k = playingId == "two" ? 1 : 0;
    EXPECT_EQ (state["loadedFilePath"], paths[k]);
    EXPECT_EQ (state["durationSamples"], k == 1 ? 2205 : 4410);
    EXPECT_EQ (state["numChannels"], k == 1 ? 1 : 2);
    EXPECT_GT (transitions, 0);
}

// A tone scene rendered and loaded by the method: normalised to -14 dB RMS,
// then heard on channels 3-4 at that level.
TEST_F (PerformanceDeckAudioThreadTest, RenderedSceneIsLoadedAndHeard)
{
    const auto sceneId = app.scenes().createScene ("Tone Scene", "loop-b");
    ASSERT_FALSE (sceneId.empty());
    const auto trackId = app.tracks().createTrack ("tone", -1);
    ASSERT_TRUE (app.scenes().addTrackToScene (trackId, sceneId));
    ASSERT_TRUE (app.plugins().loadToneGenerator (trackId, 440.0, 0.5));
    app.decks().getPerformancePlayer()->setCurrentSceneId ("player's own");

    const auto loaded = call ("performanceDeck.loadScene", { { "sceneId", sceneId }, { "options", { { "loopBars", 2 } } } });
    ASSERT_EQ (loaded["success"], true) << loaded.dump();
    EXPECT_EQ (loaded["outputPath"],
               homePath().string() + "/Library/Application Support/quillmoor/render-cache/" + sceneId + "_44100_24_2_120.wav");
    EXPECT_DOUBLE_EQ (loaded["durationSeconds"].get<double>(), 4.0);
    EXPECT_NEAR (loaded["rmsDb"].get<double>(), -14.0, 0.1);
    EXPECT_NEAR (loaded["peakDb"].get<double>(), -10.99, 0.1);
    EXPECT_EQ (loaded["clippedSamplesBefore"], 0);
    EXPECT_EQ (loaded["peakLimitApplied"], true);

    std::vector<json> announced;
    for (const auto& message : client->events())
        if (message.value ("method", "") == "event.performanceDeckLoaded")
            announced.push_back (message["params"]);
    EXPECT_EQ (announced, std::vector<json> ({ { { "sceneId", sceneId },
                                                 { "outputPath", loaded["outputPath"] },
                                                 { "durationSeconds", loaded["durationSeconds"] } } }));

    {
        std::unique_ptr<juce::AudioFormatReader> reader (
            juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (juce::File (loaded["outputPath"].get<std::string>())), true));
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->bitsPerSample, 24u);
        EXPECT_EQ (reader->lengthInSamples, 4 * 44100);
    }

    // Only the deck manager's id changes; the player is stopped until played.
    auto state = call ("performanceDeck.getState");
    EXPECT_EQ (state["sceneId"], sceneId);
    EXPECT_EQ (state["isPlaying"], false);
    EXPECT_EQ (state["durationSeconds"], 4.0);
    EXPECT_EQ (call ("performanceDeck.getCurrentSceneId")["sceneId"], "player's own");

    call ("performanceDeck.play");
    const auto& heard = measure();
    EXPECT_NEAR (toDb (heard.peak (2)), -10.99, 0.15);
    EXPECT_NEAR (toDb (heard.peak (3)), -10.99, 0.15);

    // Loading again renders again: the first file goes before the second render.
    call ("performanceDeck.loadScene", { { "sceneId", sceneId }, { "options", { { "loopBars", 2 } } } });
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator (homePath() / "Library/Application Support/quillmoor/render-cache", ec))
        EXPECT_EQ (entry.path().string().find (".float32.tmp.wav"), std::string::npos) << entry.path();
}
// A load on the message thread that meets a job's render does not wait for
// it: the result says so at once, and nothing is announced or loaded.
TEST_F (PerformanceDeckAudioThreadTest, ALoadMeetingARunningRenderAnswersAtOnce)
{
    const auto sceneId = app.scenes().createScene ("Held", "loop-a");
    const auto trackId = app.tracks().createTrack ("tone", -1);
    ASSERT_TRUE (app.scenes().addTrackToScene (trackId, sceneId));
    ASSERT_TRUE (app.plugins().loadToneGenerator (trackId, 440.0, 0.5));

    RenderOptions held;
    held.initDelayMs = 1500;
    std::atomic<bool> finished { false };
    RenderResult offThread;
    std::thread job ([&] {
        offThread = app.decks().renderSceneOnly (sceneId, held);
        finished = true;
    });
    const auto deadline = Clock::now() + 20s;
    while (! app.decks().getSceneRenderer()->isRenderHoldingEdit() && ! finished && Clock::now() < deadline)
        app.pump (1ms);
    ASSERT_TRUE (app.decks().getSceneRenderer()->isRenderHoldingEdit());

    client->events().clear();
    const auto start = Clock::now();
    const auto refused = call ("performanceDeck.loadScene", { { "sceneId", sceneId } });
    EXPECT_LT (Clock::now() - start, 1s);
    EXPECT_EQ (refused["success"], false);
    EXPECT_EQ (refused["errorMessage"], "Another render is in progress");
    EXPECT_TRUE (client->events().empty());
    EXPECT_EQ (call ("performanceDeck.getState")["hasAudioLoaded"], false);
    EXPECT_EQ (call ("performanceDeck.getState")["sceneId"], "");

    while (! finished && Clock::now() < deadline)
        app.pump (5ms);
    job.join();
    EXPECT_TRUE (offThread.success) << offThread.errorMessage;
}

// A job's render that meets a load's render waits for it, and clears the
// scene's file only once the player has read it.
TEST_F (PerformanceDeckAudioThreadTest, AJobRenderWaitsForALoadsRenderAndBothSucceed)
{
    const auto sceneId = app.scenes().createScene ("Cached", "loop-a");
    const auto trackId = app.tracks().createTrack ("tone", -1);
    ASSERT_TRUE (app.scenes().addTrackToScene (trackId, sceneId));
    ASSERT_TRUE (app.plugins().loadToneGenerator (trackId, 440.0, 0.5));
    auto& decks = app.decks();

    // The job's render starts while the load's render is before its peak
    // pass, and waits.
    // A render started from inside the load's render (as a pump could) is
    // refused, and clears nothing.
    std::atomic<bool> jobStarted { false }, jobFinished { false };
    RenderResult jobResult, nested;
    std::thread job;
    decks.getSceneRenderer()->setTestSeams ({ {}, [&] {
        if (jobStarted.exchange (true))
            return;
        nested = decks.renderSceneOnly (sceneId, {});
        job = std::thread ([&] {
            jobResult = decks.renderSceneOnly (sceneId, {});
            jobFinished = true;
        });
        std::this_thread::sleep_for (200ms);
    } });
    const auto loaded = decks.loadSceneToPerformanceDeck (sceneId, {});
    EXPECT_TRUE (loaded.success) << loaded.errorMessage;
    EXPECT_TRUE (decks.getPerformancePlayer()->hasAudioLoaded());
    EXPECT_EQ (nested.errorMessage, "Another render is in progress");

    const auto deadline = Clock::now() + 20s;
    while (! jobFinished && Clock::now() < deadline)
        app.pump (5ms);
    ASSERT_TRUE (jobStarted);
    job.join();
    decks.getSceneRenderer()->setTestSeams ({});
    EXPECT_TRUE (jobResult.success) << jobResult.errorMessage;
    EXPECT_TRUE (std::filesystem::exists (jobResult.outputPath));
}

// The deck manager's own rules around the player: the solo rule's queued
// stop, a render that leaves the player alone, a rendered file the player
// refuses.
TEST_F (PerformanceDeckAudioThreadTest, SoloRuleRenderOnlyAndARefusedRenderedFile)
{
    auto& decks = app.decks();
    decks.setPlaybackMode (PlaybackMode::solo);
    const auto queued = decks.getCommandQueueSize();
    decks.playPerformanceDeck();   // nothing loaded: refused, but "loop-a" still stops
    EXPECT_EQ (decks.getCommandQueueSize(), queued + 1);
    EXPECT_FALSE (decks.isPerformanceDeckPlaying());
    decks.setPlaybackMode (PlaybackMode::performance);
    decks.playPerformanceDeck();
    EXPECT_EQ (decks.getCommandQueueSize(), queued + 1) << "performance mode stops no deck";

    const auto sceneId = app.scenes().createScene ("Rendered", "loop-a");
    const auto trackId = app.tracks().createTrack ("tone", -1);
    ASSERT_TRUE (app.scenes().addTrackToScene (trackId, sceneId));
    ASSERT_TRUE (app.plugins().loadToneGenerator (trackId, 440.0, 0.5));

    call ("performanceDeck.loadFile", { { "filePath", file ("p.wav", { 0.25f, -0.5f }, 44100) }, { "sceneId", "file" } });
    call ("performanceDeck.play");
    RenderOptions twoBars;
    twoBars.loopBars = 2;
    nuvtest::captureLogOutput();
    const auto only = decks.renderSceneOnly (sceneId, twoBars);
    const auto out = nuvtest::takeLogOutput();
    ASSERT_TRUE (only.success) << only.errorMessage;
    EXPECT_NE (out.find ("[DeckManager] Scene rendered (render-only): " + only.outputPath + " (4s)\n"), std::string::npos) << out;
    EXPECT_TRUE (decks.isPerformanceDeckPlaying());
    EXPECT_EQ (decks.getPerformanceDeckSceneId(), "file");
    EXPECT_EQ (decks.getPerformancePlayer()->getCurrentSceneId(), "file");
    EXPECT_EQ (decks.getPerformancePlayer()->getDurationSamples(), 44100);

    // A render the player cannot open fails the load and keeps the scene id.
    decks.getPerformancePlayer()->getFormatManager().clearFormats();
    const auto refused = decks.loadSceneToPerformanceDeck (sceneId, twoBars);
    EXPECT_FALSE (refused.success);
    EXPECT_EQ (refused.errorMessage, "Failed to load rendered WAV into player");
    EXPECT_EQ (decks.getPerformanceDeckSceneId(), "file");
    EXPECT_FALSE (decks.isPerformanceDeckPlaying()) << "stopped before the render";
}

} // namespace
