// Black-box tests of the clip-launcher methods: the real server on a free
// port with the virtual device. The decks there have no scene, so launches
// find nothing to play; what is tested is each method's answer, its
// checks and its effect on the adapter's state.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestWav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Each test talks to a server process of its own, so enabled mode, tempo and loop lengths start
// from their defaults every time. Requests go out through the helpers of MethodCalls, which end in
// the request() override. The usual check compares the reply with what is read back afterwards
// through getState, getAllStates or the transport, because many replies only echo the request. A
// server that is not ready ends the test in SetUp().
struct ClipLauncherServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;

    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    json request (const std::string& method, const json& params) override
    {
        return server.client().call (method, params);
    }

    // The newline is part of the searched text, so a line that goes on after the expected words
    // does not match.
    bool logged (const std::string& line) { return server.waitForStdout ("[IPCServer] " + line + "\n"); }

    json state (const std::string& deckId) { return call ("clipLauncher.getState", { { "deckId", deckId } }); }
};

// The state of a deck that has played nothing. An unknown deck id is answered with the same
// values. Bars and beats count from 1, so an idle deck is at bar 1, beat 1.
const json idleState = { { "bpm", 120.0 },       { "currentBar", 1 },  { "currentBeat", 1 },
                         { "isPlaying", false }, { "loopBars", 4 },    { "loopCount", 0 },
                         { "phase", 0.0 },       { "playingSceneId", nullptr }, { "queuedSceneId", nullptr } };

// Every number of a state is finite and its bar and beat are in range.
void expectSaneState (const json& s)
{
    // JSON has no form for NaN or infinity. If such a value came as null, reading it as a double
    // would throw and fail the test as well.
    EXPECT_TRUE (std::isfinite (s["phase"].get<double>())) << s.dump();
    EXPECT_TRUE (std::isfinite (s["bpm"].get<double>())) << s.dump();
    EXPECT_GE (s["loopBars"].get<int>(), 1) << s.dump();
    EXPECT_GE (s["currentBar"].get<int>(), 1) << s.dump();
    // Bars have four beats. The bar has only a lower limit here because its upper one depends on
    // the deck's loop length.
    EXPECT_GE (s["currentBeat"].get<int>(), 1) << s.dump();
    EXPECT_LE (s["currentBeat"].get<int>(), 4) << s.dump();
}

TEST_F (ClipLauncherServer, RequiredParametersAreCheckedInOrderBeforeAnythingElse)
{
    // The message is a fragment to search for, so the texts of the JSON library need not be
    // matched in full.
    struct Case
    {
        std::string method;
        json params;
        std::string message;
    };
    const std::string channels = "leftChannel and rightChannel must be positive (1-based)";
    // The order of the checks shows in the rows with more than one fault: without ids the sceneId
    // is reported first, and a bad channel is reported only once a deckId is there. An absent
    // channel fails just like 0. The lowest int fits the type and fails as not positive, while
    // 2147483648.0, one above the highest int, already fails when it is read.
    const std::vector<Case> cases = {
        { "clipLauncher.launchScene", json::object(), "sceneId is required" },
        { "clipLauncher.launchScene", { { "deckId", "loop-a" } }, "sceneId is required" },
        { "clipLauncher.launchScene", { { "sceneId", "s1" } }, "deckId is required" },
        { "clipLauncher.launchScene", { { "sceneId", "s1" }, { "deckId", "" } }, "deckId is required" },
        { "clipLauncher.prepareScene", { { "deckId", "loop-a" }, { "sceneId", "" } }, "sceneId is required" },
        { "clipLauncher.prepareScene", { { "sceneId", "s1" } }, "deckId is required" },
        { "clipLauncher.stopDeck", { { "quantized", false } }, "deckId is required" },
        { "clipLauncher.getState", json::object(), "deckId is required" },
        { "clipLauncher.setLoopBars", { { "bars", 2 } }, "deckId is required" },
        { "clipLauncher.setOutputChannelPair", { { "leftChannel", 0 } }, "deckId is required" },
        { "clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" } }, channels },
        { "clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" }, { "leftChannel", 0 }, { "rightChannel", 2 } }, channels },
        { "clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" }, { "leftChannel", 1 } }, channels },
        { "clipLauncher.setOutputChannelPair",
          { { "deckId", "loop-a" }, { "leftChannel", std::numeric_limits<int>::min() }, { "rightChannel", 2 } }, channels },
        { "clipLauncher.setOutputChannelPair",
          { { "deckId", "loop-a" }, { "leftChannel", 2147483648.0 }, { "rightChannel", 2 } }, "must be a number from" },
        { "clipLauncher.launchScene", { { "sceneId", 1 }, { "deckId", "loop-a" } }, "type must be string" },
        { "clipLauncher.setEnabled", { { "enabled", "yes" } }, "type must be boolean" },
        { "clipLauncher.setBPM", { { "bpm", "fast" } }, "type must be number" },
        { "clipLauncher.setLoopBars", { { "deckId", "loop-a" }, { "bars", 2147483648.0 } }, "must be a number from" },
        { "clipLauncher.stopAll", { { "quantized", 1 } }, "type must be boolean" },
        { "clipLauncher.setQuantisation", json::array(), "cannot use value() with array" },
    };
    for (const auto& c : cases)
    {
        const auto message = internalErrorOf (c.method, c.params);
        EXPECT_NE (message.find (c.message), std::string::npos) << c.method << " " << c.params.dump() << ": " << message;
    }
    // After all the refusals every deck, "transition" included, is still at 120 BPM and four bars,
    // so none of the requests above took partial effect.
    EXPECT_EQ (call ("clipLauncher.getAllStates"),
               json ({ { "loop-a", idleState }, { "loop-b", idleState }, { "transition", idleState } }));
    EXPECT_EQ (call ("clipLauncher.getQuantisation"), json ({ { "quantisation", "bar" } }));
}

TEST_F (ClipLauncherServer, ModeAndQuantisationAreReportedBack)
{
    EXPECT_EQ (call ("clipLauncher.isEnabled"), json ({ { "enabled", false } }));
    EXPECT_EQ (call ("clipLauncher.setEnabled", { { "enabled", true } }), json ({ { "enabled", true }, { "success", true } }));
    EXPECT_TRUE (logged ("clipLauncher.setEnabled: true"));
    EXPECT_EQ (call ("clipLauncher.isEnabled"), json ({ { "enabled", true } }));
    // An absent "enabled" means false, so a request without parameters switches the mode off.
    EXPECT_EQ (call ("clipLauncher.setEnabled"), json ({ { "enabled", false }, { "success", true } }));
    EXPECT_EQ (call ("clipLauncher.isEnabled"), json ({ { "enabled", false } }));

    // Stored verbatim, whatever the launcher makes of the name.
    for (const std::string type : { "twoBar", "2bar", "sixteenth", "" })
    {
        // An empty type is stored as an empty text; only an absent one becomes "bar". The loop
        // ends with the empty text, so the "bar" in the check after it has to come from the
        // default.
        EXPECT_EQ (call ("clipLauncher.setQuantisation", { { "type", type } }),
                   json ({ { "quantisation", type }, { "success", true } }));
        EXPECT_EQ (call ("clipLauncher.getQuantisation"), json ({ { "quantisation", type } }));
    }
    EXPECT_EQ (call ("clipLauncher.setQuantisation"), json ({ { "quantisation", "bar" }, { "success", true } }));
    EXPECT_TRUE (logged ("clipLauncher.setQuantisation: bar"));
}

TEST_F (ClipLauncherServer, DeckOperationsAnswerForKnownAndUnknownDecks)
{
    // An unknown deck is not an error: the reply is a result with "success" false that repeats
    // both ids.
    EXPECT_EQ (call ("clipLauncher.launchScene", { { "sceneId", "s1" }, { "deckId", "nowhere" } }),
               json ({ { "deckId", "nowhere" }, { "sceneId", "s1" }, { "success", false } }));
    EXPECT_TRUE (logged ("clipLauncher.launchScene: s1 on nowhere -> failed"));
    EXPECT_EQ (call ("clipLauncher.prepareScene", { { "sceneId", "s1" }, { "deckId", "loop-a" } }),
               json ({ { "deckId", "loop-a" }, { "sceneId", "s1" }, { "success", false } }));
    EXPECT_TRUE (logged ("clipLauncher.prepareScene: s1 on loop-a -> failed"));

    EXPECT_EQ (call ("clipLauncher.stopDeck", { { "deckId", "nowhere" } }), json ({ { "deckId", "nowhere" }, { "success", false } }));
    // The transport is started so that the effect of the stop can be seen: it has to be halted and
    // back at 0 afterwards, even though the deck was playing no scene.
    call ("transport.play");
    EXPECT_EQ (call ("clipLauncher.stopDeck", { { "deckId", "loop-a" }, { "quantized", false } }),
               json ({ { "deckId", "loop-a" }, { "success", true } }));
    EXPECT_TRUE (logged ("clipLauncher.stopDeck: loop-a (quantized=false) -> success"));
    EXPECT_EQ (call ("transport.isPlaying"), false);
    EXPECT_EQ (call ("transport.getPosition"), 0.0);
    // No parameter is sent, and the log line shows that "quantized" is then taken as true.
    EXPECT_EQ (call ("clipLauncher.stopAll"), json ({ { "success", true } }));
    EXPECT_TRUE (logged ("clipLauncher.stopAll (quantized=true)"));

    // The methods that report nothing succeed for an unknown deck too.
    EXPECT_EQ (call ("clipLauncher.setLoopBars", { { "deckId", "nowhere" }, { "bars", 2 } }),
               json ({ { "bars", 2 }, { "deckId", "nowhere" }, { "success", true } }));
    EXPECT_EQ (call ("clipLauncher.setOutputChannelPair", { { "deckId", "nowhere" }, { "leftChannel", 3 }, { "rightChannel", 4 } }),
               json ({ { "deckId", "nowhere" }, { "leftChannel", 3 }, { "rightChannel", 4 }, { "success", true } }));
    EXPECT_TRUE (logged ("clipLauncher.setOutputChannelPair: nowhere -> channels 3-4"));
    // The two bars sent for this deck above were acknowledged but not kept: its state shows the
    // idle four.
    EXPECT_EQ (state ("nowhere"), idleState);

    // An absent "bars" means 4. The next request asks for 8 because a repeated 4 could not be told
    // from the default when the state is read.
    EXPECT_EQ (call ("clipLauncher.setLoopBars", { { "deckId", "loop-b" } }),
               json ({ { "bars", 4 }, { "deckId", "loop-b" }, { "success", true } }));
    EXPECT_EQ (call ("clipLauncher.setLoopBars", { { "deckId", "loop-b" }, { "bars", 8 } })["bars"], 8);
    EXPECT_TRUE (logged ("clipLauncher.setLoopBars: loop-b -> 8 bars"));
    EXPECT_EQ (state ("loop-b")["loopBars"], 8);

    EXPECT_EQ (call ("clipLauncher.setOutputChannelPair", { { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 } }),
               json ({ { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 }, { "success", true } }));
    EXPECT_EQ (call ("clipLauncher.reapplyRouting"), json ({ { "success", true } }));
    EXPECT_TRUE (logged ("clipLauncher.reapplyRouting called"));
    // This line has the adapter's prefix, so logged() cannot be used. It shows that the pair set
    // for "loop-b" was stored and is the one applied again.
    EXPECT_TRUE (server.waitForStdout ("[ClipLauncherAdapter] Re-applying routing for loop-b: channels 3-4\n"));
}

// A scene made over the protocol, with an audio file on its track, plays
// as the deck's loop: one bar at 240 BPM, a boundary every second.
TEST_F (ClipLauncherServer, AScenePreparedAndLaunchedLoopsWithBoundaryEvents)
{
    TemporaryFolder folder;
    const auto path = (folder.path() / "sine.wav").string();
    // Two seconds of sound are longer than the loop of one second, so the clip covers the whole
    // loop.
    writeSineWav (path, 44100, 2.0);
    // The reply identifies the scene for track.create, whereas the launcher is given the scene's
    // name, "s1".
    const auto scene = call ("scene.create", { { "name", "s1" }, { "deckId", "loop-a" } });
    const auto track = call ("track.create", { { "name", "Loop" }, { "sceneId", scene } });
    ASSERT_EQ (call ("audio.addClip", { { "trackId", track }, { "filePath", path } })["success"], true);

    call ("clipLauncher.setEnabled", { { "enabled", true } });
    // Tempo and loop length are set before the launch because they determine the boundaries: 1 bar
    // * 4 beats * 60 / 240 = 1 second.
    call ("clipLauncher.setBPM", { { "bpm", 240 } });
    call ("clipLauncher.setLoopBars", { { "deckId", "loop-a" }, { "bars", 1 } });
    EXPECT_EQ (call ("clipLauncher.prepareScene", { { "sceneId", "s1" }, { "deckId", "loop-a" } }),
               json ({ { "deckId", "loop-a" }, { "sceneId", "s1" }, { "success", true } }));
    EXPECT_EQ (call ("clipLauncher.launchScene", { { "sceneId", "s1" }, { "deckId", "loop-a" } })["success"], true);
    EXPECT_TRUE (logged ("clipLauncher.launchScene: s1 on loop-a -> success"));
    EXPECT_EQ (state ("loop-a")["playingSceneId"], "s1");
    EXPECT_EQ (call ("transport.isPlaying"), true);

    // The first boundary ends the first pass, hence loopCount 1 at 1.0 and the next one at 2.0.
    // The times can be compared exactly because they follow from tempo and loop length, not from
    // when the event arrives.
    const auto boundary = server.client().waitForEvent ("deckBoundary", 10000ms);
    ASSERT_FALSE (boundary.is_null());
    EXPECT_EQ (boundary["params"]["deckId"], "loop-a");
    EXPECT_EQ (boundary["params"]["loopCount"], 1);
    EXPECT_EQ (boundary["params"]["boundaryTime"], 1.0);
    EXPECT_EQ (boundary["params"]["nextBoundaryTime"], 2.0);
    EXPECT_EQ (boundary["params"]["loopBars"], 1);
    EXPECT_EQ (boundary["params"]["bpm"], 240.0);

    // The transport has stopped and the scene is gone by the very next requests; nothing here
    // waits for another boundary.
    EXPECT_EQ (call ("clipLauncher.stopDeck", { { "deckId", "loop-a" } })["success"], true);
    EXPECT_EQ (call ("transport.isPlaying"), false);
    EXPECT_EQ (state ("loop-a")["playingSceneId"], nullptr);
}

TEST_F (ClipLauncherServer, TempoEndsWithinTheEngineLimitsAndReachesTheTransport)
{
    // The log has the tempo that was asked for, 1000, and the reply has the one that was reached,
    // 300.
    EXPECT_EQ (call ("clipLauncher.setBPM", { { "bpm", 1000 } }), json ({ { "bpm", 300.0 }, { "success", true } }));
    EXPECT_TRUE (logged ("clipLauncher.setBPM: 1000"));
    EXPECT_EQ (call ("clipLauncher.setBPM", { { "bpm", 90.5 } }), json ({ { "bpm", 90.5 }, { "success", true } }));
    // One tempo is shared by the transport, the decks' states and the deck list, so a single
    // request has to show up in all three. The half in 90.5 would expose rounding to whole
    // numbers.
    EXPECT_EQ (call ("transport.getBPM"), 90.5);
    EXPECT_EQ (state ("loop-a")["bpm"], 90.5);
    EXPECT_EQ (call ("deck.list")["globalBPM"], 90.5);
    // An absent "bpm" means 120, a real change here because the tempo was 90.5.
    EXPECT_EQ (call ("clipLauncher.setBPM")["bpm"], 120.0);
}

// Loop lengths and tempi far outside the useful range leave every state
// finite: a loop below one bar counts as one bar, and the reply still
// echoes what was asked for.
TEST_F (ClipLauncherServer, ExtremeLoopLengthsAndTempiKeepTheStatesFinite)
{
    EXPECT_EQ (call ("clipLauncher.setLoopBars", { { "deckId", "loop-a" }, { "bars", 0 } }),
               json ({ { "bars", 0 }, { "deckId", "loop-a" }, { "success", true } }));
    EXPECT_EQ (state ("loop-a")["loopBars"], 1);
    EXPECT_EQ (call ("clipLauncher.setLoopBars", { { "deckId", "loop-a" }, { "bars", -5 } })["bars"], -5);
    EXPECT_EQ (state ("loop-a")["loopBars"], 1);
    // Loop lengths have no upper limit. "loop-b" keeps this value for the rest of the test, so the
    // tempo loop below also runs against the longest loop possible.
    EXPECT_EQ (call ("clipLauncher.setLoopBars", { { "deckId", "loop-b" }, { "bars", std::numeric_limits<int>::max() } })["bars"],
               std::numeric_limits<int>::max());
    EXPECT_EQ (state ("loop-b")["loopBars"], std::numeric_limits<int>::max());

    // The highest channels match no output; the deck's tracks go to the default.
    const int highest = std::numeric_limits<int>::max();
    EXPECT_EQ (call ("clipLauncher.setOutputChannelPair", { { "deckId", "loop-a" }, { "leftChannel", highest }, { "rightChannel", highest } }),
               json ({ { "deckId", "loop-a" }, { "leftChannel", highest }, { "rightChannel", highest }, { "success", true } }));
    // Routes the decks again with the highest channels in place, so the channel arithmetic is run
    // on them once more.
    EXPECT_EQ (call ("clipLauncher.reapplyRouting"), json ({ { "success", true } }));

    // Values that would spoil a division by the tempo or give times without end: almost zero,
    // enormous, negative and zero. All of them have to end between 20 and 300.
    for (const double bpm : { 1e-300, 1e300, -1.0, 0.0 })
    {
        const auto reply = call ("clipLauncher.setBPM", { { "bpm", bpm } });
        const double reached = reply["bpm"].get<double>();
        EXPECT_GE (reached, 20.0) << bpm;
        EXPECT_LE (reached, 300.0) << bpm;
        const auto states = call ("clipLauncher.getAllStates");
        // Checks each deck at every tempo. At 20 BPM the loop of "loop-b" has 2147483647 * 4 beats
        // of 3 seconds each, about 2.6e10 seconds: finite as a double, but its beats no longer fit
        // an int.
        for (const auto& [id, s] : states.items())
            expectSaneState (s);
    }
}
} // namespace
