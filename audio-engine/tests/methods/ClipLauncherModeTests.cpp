// The clip-launcher methods against the whole server in this process, in
// clip-launcher mode: scenes made with the scene manager inside the deck
// folders, tracks holding audio clips, loop boundaries from the adapter and
// what the virtual device plays (a probe in its post-process slot).

#include "decks/ClipLauncherAdapter.h"
#include "decks/DeckManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "support/Log.h"
#include "tests/support/ChannelPeaks.h"
#include "tests/support/Decibels.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestWav.h"

#include "engine/Clip.h"
#include "engine/ClipSlot.h"
#include "engine/Edit.h"
#include "engine/LaunchHandle.h"
#include "engine/Track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// Counts every sample the device plays and keeps the peaks of the four
// channels over a window the test opens. The device thread writes; the
// test reads a window once it is done.
struct DeviceProbe
{
    std::atomic<std::int64_t> samplesPlayed { 0 };
    PeakWindow window;

    void process (float* const* channels, int numChannels, int numSamples)
    {
        samplesPlayed.fetch_add (numSamples);
        window.process (channels, numChannels, numSamples);
    }
};

struct Boundary
{
    std::string deckId;
    std::uint64_t loopCount = 0;
    double boundaryTime = 0.0;
    std::int64_t atSample = 0;   // device samples played when it was reported
};

class ClipLauncherMode : public InProcessMethodTest
{
protected:
    void SetUp() override
    {
        InProcessMethodTest::SetUp();
        if (HasFatalFailure())
            return;
        app.getDevice().setPostProcessCallback ([this] (float* const* c, int n, int s) { probe.process (c, n, s); });
        listenerId = app.decks().addBoundaryListener ([this] (const DeckLoopBoundary& b) {
            boundaries.push_back ({ b.deckId, b.loopCount, b.boundaryTime, probe.samplesPlayed.load() });
        });
        writeSineWav (tone, 44100, 4.0, 440.0, 0.5);
    }

    void TearDown() override
    {
        app.getDevice().setPostProcessCallback ({});
        app.decks().removeBoundaryListener (listenerId);
        client.reset();
    }

    // A scene on the deck with one track holding the tone on its timeline.
    std::string addSceneWithTone (const std::string& sceneName, const std::string& deckId)
    {
        const auto scene = app.scenes().createScene (sceneName, deckId);
        const auto track = app.tracks().createTrack (sceneName + " tone", -1);
        EXPECT_TRUE (app.scenes().addTrackToScene (track, scene));
        EXPECT_TRUE (app.decks().addTrackToSceneDeck (track, scene));
        EXPECT_TRUE (app.tracks().addAudioClip (track, tone, 0.0).success);
        return track;
    }

    // Clip-launcher mode at 240 BPM with one-bar loops: a loop lasts 1 s.
    void enterFastLaunchMode()
    {
        EXPECT_EQ (call ("clipLauncher.setEnabled", { { "enabled", true } })["enabled"], true);
        EXPECT_EQ (call ("clipLauncher.setBPM", { { "bpm", 240 } })["bpm"], 240.0);
        call ("clipLauncher.setLoopBars", { { "deckId", "loop-a" }, { "bars", 1 } });
    }

    ChannelPeaks measure (int skip, int length)
    {
        probe.window.open (skip, length);
        waitForWindow (app, probe.window);
        return probe.window.getPeaks();
    }

    template <typename Condition>
    bool pumpUntil (Condition condition, Millis timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (! condition() && Clock::now() < deadline)
            app.pump (2ms);
        return condition();
    }

    json launch (const std::string& sceneId, const std::string& deckId)
    {
        return call ("clipLauncher.launchScene", { { "sceneId", sceneId }, { "deckId", deckId } });
    }

    TemporaryFolder folder { "nuv-clip-launcher" };
    std::string tone = (folder.path() / "tone.wav").string();
    DeviceProbe probe;
    int listenerId = -1;
    std::vector<Boundary> boundaries;   // message thread only
};

TEST_F (ClipLauncherMode, ALaunchIsHeardAtOnceOnTheDecksPairAndLoopsUntilStopped)
{
    addSceneWithTone ("s1", "loop-a");
    enterFastLaunchMode();
    call ("clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" }, { "leftChannel", 3 }, { "rightChannel", 4 } });

    EXPECT_EQ (launch ("s1", "loop-a"), json ({ { "deckId", "loop-a" }, { "sceneId", "s1" }, { "success", true } }));
    const auto launchedAt = probe.samplesPlayed.load();
    const auto& heard = measure (0, 8192);
    EXPECT_NEAR (toDb (heard.peak[2]), -6.02, 0.1);
    EXPECT_NEAR (toDb (heard.peak[3]), -6.02, 0.1);
    EXPECT_LT (toDb (heard.peak[0]), -100.0);

    const auto state = call ("clipLauncher.getState", { { "deckId", "loop-a" } });
    EXPECT_EQ (state["playingSceneId"], "s1") << state.dump();
    EXPECT_EQ (state["queuedSceneId"], nullptr);
    EXPECT_EQ (state["isPlaying"], true);
    EXPECT_EQ (state["loopBars"], 1);
    EXPECT_EQ (state["bpm"], 240.0);

    // A loop of one bar at 240 BPM is one second of device audio.
    ASSERT_TRUE (pumpUntil ([this] { return boundaries.size() >= 3; }, 20s)) << boundaries.size() << " boundaries";
    std::int64_t previous = launchedAt;
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (boundaries[i].deckId, "loop-a");
        EXPECT_EQ (boundaries[i].loopCount, i + 1);
        EXPECT_DOUBLE_EQ (boundaries[i].boundaryTime, static_cast<double> (i + 1));
        EXPECT_NEAR (static_cast<double> (boundaries[i].atSample - previous), 44100.0, 0.05 * 44100.0) << "loop " << i + 1;
        previous = boundaries[i].atSample;
    }
    const auto relayed = client->waitForEvent ("deckBoundary", 2000ms);
    ASSERT_FALSE (relayed.is_null());
    EXPECT_EQ (relayed["params"]["deckId"], "loop-a");
    EXPECT_EQ (relayed["params"]["loopCount"], 1);

    EXPECT_EQ (call ("clipLauncher.stopDeck", { { "deckId", "loop-a" } }), json ({ { "deckId", "loop-a" }, { "success", true } }));
    EXPECT_EQ (call ("transport.isPlaying"), false);
    EXPECT_EQ (call ("transport.getPosition"), 0.0);
    const auto& silent = measure (1024, 8192);
    EXPECT_LT (toDb (silent.peak[2]), -100.0);
    EXPECT_EQ (call ("clipLauncher.getState", { { "deckId", "loop-a" } })["playingSceneId"], nullptr);
}

// A loop length of 0 bars counts as one bar while the deck plays: counts
// and phases stay finite, and the reply echoes what was sent.
TEST_F (ClipLauncherMode, ALoopOfNoBarsPlaysAsOneBar)
{
    addSceneWithTone ("s1", "loop-a");
    enterFastLaunchMode();
    EXPECT_EQ (call ("clipLauncher.setLoopBars", { { "deckId", "loop-a" }, { "bars", 0 } })["bars"], 0);
    launch ("s1", "loop-a");
    ASSERT_TRUE (pumpUntil ([this] { return ! boundaries.empty(); }, 10s));
    const auto state = call ("clipLauncher.getState", { { "deckId", "loop-a" } });
    EXPECT_EQ (state["loopBars"], 1);
    EXPECT_TRUE (std::isfinite (state["phase"].get<double>())) << state.dump();
    EXPECT_GE (state["loopCount"].get<int>(), 1);
    EXPECT_EQ (boundaries.front().loopCount, 1u);
}

// A scene launched on a busy deck waits as the queued scene until its clips
// play, and the deck's clips in other slots stop at the next launch point
// of the quantisation: at once with "none", later with "fourBars".
TEST_F (ClipLauncherMode, ALaunchOnABusyDeckIsQueuedAndOtherSlotsStopAtTheLaunchPoint)
{
    const auto trackId = addSceneWithTone ("s1", "loop-a");
    app.scenes().createScene ("s2", "loop-a");
    ASSERT_TRUE (app.tracks().addAudioClip (trackId, tone, 5.0).success);
    enterFastLaunchMode();
    ASSERT_TRUE (launch ("s1", "loop-a")["success"]);

    // The second timeline clip goes into slot 1 and plays beside slot 0.
    auto* track = app.tracks().findTrackById (trackId);
    ASSERT_NE (track, nullptr);
    ASSERT_EQ (track->getClips().size(), 1);
    track->getClipSlotList().ensureNumberOfSlots (2);
    auto* other = track->getClipSlotList().getClipSlots()[1];
    other->setClip (track->getClips()[0]);
    ASSERT_NE (other->getClip(), nullptr);
    const auto handle = other->getClip()->getLaunchHandle();
    // Off the four-bar line the launch moved the transport to, so the next
    // one lies ahead.
    ASSERT_TRUE (pumpUntil ([this] { return app.transport().getPosition() > 0.5; }, 5s));

    for (const std::string quantisation : { "fourBars", "none" })
    {
        SCOPED_TRACE (quantisation);
        // Playing once the audio thread has played some of it.
        handle->play();
        ASSERT_TRUE (pumpUntil ([&] {
            const auto played = handle->getPlayedRange();
            return played && played->getEnd().inBeats() > 0.0;
        }, 5s));
        EXPECT_EQ (call ("clipLauncher.setQuantisation", { { "type", quantisation } })["quantisation"], quantisation);
        EXPECT_EQ (app.decks().getClipLauncher()->getQuantisation(), quantisation);

        const auto sceneId = quantisation == "none" ? "s1" : "s2";
        ASSERT_TRUE (launch (sceneId, "loop-a")["success"]);
        if (quantisation == "none")
        {
            EXPECT_EQ (handle->getPlayingStatus(), engine::LaunchHandle::PlayState::stopped);
            continue;
        }

        EXPECT_EQ (handle->getPlayingStatus(), engine::LaunchHandle::PlayState::playing);
        EXPECT_EQ (handle->getQueuedStatus(), engine::LaunchHandle::PlayState::stopped);
        EXPECT_EQ (call ("clipLauncher.getState", { { "deckId", "loop-a" } })["queuedSceneId"], "s2");
        // The queued scene's clips sound at once, so the next tick promotes it.
        ASSERT_TRUE (pumpUntil ([this] {
            return app.decks().getClipLauncher()->getStateJson ("loop-a")["playingSceneId"] == "s2";
        }, 5s));
        EXPECT_EQ (call ("clipLauncher.getState", { { "deckId", "loop-a" } })["queuedSceneId"], nullptr);
        // Four bars at 240 BPM: the stop comes within four seconds.
        EXPECT_TRUE (pumpUntil ([&] { return handle->getPlayingStatus() == engine::LaunchHandle::PlayState::stopped; }, 10s));
    }
}

TEST_F (ClipLauncherMode, QuantisationNamesReachTheEditAsTheLauncherReadsThem)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "twoBar", "twoBars" }, { "eightBars", "eightBars" }, { "2bar", "bar" }, { "Bar", "bar" }, { "sixteenth", "sixteenth" },
    };
    for (const auto& [given, edit] : cases)
    {
        EXPECT_EQ (call ("clipLauncher.setQuantisation", { { "type", given } })["quantisation"], given);
        EXPECT_EQ (app.decks().getClipLauncher()->getQuantisation(), edit) << given;
    }
    // Switching the mode on hands the stored name to the launcher again.
    app.getEdit().getLaunchQuantisation().setType (engine::LaunchQType::none);
    call ("clipLauncher.setEnabled", { { "enabled", true } });
    EXPECT_EQ (app.decks().getClipLauncher()->getQuantisation(), "sixteenth");
}

TEST_F (ClipLauncherMode, SwitchingTheModeOffStopsTheLauncherAndItsTransport)
{
    addSceneWithTone ("s1", "loop-a");
    enterFastLaunchMode();
    ASSERT_TRUE (launch ("s1", "loop-a")["success"]);
    ASSERT_EQ (call ("transport.isPlaying"), true);

    EXPECT_EQ (call ("clipLauncher.setEnabled", { { "enabled", false } }), json ({ { "enabled", false }, { "success", true } }));
    EXPECT_EQ (call ("transport.isPlaying"), false);
    EXPECT_EQ (call ("clipLauncher.getState", { { "deckId", "loop-a" } })["playingSceneId"], nullptr);

    // Launches still work with the mode off, but no boundary is counted.
    ASSERT_TRUE (launch ("s1", "loop-a")["success"]);
    const auto before = boundaries.size();
    app.pump (1500ms);
    EXPECT_EQ (boundaries.size(), before);
}
} // namespace
