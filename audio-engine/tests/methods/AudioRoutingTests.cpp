// The audio device methods against the whole server in this process: where
// tracks, decks and the file players end up, what is heard on which output
// of the virtual device (a probe in its post-process slot sees every block
// the engine fills), the device-change event, and the refusal while a
// background render holds the Edit.

#include "decks/Deck.h"
#include "decks/DeckManager.h"
#include "decks/ClipLauncherAdapter.h"
#include "decks/SimpleLoopPlayer.h"
#include "decks/PerformanceDeckCallback.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "renders/SceneRenderer.h"
#include "support/Log.h"
#include "tests/support/ChannelPeaks.h"
#include "tests/support/Decibels.h"
#include "tests/support/HeldRender.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestWav.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/OutputDevice.h"
#include "engine/Track.h"
#include "engine/TrackOutput.h"

#include "TestDeviceType.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// Sends requests through the client of an in-process server and then reads the decks, players,
// tracks and outputs directly from the same app object, so a test sees the state behind a reply as
// well as the reply. Requests within one test build on each other: many tests first route
// everything to a known place, so that a later change, or the lack of one, can be told apart. Deck
// settings, track outputs and player channels are separate pieces of state and are checked
// separately. Decks count channels from 1, players from 0.
class AudioRouting : public InProcessMethodTest
{
protected:
    // Index 0 is "out:1-2" and index 1 is "out:3-4". The pointer is dereferenced unchecked, so
    // only these two indices may be passed.
    engine::WaveOutputDevice& output (int index) { return *app.getEngine().getDeviceManager().getWaveOutDevice (index); }

    // An unknown track gives the text "no track", so a comparison fails with a readable message
    // instead of a null access.
    std::string outputOf (const std::string& trackId)
    {
        auto* track = app.tracks().findTrackById (trackId);
        return track != nullptr ? track->getOutput().getOutputDeviceID().toStdString() : "no track";
    }

    // A scene inside the deck's folder with one track in it, known to the deck.
    std::string addDeckTrack (const std::string& deckId, const std::string& name)
    {
        // The track is registered twice, with the scene and with the scene's deck; the deck's
        // routing is expected to move it afterwards. The checks are EXPECT and not ASSERT because
        // a function that returns a value cannot use googletest's fatal assertions.
        const auto scene = app.scenes().createScene ("Scene " + name, deckId);
        const auto track = app.tracks().createTrack (name, -1);
        EXPECT_TRUE (app.scenes().addTrackToScene (track, scene));
        EXPECT_TRUE (app.decks().addTrackToSceneDeck (track, scene));
        return track;
    }

    // Waits up to the timeout for the event while the server and the
    // message loop run; null when it did not come.
    json waitForEvent (const std::string& name, Millis timeout)
    {
        // Events that are already queued are looked at first, including those that came in with an
        // earlier reply. Only then is the app pumped for 5 ms and whatever has arrived added to
        // the queue. The name is given without its "event." prefix.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline)
        {
            for (auto it = client->events().begin(); it != client->events().end(); ++it)
                if (it->value ("method", "") == "event." + name)
                {
                    // Copied before the erase, which invalidates the iterator. Taking the event
                    // out of the queue means that a second wait for the same name can be met only
                    // by another event.
                    auto event = *it;
                    client->events().erase (it);
                    return event;
                }
            app.pump (5ms);
            // A timeout of zero makes this take the lines that are there already and go back to
            // the deadline check.
            while (auto line = client->readLine (0ms))
                client->events().push_back (json::parse (*line, nullptr, false));
        }
        return {};
    }

    // The four channels' peaks over half a second, once the graph has settled.
    ChannelPeaks measure() { return measureChannelPeaks (app, 8192, 22050); }
};

TEST_F (AudioRouting, SetOutputDeviceMovesEveryTrackButLeavesTheDecksOwnRouting)
{
    // This track belongs to no deck and serves as the control: at the end it must stay where
    // audio.setOutputDevice put it, while the deck tracks move back.
    const auto plain = app.tracks().createTrack ("Plain", -1);
    const auto onDeckA = addDeckTrack ("loop-a", "A1");
    const auto onDeckB = addDeckTrack ("loop-b", "B1");
    call ("audio.applyRoutingConfig", { { "mode", "performance" } });
    // The decks have to start on different outputs; otherwise the move of all tracks to "out:3-4"
    // would prove nothing for "loop-a".
    ASSERT_EQ (outputOf (onDeckA), "out:1-2");
    ASSERT_EQ (outputOf (onDeckB), "out:3-4");

    const auto deckDevice = [this] (const std::string& id) { return app.decks().getDeck (id)->getInfo().outputDeviceId; };
    const auto deviceOfA = deckDevice ("loop-a");
    const auto deviceOfB = deckDevice ("loop-b");

    call ("audio.setOutputDevice", { { "deviceId", "out:3-4" } });
    for (auto* track : engine::getAudioTracks (app.getEdit()))
        EXPECT_EQ (track->getOutput().getOutputDeviceID(), "out:3-4") << track->getName();
    EXPECT_EQ (deckDevice ("loop-a"), deviceOfA);
    EXPECT_EQ (deckDevice ("loop-b"), deviceOfB);
    // The deck still says channel 1 although its track now plays on "out:3-4": the method changes
    // the tracks' outputs and not the deck's pair.
    EXPECT_EQ (app.decks().getDeck ("loop-a")->getOutputLeftChannel(), 1);

    // The next routing of the decks takes their tracks back.
    call ("audio.applyRoutingConfig", { { "mode", "performance" } });
    EXPECT_EQ (outputOf (onDeckA), "out:1-2");
    // Performance routing touches the tracks of decks only.
    EXPECT_EQ (outputOf (plain), "out:3-4");
}

TEST_F (AudioRouting, RoutingConfigPlacesDecksAndPlayersOnTheirPairs)
{
    const auto plain = app.tracks().createTrack ("Plain", -1);
    const auto onDeckA = addDeckTrack ("loop-a", "A1");
    const auto onDeckB = addDeckTrack ("loop-b", "B1");

    // One request and the whole state expected after it. The cases run one after the other on the
    // same server, and as each request sets all the decks and players, no case depends on the one
    // before it.
    struct Case
    {
        json params;
        std::pair<int, int> deckA, deckB, performance, preview;   // decks 1-based, players 0-based
        std::string outputA, outputB;
    };
    const json swapped = { { "loop-a", "main" }, { "loop-b", "cue" } };
    // The preview player follows the cue pair, or the solo pair in solo mode, and the performance
    // player follows the pair of "loop-b". "Solo" with a capital letter is not solo mode, and the
    // unknown role "anything" counts as main. Assignments that are not an object are ignored. In
    // the "club" case the master pair gives only right 2, so its left stays 3; no output matches
    // 3-2, and the track of "loop-b" goes to the default "out:1-2", while the performance player
    // gets 2 and 1.
    const std::vector<Case> cases = {
        { json::object(), { 1, 2 }, { 1, 2 }, { 0, 1 }, { 0, 1 }, "out:1-2", "out:1-2" },
        { { { "mode", "performance" } }, { 1, 2 }, { 3, 4 }, { 2, 3 }, { 0, 1 }, "out:1-2", "out:3-4" },
        { { { "mode", "performance" }, { "deckAssignments", swapped } }, { 3, 4 }, { 1, 2 }, { 0, 1 }, { 0, 1 }, "out:3-4", "out:1-2" },
        { { { "mode", "Solo" }, { "deckAssignments", { { "loop-a", "anything" } } } }, { 3, 4 }, { 3, 4 }, { 2, 3 }, { 0, 1 },
          "out:3-4", "out:3-4" },
        { { { "mode", "performance" }, { "deckAssignments", "loop-a" } }, { 1, 2 }, { 3, 4 }, { 2, 3 }, { 0, 1 }, "out:1-2", "out:3-4" },
        { { { "mode", "club" }, { "cueOutputPair", { { "left", 3 }, { "right", 4 } } }, { "masterOutputPair", { { "right", 2 } } } },
          { 3, 4 }, { 3, 2 }, { 2, 1 }, { 2, 3 }, "out:3-4", "out:1-2" },
        { { { "soloOutputPair", { { "left", 3 }, { "right", 4 } } } }, { 3, 4 }, { 3, 4 }, { 2, 3 }, { 2, 3 }, "out:3-4", "out:3-4" },
    };
    auto& decks = app.decks();
    for (const auto& c : cases)
    {
        // Puts the request into each failure message of this round, as the checks below are shared
        // by all cases.
        SCOPED_TRACE (c.params.dump());
        EXPECT_EQ (call ("audio.applyRoutingConfig", c.params), json ({ { "success", true } }));
        for (const auto& [id, pair] : { std::pair { "loop-a", c.deckA }, std::pair { "loop-b", c.deckB } })
        {
            EXPECT_EQ (decks.getDeck (id)->getOutputLeftChannel(), pair.first) << id;
            EXPECT_EQ (decks.getDeck (id)->getOutputRightChannel(), pair.second) << id;
        }
        // The players' channels are one lower than the decks': the pair 3-4 appears here as 2 and
        // 3.
        EXPECT_EQ (decks.getPerformancePlayer()->getOutputLeftChannel(), c.performance.first);
        EXPECT_EQ (decks.getPerformancePlayer()->getOutputRightChannel(), c.performance.second);
        EXPECT_EQ (decks.getPreviewPlayer()->getOutputLeftChannel(), c.preview.first);
        EXPECT_EQ (decks.getPreviewPlayer()->getOutputRightChannel(), c.preview.second);
        EXPECT_EQ (outputOf (onDeckA), c.outputA);
        EXPECT_EQ (outputOf (onDeckB), c.outputB);
        // Routing must leave the launcher's loop length at its initial four bars.
        const auto state = decks.getClipLauncher()->getStateJson ("loop-a");
        EXPECT_EQ (state["loopBars"], 4);
    }

    // Solo routes every track to the chosen device before the decks take
    // their own tracks to the solo pair.
    call ("audio.applyRoutingConfig", { { "outputDeviceId", "out:3-4" } });
    // The named device and the solo pair are two separate settings. This request names "out:3-4"
    // but no pair, so the plain track goes to "out:3-4" and the deck's track to the default pair
    // 1-2.
    EXPECT_EQ (outputOf (plain), "out:3-4");
    EXPECT_EQ (outputOf (onDeckA), "out:1-2");
    call ("audio.applyRoutingConfig", { { "outputDeviceId", "out:9" } });   // no such output: the default
    EXPECT_EQ (outputOf (plain), "out:1-2");
    // Other modes route no track directly.
    call ("audio.setOutputDevice", { { "deviceId", "out:3-4" } });
    // The plain track was moved to "out:3-4" just before, so it would show if this mode applied
    // the "out:1-2" named here.
    call ("audio.applyRoutingConfig", { { "mode", "performance" }, { "outputDeviceId", "out:1-2" } });
    EXPECT_EQ (outputOf (plain), "out:3-4");
}

TEST_F (AudioRouting, ALateRoleTypeErrorLeavesTheFirstDeckSetAndNothingAfterIt)
{
    // Starts everything on 3-4, since performance mode would move "loop-a" to 1 and the preview
    // player to 0. Whatever still stands on the old value afterwards was not reached.
    call ("audio.applyRoutingConfig", { { "soloOutputPair", { { "left", 3 }, { "right", 4 } } } });
    const auto message = errorOf ("audio.applyRoutingConfig", { { "mode", "performance" },
                                                                 { "deckAssignments", { { "loop-a", "cue" }, { "loop-b", json::array() } } } });
    EXPECT_NE (message.find ("type must be string"), std::string::npos) << message;
    auto& decks = app.decks();
    // "loop-a" has gone from 3 to 1, so its role was applied before the array given for "loop-b"
    // was read.
    EXPECT_EQ (decks.getDeck ("loop-a")->getOutputLeftChannel(), 1);
    EXPECT_EQ (decks.getDeck ("loop-b")->getOutputLeftChannel(), 3);
    // Still the 0-based channel of the solo pair. The cue pair would have made it 0, so the step
    // that sets the players was not reached.
    EXPECT_EQ (decks.getPreviewPlayer()->getOutputLeftChannel(), 2);

    // An early type error changes nothing at all.
    output (1).setEnabled (false);
    // No mode is given, so this would run as solo, which has no use for the cue pair; its type is
    // checked all the same.
    EXPECT_NE (errorOf ("audio.applyRoutingConfig", { { "outputDeviceId", "out:3-4" }, { "cueOutputPair", { 1, 2 } } }).find ("array"),
               std::string::npos);
    EXPECT_FALSE (output (1).isEnabled());
    EXPECT_EQ (decks.getDeck ("loop-a")->getOutputLeftChannel(), 1);
}

// A channel at the lowest int has no 0-based form: the players keep their
// channels, and the decks find no output for the pair.
TEST_F (AudioRouting, AChannelAtTheLowestIntLeavesThePlayersAlone)
{
    // Gives the players known channels that differ from each other, 0 and 1 for preview, 2 and 3
    // for performance, which both requests below must leave in place.
    call ("audio.applyRoutingConfig", { { "mode", "performance" } });
    constexpr int lowest = std::numeric_limits<int>::min();
    auto& decks = app.decks();
    for (const json& params : {
             json { { "soloOutputPair", { { "left", lowest }, { "right", 2 } } } },
             json { { "mode", "performance" }, { "cueOutputPair", { { "left", 1 }, { "right", lowest } } },
                    { "masterOutputPair", { { "left", lowest }, { "right", lowest } } } },
         })
    {
        EXPECT_EQ (call ("audio.applyRoutingConfig", params), json ({ { "success", true } })) << params.dump();
        EXPECT_EQ (decks.getPreviewPlayer()->getOutputLeftChannel(), 0);
        EXPECT_EQ (decks.getPreviewPlayer()->getOutputRightChannel(), 1);
        // A pair is refused as a whole. In the solo request the right channel 2 is valid and would
        // become 1, yet the player keeps 2 and 3.
        EXPECT_EQ (decks.getPerformancePlayer()->getOutputLeftChannel(), 2);
        EXPECT_EQ (decks.getPerformancePlayer()->getOutputRightChannel(), 3);
    }
    // The deck, unlike the players, stores the channel exactly as it was sent.
    EXPECT_EQ (decks.getDeck ("loop-b")->getOutputLeftChannel(), lowest);
}

// A channel whose arithmetic leaves the int range matches no device and
// leaves the performance player as it was.
TEST_F (AudioRouting, AnExtremeChannelPairIsHarmless)
{
    // The channels are read first instead of being assumed, because the test is about their not
    // changing.
    auto* player = app.decks().getPerformancePlayer();
    const int left = player->getOutputLeftChannel();
    const int right = player->getOutputRightChannel();
    // The method reports success although the player refuses the pair.
    EXPECT_EQ (call ("deck.setChannelPair", { { "deckId", "loop-b" }, { "leftChannel", INT_MIN }, { "rightChannel", 2 } }),
               json ({ { "success", true } }));
    EXPECT_EQ (player->getOutputLeftChannel(), left);
    EXPECT_EQ (player->getOutputRightChannel(), right);

    // An ordinary pair on the same deck still reaches the player, 3-4 as 2 and 3, so the earlier
    // pair was turned down for its values alone.
    EXPECT_EQ (call ("deck.setChannelPair", { { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 } }),
               json ({ { "success", true } }));
    EXPECT_EQ (player->getOutputLeftChannel(), 2);
    EXPECT_EQ (player->getOutputRightChannel(), 3);
}

TEST_F (AudioRouting, WithoutAnEnabledOutputRoutingIsRefusedUnlessOneIsNamed)
{
    // Sets "loop-a" to channel 1 and the preview player to 0, the values that the refused request
    // must leave behind.
    call ("audio.applyRoutingConfig", { { "mode", "performance" } });
    output (0).setEnabled (false);
    output (1).setEnabled (false);
    // Having no current device is an ordinary answer with null fields, not an error.
    EXPECT_EQ (call ("audio.getCurrentDevice"), json ({ { "id", nullptr }, { "name", nullptr } }));
    const auto list = call ("audio.listDevices");
    // Disabled outputs stay in the list; none of them is marked as the default.
    ASSERT_EQ (list["devices"].size(), 2u) << list.dump();
    for (const auto& d : list["devices"])
        EXPECT_EQ (d["isDefault"], false) << d.dump();

    EXPECT_EQ (errorOf ("audio.applyRoutingConfig", { { "soloOutputPair", { { "left", 3 }, { "right", 4 } } } }),
               "No audio output device available");
    // The refused request asked for 3-4, which would have given 3 here and 2 for the preview
    // player. Neither has moved, so the check for an output comes before the first change.
    EXPECT_EQ (app.decks().getDeck ("loop-a")->getOutputLeftChannel(), 1);
    EXPECT_EQ (app.decks().getPreviewPlayer()->getOutputLeftChannel(), 0);

    // A named output is taken even while disabled, and enabled.
    EXPECT_EQ (call ("audio.applyRoutingConfig", { { "outputDeviceId", "out:3-4" } }), json ({ { "success", true } }));
    EXPECT_TRUE (output (1).isEnabled());
}

TEST_F (AudioRouting, EnablingAnOutputIsAnnouncedAfterTheReplyAndOnlyThen)
{
    // Leaves the method something to enable. Waiting for the event of this change also takes it
    // off the queue, so it cannot pass for the one expected later.
    output (1).setEnabled (false);
    ASSERT_FALSE (waitForEvent ("audioDevicesChanged", 5s).is_null()) << "disabling was not announced";

    // Uses the app's own call to get the whole reply. Events that arrived up to then are in the
    // client's queue, and the loop below looks there before anything else is pumped.
    const auto reply = app.call (*client, "audio.setOutputDevice", { { "deviceId", "out:3-4" } });
    EXPECT_EQ (reply["result"]["success"], true) << reply.dump();
    for (const auto& e : client->events())
        EXPECT_NE (e.value ("method", ""), "event.audioDevicesChanged") << "announced before the reply";
    EXPECT_TRUE (output (1).isEnabled());
    const auto event = waitForEvent ("audioDevicesChanged", 5s);
    ASSERT_FALSE (event.is_null());
    // Index 1 is "out:3-4"; the event carries the state after the change.
    EXPECT_EQ (event["params"]["devices"][1]["isEnabled"], true) << event.dump();

    // The output is enabled already, so nothing changes and nothing may be announced. This wait
    // runs its full 300 ms whenever the test passes.
    call ("audio.setOutputDevice", { { "deviceId", "out:3-4" } });
    EXPECT_TRUE (waitForEvent ("audioDevicesChanged", 300ms).is_null()) << "an enabled output was announced again";
}

TEST_F (AudioRouting, ATrackMovedToOutputsThreeAndFourIsHeardOnlyThere)
{
    call ("audio.testTone");
    const auto& before = measure();
    // An amplitude of 0.5 is 20 * log10 (0.5) = -6.02 dB. The limit of -100 dB used for silence is
    // an amplitude of 0.00001.
    EXPECT_NEAR (toDb (before.peak[0]), -6.02, 0.1);
    EXPECT_LT (toDb (before.peak[2]), -100.0);

    call ("audio.setOutputDevice", { { "deviceId", "out:3-4" } });
    const auto& after = measure();
    // Both old channels are checked as well as both new ones, so a track that was added to the new
    // output without leaving the old one would fail.
    EXPECT_LT (toDb (after.peak[0]), -100.0);
    EXPECT_LT (toDb (after.peak[1]), -100.0);
    EXPECT_NEAR (toDb (after.peak[2]), -6.02, 0.1);
    EXPECT_NEAR (toDb (after.peak[3]), -6.02, 0.1);
}

// A deck track follows its deck's pair: "loop-a" moved to 3-4 by the
// routing configuration is heard there.
TEST_F (AudioRouting, ADeckTrackIsHeardOnItsDecksPair)
{
    const auto track = addDeckTrack ("loop-a", "Tone");
    // The amplitude of 0.5 gives the -6.02 dB expected below.
    ASSERT_TRUE (app.plugins().loadToneGenerator (track, 440.0, 0.5));
    ASSERT_TRUE (app.transport().play());

    // Sent while the transport is running: the new routing has to take effect on a track that is
    // already playing.
    call ("audio.applyRoutingConfig", { { "mode", "performance" }, { "deckAssignments", { { "loop-a", "main" } } } });
    const auto& main = measure();
    EXPECT_LT (toDb (main.peak[0]), -100.0);
    EXPECT_NEAR (toDb (main.peak[2]), -6.02, 0.1);

    // Without assignments "loop-a" returns to its default role, cue, and so to 1-2.
    call ("audio.applyRoutingConfig", { { "mode", "performance" } });
    const auto& cue = measure();
    EXPECT_NEAR (toDb (cue.peak[0]), -6.02, 0.1);
    EXPECT_LT (toDb (cue.peak[2]), -100.0);
}

// The file players on a four-channel test device through the performance
// deck callback, driven block by block here as the device would drive it.
TEST_F (AudioRouting, ThePlayersAreHeardOnThePairsTheRoutingGivesThem)
{
    TemporaryFolder folder { "nuv-player-routing" };
    const auto previewFile = (folder.path() / "preview.wav").string();
    const auto performanceFile = (folder.path() / "performance.wav").string();
    // The two levels tell the players apart: 0.5 is -6.02 dB and 0.25 is -12.04 dB. Ten seconds
    // are far more than the two measurements use, so neither file ends on the way.
    writeSineWav (previewFile, 44100, 10.0, 440.0, 0.5);
    writeSineWav (performanceFile, 44100, 10.0, 660.0, 0.25);

    // The players get no other audio thread: the virtual device's deck path is off.
    app.getDevice().setPostProcessCallback ({});
    engine_test::TestAudioDevice device ("Four outputs", engine_test::makeChannelNames (4));
    juce::BigInteger outputs;
    // Switches on the four output channels, bits 0 to 3. JUCE reports a failed open as a non-empty
    // text.
    outputs.setRange (0, 4, true);
    ASSERT_TRUE (device.open ({}, outputs, 44100.0, 512).isEmpty());
    PerformanceDeckCallback callback (app.decks());
    device.start (&callback);

    // Runs 40 blocks of 512 frames, 20480 in all or about 0.46 s at 44100 Hz, and keeps the
    // highest magnitude of each channel. That covers many periods of either tone. The players go
    // on from where the previous measurement left them.
    const auto peaksOfBlocks = [&device] {
        juce::AudioBuffer<float> block (4, 512);
        std::array<double, 4> peaks {};
        for (int i = 0; i < 40; ++i)
        {
            device.runBlock (block.getArrayOfWritePointers(), 4, 512);
            for (int c = 0; c < 4; ++c)
                peaks[static_cast<std::size_t> (c)] = std::max (peaks[static_cast<std::size_t> (c)],
                                                                static_cast<double> (block.getMagnitude (c, 0, 512)));
        }
        return peaks;
    };

    // In performance mode the preview player is on the cue pair 1-2 and the performance player on
    // the pair of "loop-b", 3-4.
    call ("audio.applyRoutingConfig", { { "mode", "performance" } });
    ASSERT_EQ (call ("preview.loadFile", { { "filePath", previewFile } })["success"], true);
    ASSERT_EQ (call ("performanceDeck.loadFile", { { "filePath", performanceFile } })["success"], true);
    call ("preview.play");
    call ("performanceDeck.play");

    const auto split = peaksOfBlocks();
    EXPECT_NEAR (toDb (static_cast<float> (split[0])), -6.02, 0.1);
    EXPECT_NEAR (toDb (static_cast<float> (split[1])), -6.02, 0.1);
    EXPECT_NEAR (toDb (static_cast<float> (split[2])), -12.04, 0.1);
    EXPECT_NEAR (toDb (static_cast<float> (split[3])), -12.04, 0.1);

    // Solo: both on 1-2, more than either alone, nothing on 3-4.
    call ("audio.applyRoutingConfig");
    const auto solo = peaksOfBlocks();
    // The preview alone peaks at 0.5, so more than 0.55 needs both players. Together they can
    // reach at most 0.5 + 0.25 = 0.75, and a value above 0.76 would mean that something was added
    // twice.
    EXPECT_GT (solo[0], 0.55);
    EXPECT_LT (solo[0], 0.76);
    EXPECT_GT (solo[1], 0.55);
    EXPECT_LT (toDb (static_cast<float> (solo[2])), -100.0);
    EXPECT_LT (toDb (static_cast<float> (solo[3])), -100.0);

    // Locals are destroyed in reverse order, the callback before the device, so the device has to
    // let go of the callback here.
    device.stop();
}

// A render on a job thread holds the Edit: every method that would change
// it is refused and changes nothing, and the reads go on.
class RenderGateThreadTest : public AudioRouting
{
};

TEST_F (RenderGateThreadTest, RoutingAndLauncherChangesWaitForTheRender)
{
    const auto scene = app.scenes().createScene ("Long", "loop-a");
    const auto track = app.tracks().createTrack ("In the scene", -1);
    ASSERT_TRUE (app.scenes().addTrackToScene (track, scene));
    ASSERT_TRUE (app.plugins().loadToneGenerator (track, 440.0, 0.5));

    TemporaryFolder folder { "nuv-render-gate" };
    // Declared after the folder and therefore destroyed before it, so the folder outlives the
    // render that writes into it.
    HeldRender held (app, scene, (folder.path() / "long.wav").string());
    // Without this wait the requests could arrive before the render holds the Edit and be carried
    // out instead of refused.
    ASSERT_TRUE (held.waitUntilHolding()) << held.why();

    // The requests are well-formed, so the render is what stops them. Several ask for values that
    // differ from the present state, such as 90 BPM against 120 or "quarter" against "bar", so one
    // that slipped through would show in the checks after the release.
    const std::vector<std::pair<std::string, json>> refused = {
        { "audio.setOutputDevice", { { "deviceId", "out:3-4" } } },
        { "audio.applyRoutingConfig", { { "mode", "performance" } } },
        { "clipLauncher.setEnabled", { { "enabled", true } } },
        { "clipLauncher.setQuantisation", { { "type", "quarter" } } },
        { "clipLauncher.launchScene", { { "sceneId", "Long" }, { "deckId", "loop-a" } } },
        { "clipLauncher.stopDeck", { { "deckId", "loop-a" } } },
        { "clipLauncher.stopAll", json::object() },
        { "clipLauncher.setBPM", { { "bpm", 90 } } },
        { "clipLauncher.prepareScene", { { "sceneId", "Long" }, { "deckId", "loop-a" } } },
        { "clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" }, { "leftChannel", 3 }, { "rightChannel", 4 } } },
        { "clipLauncher.reapplyRouting", json::object() },
    };
    for (const auto& [method, params] : refused)
        EXPECT_EQ (errorOf (method, params), "Render in progress") << method;

    // Only the presence of a result matters here, so the whole reply is fetched and its content is
    // left unchecked.
    for (const std::string method : { "audio.listDevices", "audio.getCurrentDevice", "clipLauncher.isEnabled",
                                      "clipLauncher.getQuantisation", "clipLauncher.getAllStates" })
        EXPECT_TRUE (app.call (*client, method).contains ("result")) << method;
    EXPECT_TRUE (app.call (*client, "audio.getDeviceCapabilities", { { "deviceId", "out:1-2" } }).contains ("result"));
    EXPECT_TRUE (app.call (*client, "clipLauncher.getState", { { "deckId", "loop-a" } }).contains ("result"));

    // Released before the state is checked, so a change that had merely been put off until the end
    // of the render could show up too.
    held.release();

    EXPECT_EQ (outputOf (track), "out:1-2");
    EXPECT_FALSE (app.decks().isUsingClipLauncher());
    EXPECT_EQ (app.decks().getLaunchQuantisation(), "bar");
    EXPECT_EQ (app.decks().getClipLauncher()->getBPM(), 120.0);
    // The refused performance routing would have set this to 3.
    EXPECT_EQ (app.decks().getDeck ("loop-b")->getOutputLeftChannel(), 1);
    // The request that was refused above now goes through, so the refusal ends with the render.
    EXPECT_EQ (call ("clipLauncher.setBPM", { { "bpm", 90 } })["bpm"], 90.0);
}
} // namespace
