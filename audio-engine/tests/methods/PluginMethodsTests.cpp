// Black-box tests of the plug-in methods and "audio.testTone": the real
// server on a free port with the virtual device, the project's test VST3
// plug-ins copied into the server's private HOME.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// The track every start-up Edit has.
const std::string firstTrack = "1001";

// A server whose HOME holds ~/.vst3 with the test plug-ins in it.
struct PluginServer : public ::testing::Test, public MethodCalls
{
    // Declared before the server, so it is destroyed after it: the folder still exists while the
    // server that uses it as HOME is being shut down.
    TemporaryFolder home { "nuv-plugin-home" };
    // Held by pointer because the process may start only after SetUp has filled its HOME. A plain
    // member would be running before the plug-ins were there.
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        const auto vst3 = home.path() / ".vst3";
        std::filesystem::create_directories (vst3);
        // The recursive option takes a bundle folder along with its subfolders; without it only
        // the files at its top level would be copied.
        for (const std::filesystem::path bundle : { NUV_TEST_GAIN_PLUGIN, NUV_TEST_SINE_PLUGIN })
            std::filesystem::copy (bundle, vst3 / bundle.filename(), std::filesystem::copy_options::recursive);

        ServerProcess::Options options;
        // Ties the server to the folder prepared above, so that its scan finds the two test
        // plug-ins in .vst3.
        options.home = home.string();
        server = std::make_unique<ServerProcess> (options);
        ASSERT_TRUE (server->isReady()) << server->stderrText();
    }

    json request (const std::string& method, const json& params) override
    {
        return server->client().call (method, params, 20000ms);
    }

    std::string scanFor (const std::string& name)
    {
        for (const auto& descriptor : call ("plugin.scan"))
            if (descriptor["name"] == name)
                return descriptor["pluginId"];
        ADD_FAILURE() << name << " not found by the scan";
        return {};
    }
};

//==============================================================================
TEST_F (PluginServer, RequiredParametersAndFailuresAnswerTheirErrors)
{
    struct Case
    {
        std::string method;
        json params;
        std::string message;   // a part of the message for the reader's type errors
    };
    const json at = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    // Works on a copy, so the shared track and index stay as they are from row to row. update adds
    // the extra keys and would replace ones of the same name.
    auto with = [&at] (json extra) {
        auto params = at;
        params.update (extra);
        return params;
    };
    // Negative indexes are treated as missing ones, so -1 and -2 give the "is required" messages.
    // plugin.load reports an unknown track and an unknown plug-in with the same text, naming only
    // the plug-in.
    const std::vector<Case> cases = {
        { "plugin.load", json::object(), "trackId is required" },
        { "plugin.load", { { "trackId", firstTrack } }, "pluginId is required" },
        { "plugin.load", { { "trackId", "999999" }, { "pluginId", "nothing" } }, "Failed to load plugin: nothing" },
        { "plugin.load", { { "trackId", firstTrack }, { "pluginId", "nothing" } }, "Failed to load plugin: nothing" },
        { "plugin.remove", { { "trackId", firstTrack } }, "pluginIndex is required" },
        { "plugin.remove", { { "trackId", firstTrack }, { "pluginIndex", -1 } }, "pluginIndex is required" },
        { "plugin.remove", { { "pluginIndex", 0 } }, "trackId is required" },
        { "plugin.list", { { "trackId", "" } }, "trackId is required" },
        { "plugin.setRawState", at, "state is required" },
        { "plugin.getProgramName", at, "programIndex is required" },
        { "plugin.setCurrentProgram", with ({ { "programIndex", -2 } }), "programIndex is required" },
        { "plugin.loadFxpPreset", at, "base64Data is required" },
        { "plugin.loadToneGenerator", json::object(), "trackId is required" },
        { "plugin.loadToneGenerator", { { "trackId", "999999" } }, "Failed to load ToneGenerator plugin" },
        { "plugin.loadBuiltIn", { { "trackId", firstTrack } }, "builtInName is required" },
        { "plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", "noSuchThing" } },
          "Failed to load built-in plugin: noSuchThing" },
        { "plugin.setParameter", at, "paramIndex is required" },
        { "plugin.setParameter", with ({ { "paramIndex", 999 } }), "Failed to set parameter" },
        { "plugin.getParameter", at, "paramIndex is required" },
        // Every parameter is read before any check: a wrong type wins over a
        // missing trackId, and an index beyond the int range is a wrong type.
        { "plugin.getState", { { "pluginIndex", "0" } }, "type must be number" },
        { "plugin.remove", { { "trackId", firstTrack }, { "pluginIndex", 4294967296.0 } }, "" },
        { "plugin.setParameter", with ({ { "paramIndex", 0 }, { "value", "loud" } }), "type must be number" },
        { "plugin.setEnabled", with ({ { "enabled", 1 } }), "type must be boolean" },
    };

    // Taken before the refused calls and compared after them, so a call that reported an error but
    // still changed the track would be noticed.
    const auto before = call ("plugin.list", { { "trackId", firstTrack } });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.method + " " + c.params.dump());
        const auto message = internalErrorOf (c.method, c.params);
        // An empty expected text is found in any string, so the row with 4294967296.0 asks nothing
        // of the wording. That number is 2 to the power of 32; cut down to 32 bits it would become
        // 0, a valid index, which is why it must be refused and not converted.
        EXPECT_NE (message.find (c.message), std::string::npos) << message;
        // The server's own messages have to match in full. The type errors come from the JSON
        // library, which puts its own text around the part looked for.
        if (! c.message.empty() && c.message.find ("type must") == std::string::npos)
        {
            EXPECT_EQ (message, c.message);
        }
    }
    EXPECT_EQ (call ("plugin.list", { { "trackId", firstTrack } }), before);
}

// These requests are complete and correctly typed, so the failure is part of the result. Its shape
// differs by method: an empty list, an empty string, -1, success false or an error field.
TEST_F (PluginServer, ManagerFailuresStayInTheResult)
{
    struct Case
    {
        std::string method;
        json params, result;
    };
    const json levelMeter = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    // The start-up track holds two plug-ins, so index 7 is well past the end and stands for a
    // plug-in that does not exist.
    const json past = { { "trackId", firstTrack }, { "pluginIndex", 7 } };
    // setState without a state answers success false, whereas setRawState without one is an error
    // in the test above. The two getParameter rows tell a bad parameter index from a bad plug-in
    // index. hideEditor succeeds even with no plug-in at that index.
    const std::vector<Case> cases = {
        { "plugin.list", { { "trackId", "999999" } }, json::array() },
        { "plugin.remove", past, { { "success", false } } },
        { "plugin.setEnabled", past, { { "success", false } } },
        { "plugin.getState", past, "" },
        { "plugin.setState", levelMeter, { { "success", false } } },
        { "plugin.getRawState", past, { { "state", "" } } },
        { "plugin.getNumPrograms", levelMeter, { { "numPrograms", -1 } } },
        { "plugin.getCurrentProgram", past, { { "currentProgram", -1 } } },
        { "plugin.listParameters", past, json::array() },
        { "plugin.getParameter", { { "trackId", firstTrack }, { "pluginIndex", 1 }, { "paramIndex", 99 } },
          { { "error", "Parameter index out of range" } } },
        { "plugin.getParameter", { { "trackId", firstTrack }, { "pluginIndex", 7 }, { "paramIndex", 0 } },
          { { "error", "Plugin not found" } } },
        { "plugin.hasEditor", levelMeter, { { "hasEditor", false } } },
        { "plugin.hideEditor", past, { { "success", true } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (call (c.method, c.params), c.result) << c.method << " " << c.params.dump();
}

TEST_F (PluginServer, BuiltInsAndTheToneGeneratorLoadAndList)
{
    // Only the track is given, so the reply also shows the defaults in use, 440 Hz and a level of
    // 0.5.
    EXPECT_EQ (call ("plugin.loadToneGenerator", { { "trackId", firstTrack } }),
               json ({ { "frequency", 440.0 }, { "level", 0.5 }, { "success", true }, { "trackId", firstTrack } }));
    EXPECT_EQ (call ("plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", "reverb" }, { "index", 1 } }),
               json ({ { "builtInName", "reverb" }, { "index", 1 }, { "success", true }, { "trackId", firstTrack } }));

    const auto list = call ("plugin.list", { { "trackId", firstTrack } });
    // Two plug-ins from the start-up track plus the tone generator and the reverb. Volume and pan
    // stays last, so new plug-ins go in ahead of it.
    ASSERT_EQ (list.size(), 4u) << list.dump();
    EXPECT_EQ (list[1]["name"], "Reverb");
    EXPECT_EQ (list[1]["type"], "internal");
    EXPECT_EQ (list[1]["index"], 1);
    EXPECT_EQ (list[3]["name"], "Volume & Pan Plugin");

    const json reverb = { { "trackId", firstTrack }, { "pluginIndex", 1 } };
    EXPECT_EQ (call ("plugin.listParameters", reverb).size(), 6u);
    // Copied from reverb, which has to keep just the track and index for the state and remove
    // calls further down.
    auto setWet = reverb;
    setWet.update ({ { "paramIndex", 2 }, { "value", 0.25 } });
    EXPECT_EQ (call ("plugin.setParameter", setWet), json ({ { "success", true } }));
    auto getWet = reverb;
    getWet["paramIndex"] = 2;
    // 0.25 is exact in binary, so it comes back unchanged even if it passes through a float on the
    // way; a value such as 0.2 might not.
    EXPECT_DOUBLE_EQ (call ("plugin.getParameter", getWet)["currentValue"].get<double>(), 0.25);

    // This method answers with the bare string and not an object, and plugin.setState takes that
    // string back as its state parameter.
    const auto state = call ("plugin.getState", reverb);
    ASSERT_TRUE (state.is_string());
    EXPECT_FALSE (state.get<std::string>().empty());

    EXPECT_EQ (call ("plugin.setEnabled", { { "trackId", firstTrack }, { "pluginIndex", 1 }, { "enabled", false } }),
               json ({ { "success", true } }));
    // Switching a plug-in off keeps it in the list at the same index; only remove shortens the
    // list.
    EXPECT_EQ (call ("plugin.list", { { "trackId", firstTrack } })[1]["enabled"], false);
    EXPECT_EQ (call ("plugin.remove", reverb), json ({ { "success", true } }));
    EXPECT_EQ (call ("plugin.list", { { "trackId", firstTrack } }).size(), 3u);
}

TEST_F (PluginServer, HostedGainPluginThroughTheMethods)
{
    // Kept in a local variable because gain below is an iterator into it.
    const auto scan = call ("plugin.scan");
    const auto gain = std::find_if (scan.begin(), scan.end(), [] (const json& d) { return d["name"] == "Engine Test Gain"; });
    // Must be a fatal check: the lines below dereference the iterator, which is not allowed at the
    // end of the list.
    ASSERT_NE (gain, scan.end()) << scan.dump();
    // Pins the number of descriptor fields, so a new field in the scan result has to be counted
    // here too.
    EXPECT_EQ (gain->size(), 8u);
    EXPECT_EQ ((*gain)["type"], "vst3");
    EXPECT_EQ ((*gain)["manufacturer"], "NUV Tests");
    EXPECT_EQ ((*gain)["isSynth"], false);
    EXPECT_EQ ((*gain)["numInputs"], 2);

    // The reply is the position the plug-in was given. No index was sent, and it lands at the
    // front, which the calls below rely on by using pluginIndex 0.
    EXPECT_EQ (call ("plugin.load", { { "trackId", firstTrack }, { "pluginId", (*gain)["pluginId"] } }), 0);
    const auto list = call ("plugin.list", { { "trackId", firstTrack } });
    EXPECT_EQ (list[0]["type"], "vst3");
    EXPECT_EQ (list[0]["name"], "Engine Test Gain");
    EXPECT_EQ (list[0]["hasState"], true);

    const json at = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    auto with = [&at] (json extra) {
        auto params = at;
        params.update (extra);
        return params;
    };
    // 0.75 is a position on the parameter's 0 to 1 scale; the plug-in itself stores the same
    // setting as gain="-6.0", the text searched for below.
    EXPECT_EQ (call ("plugin.setParameter", with ({ { "paramIndex", 0 }, { "value", 0.75 } })), json ({ { "success", true } }));
    const auto parameter = call ("plugin.getParameter", with ({ { "paramIndex", 0 } }));
    EXPECT_EQ (parameter["name"], "Gain");
    EXPECT_DOUBLE_EQ (parameter["currentValue"].get<double>(), 0.75);

    // State taken at -6 dB comes back after the gain moved. A hosted
    // parameter reaches the plug-in's processor a moment after the host
    // takes it, so the state is taken once the processor holds it.
    const auto processorHoldsGain = [&] (const std::string& decibels) {
        // The debug text shows the state as hex digits, so the search text is converted too:
        // "gain=" becomes 6761696e3d. The characters are taken as unsigned so that the shift by 4
        // gives an index from 0 to 15.
        std::string hex;
        for (const unsigned char c : "gain=\"" + decibels + "\"")
        {
            static const char* digits = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        // Polls up to 500 times with 10 ms between tries, about five seconds plus the time of the
        // calls, and then gives up with false.
        for (int attempt = 0; attempt < 500; ++attempt)
        {
            if (call ("plugin.debugState", at)["debug"].get<std::string>().find (hex) != std::string::npos)
                return true;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return false;
    };
    ASSERT_TRUE (processorHoldsGain ("-6.0"));
    const auto state = call ("plugin.getState", at);
    // Moves the gain away from 0.75, so that finding 0.75 again later is the work of setState and
    // not a leftover.
    call ("plugin.setParameter", with ({ { "paramIndex", 0 }, { "value", 0.2 } }));
    EXPECT_EQ (call ("plugin.setState", with ({ { "state", state } })), json ({ { "success", true } }));
    EXPECT_TRUE (processorHoldsGain ("-6.0"));
    // The line before looks at the processor's side; this one checks that the host's own value of
    // the parameter followed the restored state as well.
    EXPECT_DOUBLE_EQ (call ("plugin.getParameter", with ({ { "paramIndex", 0 } }))["currentValue"].get<double>(), 0.75);

    // Programs come after the state round trip, so that a program change
    // still on its way to the processor cannot land inside it.
    EXPECT_EQ (call ("plugin.getNumPrograms", at), json ({ { "numPrograms", 3 } }));
    EXPECT_EQ (call ("plugin.getProgramName", with ({ { "programIndex", 2 } })), json ({ { "name", "Minus 12" } }));
    EXPECT_EQ (call ("plugin.setCurrentProgram", with ({ { "programIndex", 2 } })), json ({ { "success", true } }));
    EXPECT_EQ (call ("plugin.getCurrentProgram", at), json ({ { "currentProgram", 2 } }));
    // Programs count from 0, so with three of them 2 is the last and 3 is past the end. That is
    // answered inside the result, while a negative index is an error of the call.
    EXPECT_EQ (call ("plugin.setCurrentProgram", with ({ { "programIndex", 3 } })), json ({ { "success", false } }));

    const auto raw = call ("plugin.getRawState", at)["state"].get<std::string>();
    EXPECT_FALSE (raw.empty());
    // Gives the plug-in back exactly the text it has just returned, which must be accepted.
    EXPECT_EQ (call ("plugin.setRawState", with ({ { "state", raw } })), json ({ { "success", true } }));
    const auto debug = call ("plugin.debugState", at)["debug"].get<std::string>();
    EXPECT_NE (debug.find ("IComponent length: "), std::string::npos) << debug;
    EXPECT_NE (debug.find ("Decoded to: "), std::string::npos) << debug;

    // Data that is present but is no preset gives success false; leaving base64Data out altogether
    // is an error of the call.
    EXPECT_EQ (call ("plugin.loadFxpPreset", with ({ { "base64Data", "AAAA" } })), json ({ { "success", false } }));

    // The server has no display: an editor cannot open, and the next request
    // is still answered.
    EXPECT_EQ (call ("plugin.hasEditor", at), json ({ { "hasEditor", true } }));
    EXPECT_EQ (call ("plugin.showEditor", at), json ({ { "success", false } }));
    EXPECT_TRUE (server->waitForStderr ("[PluginManager] showEditor: No display available"));
    // Shows that the refused editor left the server able to answer.
    EXPECT_EQ (call ("ping"), "pong");
}

TEST_F (PluginServer, TestToneUsesTheFirstTrackAndStartsPlayback)
{
    // Called with no parameters at all: the track, frequency and level in the reply are the ones
    // the server picked.
    EXPECT_EQ (call ("audio.testTone"), json ({ { "frequency", 440.0 },
                                                { "level", 0.5 },
                                                { "message", "ToneGenerator loaded and playing" },
                                                { "success", true },
                                                { "trackId", firstTrack } }));
    EXPECT_TRUE (server->waitForStdout ("[IPCServer] audio.testTone: freq=440Hz, level=0.5\n"));
    EXPECT_TRUE (server->waitForStdout ("[IPCServer] Using existing track: " + firstTrack + "\n"));
    EXPECT_EQ (call ("transport.isPlaying"), true);
    // No draining is needed first: this server has served only this test, so an event in the list
    // could only come from the calls above.
    EXPECT_TRUE (server->client().events().empty()) << "no event from audio.testTone";

    // Each call adds another tone generator.
    EXPECT_EQ (call ("audio.testTone", { { "frequency", 220 } })["frequency"], 220.0);
    const auto list = call ("plugin.list", { { "trackId", firstTrack } });
    // One generator from each of the two calls. The second call does not reuse or replace the
    // first one's.
    EXPECT_EQ (std::count_if (list.begin(), list.end(), [] (const json& p) { return p["name"] == "Tone Generator"; }), 2)
        << list.dump();
    EXPECT_NE (errorOf ("audio.testTone", { { "level", "loud" } }).find ("type must be number"),
               std::string::npos);
}
// With no track at all the test tone makes its own, in no scene.
TEST_F (PluginServer, TestToneCreatesItsTrackWhenThereIsNone)
{
    call ("track.deleteAll");
    // The case depends on this: with a track left over, the tone would go there and none would be
    // created.
    ASSERT_EQ (call ("track.list"), json::array());
    const auto reply = call ("audio.testTone", { { "level", 0.25 } });
    // Reads the id with an empty default, so a reply without one fails at the check below with the
    // reply printed, instead of throwing.
    const auto trackId = reply.value ("trackId", "");
    ASSERT_FALSE (trackId.empty()) << reply.dump();
    EXPECT_EQ (reply["level"], 0.25);
    EXPECT_TRUE (server->waitForStdout ("[IPCServer] Created test track: " + trackId + "\n"));

    const auto tracks = call ("track.list");
    // Exactly one track, so the call made the one it needed and no more, and the id it returned is
    // usable in plugin.list below.
    ASSERT_EQ (tracks.size(), 1u) << tracks.dump();
    EXPECT_EQ (tracks[0]["name"], "Test Tone Track");
    EXPECT_EQ (tracks[0]["parentId"], "");
    EXPECT_EQ (call ("plugin.list", { { "trackId", trackId } })[0]["name"], "Tone Generator");
    EXPECT_EQ (call ("transport.isPlaying"), true);
}
} // namespace
