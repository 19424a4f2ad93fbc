// Black-box tests of the audio device methods: the real server on a free
// port with the virtual device, whose outputs are "out:1-2" and "out:3-4".

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// The two pairs as the server names them. Replies and log lines are compared with these strings in
// full, so another spelling of a device or channel name fails the tests on both sides.
const std::string cueName = "Output 1 (CUE L) + Output 2 (CUE R)";
const std::string mainName = "Output 3 (MAIN L) + Output 4 (MAIN R)";

// Googletest builds a new fixture for each test, so each test has a server process of its own and
// no routing carries over from one to the next. The tests go through the helpers of MethodCalls,
// which reach the server by the request() override here, and then look at the reply, the server's
// log, or both. When the server is not ready, the fatal assertion in SetUp() keeps the test body
// from running.
struct AudioDeviceServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;

    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    json request (const std::string& method, const json& params) override
    {
        return server.client().call (method, params);
    }

    // Adds the prefix before the first line and the newline after the last one. A text of several
    // lines therefore has to carry the inner newlines and prefixes itself, and it matches only
    // when those lines follow each other directly. The closing newline stops a match on the mere
    // beginning of a longer line, such as "channels 1-2" in "channels 1-24".
    bool logged (const std::string& line) { return server.waitForStdout ("[IPCServer] " + line + "\n"); }
};

TEST_F (AudioDeviceServer, ListsTheOutputsInIndexOrderWithTheDefaultFirst)
{
    // Comparing json objects ignores the order of their keys, but the order of the array counts,
    // so the check below also fixes which output has index 0.
    const json cue = { { "id", "out:1-2" }, { "isDefault", true }, { "isEnabled", true }, { "name", cueName } };
    const json main = { { "id", "out:3-4" }, { "isDefault", false }, { "isEnabled", true }, { "name", mainName } };
    EXPECT_EQ (call ("audio.listDevices"), json ({ { "devices", { cue, main } } }));
    EXPECT_TRUE (logged ("audio.listDevices: Found 2 wave output devices\n"
                         "[IPCServer]   Device 0: " + cueName + " (default=1, enabled=1)\n"
                         "[IPCServer]   Device 1: " + mainName + " (default=0, enabled=1)"));

    EXPECT_EQ (call ("audio.getCurrentDevice"), cue);
}

TEST_F (AudioDeviceServer, SetOutputDeviceReportsFailuresInsideTheResult)
{
    // Both failures are normal results with "success" false, which is why they are fetched with
    // call(). Only a deviceId of the wrong type becomes an error reply, read with
    // internalErrorOf().
    const json missing = { { "error", "Missing deviceId parameter" }, { "success", false } };
    const json notFound = { { "error", "Device not found" }, { "success", false } };
    EXPECT_EQ (call ("audio.setOutputDevice"), missing);
    EXPECT_EQ (call ("audio.setOutputDevice", json::array()), missing);
    EXPECT_EQ (call ("audio.setOutputDevice", { { "device", "out:3-4" } }), missing);
    // An empty id is present, so it gets as far as the lookup and is "not found" instead of
    // "missing".
    EXPECT_EQ (call ("audio.setOutputDevice", { { "deviceId", "" } }), notFound);
    // "out:3" is the beginning of a real id; ids have to match as a whole.
    EXPECT_EQ (call ("audio.setOutputDevice", { { "deviceId", "out:3" } }), notFound);
    EXPECT_TRUE (server.waitForStderr ("[IPCServer] audio.setOutputDevice: Device not found: out:3\n"));

    // A null deviceId counts as a value of the wrong type, not as an absent one.
    EXPECT_NE (internalErrorOf ("audio.setOutputDevice", { { "deviceId", nullptr } }).find ("type must be string"), std::string::npos);
    EXPECT_NE (internalErrorOf ("audio.setOutputDevice", { { "deviceId", 3 } }).find ("type must be string"), std::string::npos);

    EXPECT_EQ (call ("audio.setOutputDevice", { { "deviceId", "out:3-4" } }),
               json ({ { "device", { { "id", "out:3-4" }, { "name", mainName } } }, { "success", true } }));
    EXPECT_TRUE (logged ("audio.setOutputDevice: Switching to device: " + mainName + "\n"
                         "[IPCServer] audio.setOutputDevice: Re-assigned track outputs"));
}

// The decks keep their own output device; only their tracks move.
TEST_F (AudioDeviceServer, SetOutputDeviceLeavesTheDecksOwnDevices)
{
    // Gives each deck a scene with a track in it, so that the device change further down has deck
    // tracks to move.
    for (const std::string deck : { "loop-a", "loop-b" })
    {
        const auto scene = call ("scene.create", { { "name", "Scene on " + deck }, { "deckId", deck } });
        call ("track.create", { { "name", "Track on " + deck }, { "sceneId", scene } });
    }
    call ("audio.applyRoutingConfig", { { "mode", "performance" } });
    // Asks the server anew on each call, so the maps taken before and after the change are
    // independent of each other.
    const auto devicesOfDecks = [this] {
        std::map<std::string, std::string> devices;
        const auto list = call ("deck.list");
        for (const auto& deck : list["decks"])
            devices[deck["id"]] = deck["outputDeviceId"];
        return devices;
    };
    const auto before = devicesOfDecks();
    EXPECT_EQ (before, (std::map<std::string, std::string> { { "loop-a", "out:1-2" }, { "loop-b", "out:3-4" } }));

    // The new device differs from the one "loop-a" is on, so a deck that followed its tracks would
    // change the map.
    EXPECT_EQ (call ("audio.setOutputDevice", { { "deviceId", "out:3-4" } })["success"], true);
    EXPECT_EQ (devicesOfDecks(), before);
}

TEST_F (AudioDeviceServer, CapabilitiesListEveryStereoPairWhateverIdIsAsked)
{
    const json pairs = {
        { { "deviceId", "out:1-2" }, { "deviceName", cueName }, { "left", 1 }, { "right", 2 } },
        { { "deviceId", "out:3-4" }, { "deviceName", mainName }, { "left", 3 }, { "right", 4 } },
    };
    // The id is echoed but selects nothing: "anything" gets the same two pairs, and 2 pairs of 2
    // channels make the channelCount of 4.
    for (const std::string id : { "out:1-2", "anything" })
        EXPECT_EQ (call ("audio.getDeviceCapabilities", { { "deviceId", id } }),
                   json ({ { "availablePairs", pairs },
                           { "channelCount", 4 },
                           { "deviceId", id },
                           { "name", "Dummy Audio Device" },
                           { "supportsAudienceMode", true } }));
    EXPECT_TRUE (logged ("audio.getDeviceCapabilities: Found 2 wave output devices\n"
                         "[IPCServer]   Stereo pair: " + cueName + " (channels 1-2)\n"
                         "[IPCServer]   Stereo pair: " + mainName + " (channels 3-4)\n"
                         "[IPCServer] audio.getDeviceCapabilities: 4 total channels, 2 stereo pairs, audience mode: yes"));

    // An absent and an empty id get the same message, while a number fails earlier, when it is
    // read as text.
    EXPECT_EQ (internalErrorOf ("audio.getDeviceCapabilities", json::object()), "deviceId is required");
    EXPECT_EQ (internalErrorOf ("audio.getDeviceCapabilities", { { "deviceId", "" } }), "deviceId is required");
    EXPECT_NE (internalErrorOf ("audio.getDeviceCapabilities", { { "deviceId", 1 } }).find ("type must be string"),
               std::string::npos);
}

TEST_F (AudioDeviceServer, RoutingConfigLogsWhatTheRequestCarries)
{
    // Without parameters the mode is "solo". The first log line shows the request as it came, with
    // 0 for each channel that was not given; the second shows the pair in use, where 0-0 has
    // become 1-2.
    EXPECT_EQ (call ("audio.applyRoutingConfig"), json ({ { "success", true } }));
    EXPECT_TRUE (logged ("audio.applyRoutingConfig: mode=solo, deviceId=, cue=0-0, master=0-0, solo=0-0\n"
                         "[IPCServer] Solo mode: routing all to channels 1-2"));
    EXPECT_TRUE (logged ("Solo mode: set all deck channel pairs to 1-2"));
    EXPECT_TRUE (logged ("Solo mode: preview channels set to 1-2"));

    // The master pair names only its left channel: the request is logged as 3-0 and routed as 3-4.
    // The role of "other" is a number and still raises no error, because that id belongs to no
    // deck.
    const json performance = { { "mode", "performance" },
                               { "outputDeviceId", "out:3-4" },
                               { "masterOutputPair", { { "left", 3 } } },
                               { "deckAssignments", { { "loop-a", "main" }, { "loop-b", "cue" }, { "other", 5 } } } };
    EXPECT_EQ (call ("audio.applyRoutingConfig", performance), json ({ { "success", true } }));
    EXPECT_TRUE (logged ("audio.applyRoutingConfig: mode=performance, deviceId=out:3-4, cue=0-0, master=3-0, solo=0-0\n"
                         "[IPCServer] performance mode: cue=1-2, master=3-4\n"
                         "[IPCServer] Deck loop-a -> main (channels 3-4)"));
    EXPECT_TRUE (logged ("Deck loop-b -> cue (channels 1-2)"));
    EXPECT_TRUE (logged ("performance mode: preview channels set to cue 1-2"));
}

// Every failure comes before anything changes, except a non-text role,
// which fails after "loop-a" has been set.
TEST_F (AudioDeviceServer, RoutingConfigRefusesWrongTypesBeforeRouting)
{
    struct Case
    {
        json params;
        std::string message;   // a part of the reader's text
    };
    // The number 2147483648.0 is one above the highest int, so it must be refused by the range
    // check instead of being converted. The last case passes an array in place of the whole
    // parameter object.
    const std::vector<Case> cases = {
        { { { "cueOutputPair", { 1, 2 } } }, "cannot use value() with array" },
        { { { "soloOutputPair", nullptr } }, "cannot use value() with null" },
        { { { "masterOutputPair", { { "left", "3" } } } }, "type must be number" },
        { { { "soloOutputPair", { { "right", 2147483648.0 } } } }, "must be a number from" },
        { { { "mode", 1 } }, "type must be string" },
        { { { "outputDeviceId", false } }, "type must be string" },
        { json::array(), "cannot use value() with array" },
    };
    for (const auto& c : cases)
    {
        const auto message = internalErrorOf ("audio.applyRoutingConfig", c.params);
        EXPECT_NE (message.find (c.message), std::string::npos) << c.params.dump() << ": " << message;
    }
    // Most of the cases carry no mode and would run as solo, so the absence of this line shows
    // that they failed before any routing began.
    EXPECT_EQ (server.stdoutText().find ("[IPCServer] Solo mode"), std::string::npos);

    // "loop-a" is not named and takes its default role, cue. The number is met only when the turn
    // comes to "loop-b", whose own line is therefore never logged.
    const auto message = internalErrorOf ("audio.applyRoutingConfig",
                                  { { "mode", "performance" }, { "deckAssignments", { { "loop-b", 2 } } } });
    EXPECT_NE (message.find ("type must be string"), std::string::npos) << message;
    EXPECT_TRUE (logged ("Deck loop-a -> cue (channels 1-2)"));
    EXPECT_EQ (server.stdoutText().find ("[IPCServer] Deck loop-b"), std::string::npos);
}

// Channel numbers at the ends of the int range: the players' 0-based
// channels are computed without overflow, and such pairs simply match no
// output.
TEST_F (AudioDeviceServer, ExtremeChannelNumbersAreAnsweredWithoutOverflow)
{
    // A 0-based channel is the 1-based one less 1, which the lowest int cannot give without
    // overflow. The second pair puts both ends of the range together, so a difference between its
    // channels would overflow too.
    const int lowest = std::numeric_limits<int>::min();
    const int highest = std::numeric_limits<int>::max();
    for (const json& pair : { json { { "left", lowest }, { "right", 2 } }, json { { "left", highest }, { "right", lowest } } })
    {
        EXPECT_EQ (call ("audio.applyRoutingConfig", { { "soloOutputPair", pair } }), json ({ { "success", true } }));
        EXPECT_EQ (call ("audio.applyRoutingConfig", { { "mode", "performance" }, { "cueOutputPair", pair }, { "masterOutputPair", pair } }),
                   json ({ { "success", true } }));
    }
    EXPECT_TRUE (logged ("Solo mode: routing all to channels -2147483648-2"));
    // One more answer shows that the process has survived all the requests above.
    EXPECT_EQ (call ("ping"), "pong");
}
} // namespace
