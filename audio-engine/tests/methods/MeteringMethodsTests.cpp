// The metering methods on real audio: tone generators on tracks of an
// in-process server on the virtual device, read through the protocol. A
// counter on the device's post-process callback says how much audio has been
// measured, so the reads do not depend on how busy the machine is.

#include "decks/DeckManager.h"
#include "meters/MeterManager.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include "engine/Edit.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/PluginCache.h"
#include "engine/Track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// 200 ms of audio at 44100 Hz in 512-sample blocks, rounded up.
constexpr int blocksIn200ms = 18;

class MeteringMethods : public InProcessMethodTest
{
protected:
    // The private HOME holds only the gain plug-in.
    MeteringMethods() : InProcessMethodTest (Home::privateFolder)
    {
        const auto vst3 = homePath() / ".vst3";
        std::filesystem::create_directories (vst3);
        const std::filesystem::path gain = NUV_TEST_GAIN_PLUGIN;
        std::filesystem::copy (gain, vst3 / gain.filename(), std::filesystem::copy_options::recursive);
    }

    void SetUp() override
    {
        InProcessMethodTest::SetUp();
        if (HasFatalFailure())
            return;
        app.getDevice().setPostProcessCallback ([this] (float* const*, int, int) { blocks.fetch_add (1); });
    }

    // Waits until the device has played this many more blocks.
    void waitForBlocks (int count)
    {
        const int target = blocks.load() + count;
        const auto deadline = Clock::now() + std::chrono::seconds (30);
        while (blocks.load() < target && Clock::now() < deadline)
            app.pump (std::chrono::milliseconds (2));
        ASSERT_GE (blocks.load(), target) << "the device stopped delivering blocks";
    }

    // A new track playing a 440 Hz tone at this level: [tone, volume-and-pan,
    // level meter], with the transport running.
    std::string toneTrack (double level, const std::string& deckId = {})
    {
        const auto id = app.tracks().createTrack ("Tone", -1);
        EXPECT_FALSE (id.empty());
        EXPECT_TRUE (app.plugins().loadToneGenerator (id, 440.0, level));
        if (! deckId.empty())
        {
            EXPECT_TRUE (app.decks().addTrackToDeck (id, deckId));
        }
        app.transport().play();
        return id;
    }

    // Waits until the track's meter shows sound (the graph holds the track),
    // then clears what it held.
    void waitUntilSounding (const std::string& trackId)
    {
        const auto deadline = Clock::now() + std::chrono::seconds (30);
        while (Clock::now() < deadline)
        {
            waitForBlocks (1);
            if (call ("audio.getMeterLevel", { { "trackId", trackId } })["peakLeft"].get<double>() > -100.0)
                return;
        }
        ADD_FAILURE() << "track " << trackId << " never sounded";
    }

    // A clearing read, 200 ms of audio, then the read that counts.
    json levelAfter200ms (const std::string& trackId)
    {
        call ("audio.getMeterLevel", { { "trackId", trackId } });
        waitForBlocks (blocksIn200ms);
        return call ("audio.getMeterLevel", { { "trackId", trackId } });
    }

    // Holds a peak, then mutes the track and lets any block that was running
    // finish: the meter now keeps the peak it measured and adds only silence.
    void holdPeakThenMute (const std::string& trackId)
    {
        waitForBlocks (blocksIn200ms);
        ASSERT_TRUE (app.tracks().setTrackMute (trackId, true));
        waitForBlocks (3);
    }

    std::string gainPluginId()
    {
        for (const auto& d : call ("plugin.scan"))
            if (d["name"] == "Engine Test Gain")
                return d["pluginId"];
        ADD_FAILURE() << "the scan did not find the test gain plug-in";
        return {};
    }

    std::atomic<int> blocks { 0 };
};

void expectTrackLevel (const json& level, double peakDb, bool overloaded, const std::string& what)
{
    SCOPED_TRACE (what + ": " + level.dump());
    for (const char* side : { "peakLeft", "peakRight" })
        EXPECT_NEAR (level[side].get<double>(), peakDb, 0.1) << side;
    for (const char* side : { "rmsLeft", "rmsRight" })
        EXPECT_NEAR (level[side].get<double>(), peakDb - 3.0, 0.1) << side;
    EXPECT_EQ (level["overloaded"], overloaded);
}

TEST_F (MeteringMethods, ToneLevelsFaderAndHostedGainReadAsMeasured)
{
    const auto half = toneTrack (0.5);
    const auto quarter = toneTrack (0.25);
    const auto quiet = toneTrack (0.5);
    ASSERT_TRUE (app.tracks().setTrackVolume (quiet, -20.0));
    const auto hosted = toneTrack (0.5);
    // After the tone, in front of volume-and-pan and the meter; 0.75 is -6 dB.
    ASSERT_EQ (call ("plugin.load", { { "trackId", hosted }, { "pluginId", gainPluginId() }, { "index", 1 } }), 1);
    call ("plugin.setParameter", { { "trackId", hosted }, { "pluginIndex", 1 }, { "paramIndex", 0 }, { "value", 0.75 } });

    const struct
    {
        std::string trackId;
        double peakDb;
        const char* what;
    } cases[] = {
        { half, -6.02, "level 0.5, fader 0 dB" },
        { quarter, -12.04, "level 0.25" },
        { quiet, -26.02, "level 0.5, track volume -20 dB" },
        { hosted, -12.02, "level 0.5, hosted gain at -6 dB" },
    };

    for (const auto& c : cases)
        waitUntilSounding (c.trackId);
    for (const auto& c : cases)
        expectTrackLevel (levelAfter200ms (c.trackId), c.peakDb, false, c.what);
}

TEST_F (MeteringMethods, ALevelAboveFullScaleIsOverloadedAndTheFlagIsReadOnce)
{
    const auto loud = toneTrack (1.0);
    ASSERT_TRUE (app.tracks().setTrackVolume (loud, 6.0));
    waitUntilSounding (loud);

    const auto level = levelAfter200ms (loud);
    EXPECT_EQ (level["overloaded"], true) << level.dump();
    EXPECT_NEAR (level["peakLeft"].get<double>(), 6.02, 0.1);

    holdPeakThenMute (loud);
    call ("audio.getMeterLevel", { { "trackId", loud } });
    waitForBlocks (blocksIn200ms);
    EXPECT_EQ (call ("audio.getMeterLevel", { { "trackId", loud } })["overloaded"], false);
}

TEST_F (MeteringMethods, AMutedTrackReadsTheFloorExactly)
{
    const auto id = toneTrack (0.5);
    waitUntilSounding (id);
    ASSERT_TRUE (app.tracks().setTrackMute (id, true));
    waitForBlocks (3);

    EXPECT_EQ (levelAfter200ms (id), json ({ { "overloaded", false },
                                             { "peakLeft", -100.0 },
                                             { "peakRight", -100.0 },
                                             { "rmsLeft", -103.0 },
                                             { "rmsRight", -103.0 } }));
}

TEST_F (MeteringMethods, DeckAndChannelLevelsTakeTheLoudestTrackOfEachDeck)
{
    const auto a1 = toneTrack (0.5, "loop-a");
    const auto a2 = toneTrack (0.25, "loop-a");
    const auto b1 = toneTrack (0.25, "loop-b");
    for (const auto& id : { a1, a2, b1 })
        waitUntilSounding (id);

    call ("audio.getChannelLevels");
    waitForBlocks (blocksIn200ms);
    const auto deckA = call ("deck.getMeterLevel", { { "deckId", "loop-a" } });
    const auto deckB = call ("deck.getMeterLevel", { { "deckId", "loop-b" } });
    EXPECT_NEAR (deckA["peak"].get<double>(), -6.02, 0.1) << deckA.dump();
    EXPECT_NEAR (deckB["peak"].get<double>(), -12.04, 0.1) << deckB.dump();
    for (const auto* deck : { &deckA, &deckB })
    {
        EXPECT_EQ ((*deck)["peak"], std::max ((*deck)["peakLeft"], (*deck)["peakRight"]));
        EXPECT_FLOAT_EQ ((*deck)["rms"].get<float>(), (*deck)["peak"].get<float>() - 3.0f);
        EXPECT_EQ ((*deck)["overloaded"], false);
    }

    waitForBlocks (blocksIn200ms);
    const auto channels = call ("audio.getChannelLevels");
    EXPECT_NEAR (channels["channel1"].get<double>(), -6.02, 0.1) << channels.dump();
    EXPECT_NEAR (channels["channel2"].get<double>(), -6.02, 0.1) << channels.dump();
    EXPECT_NEAR (channels["channel3"].get<double>(), -12.04, 0.1) << channels.dump();
    EXPECT_NEAR (channels["channel4"].get<double>(), -12.04, 0.1) << channels.dump();
}

// One client per track, whatever method reads it: the held peak is shown by
// the first read only.
TEST_F (MeteringMethods, AReadConsumesThePeakForEveryOtherMethod)
{
    // A null params stands for the track under test.
    const struct
    {
        const char* method;
        json params;
        const char* key;
    } reads[] = {
        { "audio.getMeterLevel", json(), "peakLeft" },
        { "deck.getMeterLevel", { { "deckId", "loop-a" } }, "peak" },
        { "audio.getChannelLevels", json::object(), "channel1" },
    };

    for (const auto& first : reads)
        for (const auto& second : reads)
        {
            if (&first == &second)
                continue;
            SCOPED_TRACE (std::string (first.method) + " then " + second.method);
            const auto id = toneTrack (0.5, "loop-a");
            waitUntilSounding (id);
            auto withTrack = [&id] (json params) { return params.is_null() ? json { { "trackId", id } } : params; };

            holdPeakThenMute (id);
            EXPECT_NEAR (call (first.method, withTrack (first.params))[first.key].get<double>(), -6.02, 0.1);
            EXPECT_EQ (call (second.method, withTrack (second.params))[second.key], -100.0);

            // The next pair starts from a deck that holds only its own track.
            ASSERT_TRUE (app.decks().removeTrackFromDeck (id));
        }
}

TEST_F (MeteringMethods, ResetClearsHeldPeaks)
{
    const auto id = toneTrack (0.5);
    waitUntilSounding (id);
    holdPeakThenMute (id);

    captureLogOutput();
    EXPECT_EQ (call ("audio.resetMeters"), json ({ { "success", true } }));
    EXPECT_NE (takeLogOutput().find ("[MeterManager] Meters reset\n"), std::string::npos);
    EXPECT_EQ (call ("audio.getMeterLevel", { { "trackId", id } })["peakLeft"], -100.0);
}

TEST_F (MeteringMethods, UnknownIdsReadTheFloorAndAreLogged)
{
    const json floorTrack = { { "overloaded", false },
                              { "peakLeft", -100.0 },
                              { "peakRight", -100.0 },
                              { "rmsLeft", -100.0 },
                              { "rmsRight", -100.0 } };
    const json floorDeck = { { "overloaded", false },
                             { "peak", -100.0 },
                             { "peakLeft", -100.0 },
                             { "peakRight", -100.0 },
                             { "rms", -100.0 } };

    captureLogErrors();
    EXPECT_EQ (call ("audio.getMeterLevel", { { "trackId", "no-such-track" } }), floorTrack);
    EXPECT_EQ (call ("deck.getMeterLevel", { { "deckId", "transition" } }), floorDeck);
    EXPECT_EQ (takeLogErrors(), "[MeterManager] Track not found: no-such-track\n"
                                "[MeterManager] Deck not found: transition\n");

    // A deck without tracks is no unknown deck: floor peaks, rms 3 dB below.
    const auto empty = call ("deck.getMeterLevel", { { "deckId", "loop-b" } });
    EXPECT_EQ (empty["peak"], -100.0);
    EXPECT_EQ (empty["rms"], -103.0);
}

TEST_F (MeteringMethods, MissingIdsAndWrongTypesAreErrors)
{
    const struct
    {
        const char* method;
        json params;
        const char* message;
    } cases[] = {
        { "audio.getMeterLevel", json::object(), "trackId is required" },
        { "audio.getMeterLevel", { { "trackId", "" } }, "trackId is required" },
        { "deck.getMeterLevel", json::object(), "deckId is required" },
        { "deck.getMeterLevel", { { "deckId", "" } }, "deckId is required" },
        { "audio.getMeterLevel", { { "trackId", 1001 } }, nullptr },
        { "deck.getMeterLevel", { { "deckId", json::array() } }, nullptr },
        { "audio.getMeterLevel", json::array ({ "1001" }), nullptr },
    };

    for (const auto& c : cases)
    {
        const auto reply = app.call (*client, c.method, c.params);
        SCOPED_TRACE (std::string (c.method) + " " + c.params.dump() + " -> " + reply.dump());
        ASSERT_TRUE (reply.contains ("error"));
        EXPECT_EQ (reply["error"]["code"], -32603);
        EXPECT_EQ (reply["error"]["data"]["errorCode"], "INTERNAL_ERROR");
        if (c.message != nullptr)
        {
            EXPECT_EQ (reply["error"]["message"], c.message);
        }
    }
}

TEST_F (MeteringMethods, FirstReadOfATrackLogsItsClientAndEveryTenthReadTheTransport)
{
    captureLogOutput();
    call ("audio.getMeterLevel", { { "trackId", "1001" } });
    const auto first = takeLogOutput();
    EXPECT_NE (first.find ("[MeterManager] Found track: 1001, name: Track 1\n"
                            "[MeterManager] Registered client with LevelMeterPlugin for track: 1001\n"
                            "[MeterManager]   LevelMeterPlugin enabled: yes\n"
                            "[MeterManager]   Track has 2 plugins\n"
                            "[MeterManager]     Plugin: Volume & Pan Plugin\n"
                            "[MeterManager]     Plugin: Level Meter\n"
                            "[MeterManager] Transport: pos="),
               std::string::npos)
        << first;
    EXPECT_NE (first.find ("s, playing=no, track L=-100 R=-100, master L="), std::string::npos) << first;

    captureLogOutput();
    for (int call2to11 = 2; call2to11 <= 11; ++call2to11)
        call ("audio.getMeterLevel", { { "trackId", "1001" } });
    const auto later = takeLogOutput();
    EXPECT_EQ (later.find ("Found track"), std::string::npos) << "the client is made once";
    std::istringstream lines (later);
    int transportLines = 0;
    for (std::string line; std::getline (lines, line);)
        transportLines += line.rfind ("[MeterManager] Transport: pos=", 0) == 0 ? 1 : 0;
    EXPECT_EQ (transportLines, 1) << "call 11 logs again, calls 2 to 10 do not\n" << later;
}

TEST_F (MeteringMethods, ChannelReadsLogTheMasterEveryTimeAndRegisterItOnce)
{
    captureLogOutput();
    call ("audio.getChannelLevels");
    call ("audio.getChannelLevels");
    const auto out = takeLogOutput();
    const std::string registered = "[MeterManager] Registered master level client\n";
    const auto at = out.find (registered);
    ASSERT_NE (at, std::string::npos) << out;
    EXPECT_EQ (out.find (registered, at + 1), std::string::npos) << out;
    EXPECT_NE (out.find ("[MeterManager] Master levels: L=", at), std::string::npos) << out;
    EXPECT_NE (out.rfind ("[MeterManager] Master levels: L="), out.find ("[MeterManager] Master levels: L="));
}

// Kept as it is: a client made while the track had no meter stays unattached.
TEST_F (MeteringMethods, ATrackWithoutAMeterReadsTheFloorEvenAfterOneIsAdded)
{
    const auto id = toneTrack (0.5);
    auto* track = app.tracks().findTrackById (id);
    ASSERT_NE (track, nullptr);
    auto* meter = track->getLevelMeterPlugin();
    ASSERT_NE (meter, nullptr);
    meter->removeFromParent();

    captureLogOutput();
    EXPECT_EQ (call ("audio.getMeterLevel", { { "trackId", id } })["peakLeft"], -100.0);
    EXPECT_NE (takeLogOutput().find ("[MeterManager] WARNING: No LevelMeterPlugin found for track: " + id + "\n"),
               std::string::npos);

    auto added = app.getEdit().getPluginCache().createNewPlugin (engine::LevelMeterPlugin::xmlTypeName, {});
    ASSERT_NE (added, nullptr);
    track->getPluginList().insertPlugin (added, -1, nullptr);
    app.pump (std::chrono::milliseconds (100));
    EXPECT_EQ (levelAfter200ms (id)["peakLeft"], -100.0);
}

// A project load replaces every track and restarts the ids, so a metered id
// can name a new track: its reads follow the new track.
TEST_F (MeteringMethods, AMeteredIdFollowsTheTrackThatALoadPutsInItsPlace)
{
    const std::string id = "1001";
    call ("audio.getMeterLevel", { { "trackId", id } });
    ASSERT_TRUE (app.plugins().loadToneGenerator (id, 440.0, 0.5));

    TemporaryFolder folder { "nuv-metering-project" };
    const auto path = (folder.path() / "tone.nuv").string();
    ASSERT_TRUE (app.projects().save (path));
    ASSERT_TRUE (app.projects().load (path)) << app.projects().getLastError();
    app.decks().reconnectDecksAfterLoad();
    ASSERT_NE (app.tracks().findTrackById (id), nullptr);
    app.transport().play();

    waitUntilSounding (id);
    expectTrackLevel (levelAfter200ms (id), -6.02, false, "the loaded track");
}

// Between requests the server destroys the tracks a load replaced, so a
// later load's track may take the very address of a metered one (how many
// loads later depends on the allocator: each count up to eight is tried).
TEST_F (MeteringMethods, AMeteredIdFollowsItsTrackThroughReloadsThatReleaseTheOldTracks)
{
    const std::string id = "1001";
    ASSERT_TRUE (app.plugins().loadToneGenerator (id, 440.0, 0.5));
    TemporaryFolder folder { "nuv-metering-reloads" };
    const auto path = (folder.path() / "tone.nuv").string();
    ASSERT_TRUE (app.projects().save (path));
    app.transport().play();

    for (int loads = 1; loads <= 8; ++loads)
    {
        waitUntilSounding (id);
        for (int i = 0; i < loads; ++i)
        {
            ASSERT_TRUE (app.projects().load (path)) << app.projects().getLastError();
            app.decks().reconnectDecksAfterLoad();
            app.getEdit().releaseRetiredObjects();
        }
        app.transport().play();
        waitUntilSounding (id);
        expectTrackLevel (levelAfter200ms (id), -6.02, false, std::to_string (loads) + " loads between reads");
    }
}
} // namespace
