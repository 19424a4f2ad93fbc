// Black-box tests of the transport methods and of start-up steps that
// prepare the Edit: the real server on a free port with the virtual device.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Builds the request as text, so a test picks the id and can send parameters of any shape. The
// params string goes in unchanged and must be JSON itself: id 7 with "ping" gives
// {"jsonrpc":"2.0","id":7,"method":"ping","params":{}}.
std::string requestLine (int id, const std::string& method, const std::string& params = "{}")
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// The expected line is compared character by character. Keys stand in alphabetical order, as
// nlohmann::json writes its objects by default. The result is JSON text, so a string needs its own
// quotes, as in R"("pong")".
std::string reply (int id, const std::string& result)
{
    return R"({"id":)" + std::to_string (id) + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

// An event is a JSON-RPC notification and so has no id. Its params must also list their keys
// alphabetically.
std::string stateEvent (const std::string& params)
{
    return R"({"jsonrpc":"2.0","method":"event.transportStateChanged","params":)" + params + "}";
}

// Each test starts its own server, so tempo, loop and position begin at their start-up values.
struct TransportServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;

    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    json request (const std::string& method, const json& params) override
    {
        return server.client().call (method, params);
    }

    // In seconds. A non-numeric answer makes get throw, which GoogleTest reports as a failure.
    double position() { return call ("transport.getPosition").get<double>(); }
};

//==============================================================================
TEST_F (TransportServer, SettersRaiseTheirEventBeforeTheReplyAndTheGettersFollow)
{
    // Params, event and results are JSON text. An empty event means that none may come; an empty
    // getter means that nothing is read back.
    struct Case
    {
        std::string method, params, event, result;
        std::string getter, getterResult;
    };
    // The rows run in order against one server. A tempo of 10 leaves 20 behind, and the following
    // row without parameters shows the default by going back to 120. A loop whose start (6) lies
    // after its end (2.5) is accepted and echoed unswapped.
    const std::vector<Case> cases = {
        { "ping", "{}", "", R"("pong")", "", "" },
        // The event echoes the request; the engine keeps 20 to 300.
        { "transport.setBPM", R"({"bpm":1000})", R"({"property":"bpm","value":1000.0})", R"({"success":true})",
          "transport.getBPM", "300.0" },
        { "transport.setBPM", R"({"bpm":10})", R"({"property":"bpm","value":10.0})", R"({"success":true})",
          "transport.getBPM", "20.0" },
        { "transport.setBPM", "{}", R"({"property":"bpm","value":120.0})", R"({"success":true})", "transport.getBPM", "120.0" },
        { "transport.setLoopRange", "{}", R"({"endSeconds":8.0,"property":"loopRange","startSeconds":0.0})",
          R"({"success":true})", "", "" },
        { "transport.setLoopRange", R"({"startSeconds":6,"endSeconds":2.5})",
          R"({"endSeconds":2.5,"property":"loopRange","startSeconds":6.0})", R"({"success":true})", "", "" },
        { "transport.setLooping", R"({"looping":false})", R"({"property":"looping","value":false})", R"({"success":true})",
          "transport.isLooping", "false" },
        { "transport.setLooping", "{}", R"({"property":"looping","value":true})", R"({"success":true})",
          "transport.isLooping", "true" },
        { "transport.setPosition", R"({"seconds":3.5})", R"({"property":"position","value":3.5})", R"({"success":true})",
          "transport.getPosition", "3.5" },
        { "transport.setPosition", "{}", R"({"property":"position","value":0.0})", R"({"success":true})",
          "transport.getPosition", "0.0" },
        { "transport.prepare", "{}", R"({"property":"graphReady","value":true})", R"({"graphReady":true,"success":true})",
          "transport.isGraphReady", R"({"graphReady":true})" },
        { "transport.isPlaying", "{}", "", "false", "", "" },
    };

    auto& client = server.client();
    // Raised before each use, so the first request has id 101. Getter requests take a number too,
    // which ties every reply to its own request.
    int id = 100;
    for (const auto& c : cases)
    {
        // Sends and reads single lines, because the order in which event and reply arrive is what
        // is being tested.
        ASSERT_TRUE (client.sendLine (requestLine (++id, c.method, c.params)));
        if (! c.event.empty())
        {
            // The first line must be the event. A reply sent ahead of it would be read here and
            // fail.
            EXPECT_EQ (client.readLine(), stateEvent (c.event)) << c.method << " " << c.params;
        }
        // Where no event is expected, this is the first line read, so an unexpected one fails
        // here.
        EXPECT_EQ (client.readLine(), reply (id, c.result)) << c.method << " " << c.params;

        if (! c.getter.empty())
        {
            ASSERT_TRUE (client.sendLine (requestLine (++id, c.getter)));
            EXPECT_EQ (client.readLine(), reply (id, c.getterResult)) << c.method << " " << c.params;
        }
    }
}

// Start-up's log lines are checked, in order, with the rest of start-up in
// the server's black-box tests.
TEST_F (TransportServer, StartUpPreparedALoopingEditWithAGraph)
{
    // Compared as text, so an added, missing or renamed field fails, as does 120 written without
    // its decimal.
    const auto state = call ("transport.getState");
    EXPECT_EQ (state.dump(), R"({"bpm":120.0,"isPaused":false,"isPlaying":false,"isRecording":false,"looping":true,)"
                             R"("position":0.0,"timeSignatureDenominator":4,"timeSignatureNumerator":4})");
    EXPECT_EQ (call ("transport.isGraphReady"), (json { { "graphReady", true } }));
}

TEST_F (TransportServer, PlayingAdvancesThePositionAndStopPausesThere)
{
    auto& client = server.client();
    // Taken before play is requested, so the time measured from here is never shorter than the
    // time played.
    const auto started = std::chrono::steady_clock::now();

    ASSERT_TRUE (client.sendLine (requestLine (1, "transport.play")));
    const auto event = client.readJson();
    ASSERT_TRUE (event.has_value());
    EXPECT_EQ ((*event)["method"], "event.transportStateChanged");
    EXPECT_EQ ((*event)["params"]["property"], "playing");
    EXPECT_EQ ((*event)["params"]["value"], true);
    // Just the type is checked, as the value depends on timing.
    EXPECT_TRUE ((*event)["params"]["position"].is_number());
    EXPECT_EQ (client.readLine(), reply (1, R"({"success":true})"));

    // The virtual device's thread drives the clock at the sample rate.
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    const double first = position();
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    const double second = position();
    // Read after the second position, so it covers that call as well. With about 0.8 s elapsed,
    // the position may be at most about 0.9 s.
    const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    EXPECT_GT (first, 0.0);
    EXPECT_GT (second, first);
    EXPECT_LE (second, elapsed + 0.1) << "the clock must not run ahead of real time";
    EXPECT_TRUE (call ("transport.isPlaying").get<bool>());
    EXPECT_FALSE (call ("transport.getState")["isPaused"].get<bool>());

    // A move while playing is kept and the clock runs on from there; near the
    // end of start-up's 0-8 s loop it wraps back to the start.
    call ("transport.setPosition", { { "seconds", 5.0 } });
    // Not an exact comparison: the clock may have moved on between the two calls.
    EXPECT_GE (position(), 5.0);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    const double moved = position();
    EXPECT_GT (moved, 5.0);
    EXPECT_LT (moved, 8.0);

    // 7.9 s plus at least 0.4 s of playing passes 8 s, so the position should come out near 0.3 s.
    call ("transport.setPosition", { { "seconds", 7.9 } });
    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    const double wrapped = position();
    EXPECT_GT (wrapped, 0.0);
    EXPECT_LT (wrapped, 7.9) << "the loop wraps at 8 s";

    // Play while playing is answered and announced again.
    client.events().clear();
    EXPECT_EQ (call ("transport.play"), (json { { "success", true } }));
    // Fatal, because front() below needs an element.
    ASSERT_EQ (client.events().size(), 1u);
    EXPECT_EQ (client.events().front()["params"]["property"], "playing");

    client.events().clear();
    EXPECT_EQ (call ("transport.stop"), (json { { "success", true } }));
    ASSERT_EQ (client.events().size(), 1u);
    const auto stopParams = client.events().front()["params"];
    EXPECT_EQ (stopParams["property"], "playing");
    EXPECT_EQ (stopParams["value"], false);
    // The position announced with the stop is the reference for the check after the pause.
    const double stoppedAt = stopParams["position"].get<double>();
    EXPECT_GT (stoppedAt, 0.0);

    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    const auto state = call ("transport.getState");
    EXPECT_FALSE (state["isPlaying"].get<bool>());
    EXPECT_TRUE (state["isPaused"].get<bool>());
    // The tolerance of 0.05 s is well under the 0.2 s slept, so a clock that kept running would be
    // noticed.
    EXPECT_NEAR (state["position"].get<double>(), stoppedAt, 0.05) << "stopped: the position stays";

    // Stopped at 0 does not count as paused, while stopped further along does.
    call ("transport.setPosition", { { "seconds", 0 } });
    EXPECT_FALSE (call ("transport.getState")["isPaused"].get<bool>());
}

TEST_F (TransportServer, EventsReachEveryClient)
{
    // A second connection to the same server, beside the fixture's own client.
    auto other = server.connect();
    ASSERT_TRUE (other->isConnected());
    // Let the server accept the second client before the request.
    EXPECT_EQ (other->call ("ping"), (json { { "id", 1 }, { "jsonrpc", "2.0" }, { "result", "pong" } }));

    // Sent by the first client; the second made no request and must still receive the event.
    call ("transport.setLooping", { { "looping", false } });
    EXPECT_EQ (other->readLine(), stateEvent (R"({"property":"looping","value":false})"));
}

TEST_F (TransportServer, ParametersOfTheWrongTypeFailWithoutAnEvent)
{
    // 1 is not taken for true, nor "1" for a number. In the loop range only the end is wrong, and
    // the whole call must still fail. The last case sends an array where an object is expected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "transport.setLooping", R"({"looping":1})" },
        { "transport.setBPM", R"({"bpm":"fast"})" },
        { "transport.setPosition", R"({"seconds":"1"})" },
        { "transport.setLoopRange", R"({"startSeconds":0,"endSeconds":"8"})" },
        { "transport.setPosition", R"([1,2])" },
    };

    auto& client = server.client();
    int id = 10;
    for (const auto& [method, params] : cases)
    {
        ASSERT_TRUE (client.sendLine (requestLine (++id, method, params)));
        const auto answer = client.readJson();
        ASSERT_TRUE (answer.has_value()) << method;
        // Events carry "method" and replies do not, so this shows that the first message back is
        // the reply itself.
        EXPECT_FALSE (answer->contains ("method")) << "no event before the error: " << answer->dump();
        EXPECT_EQ ((*answer)["id"], id);
        // -32603 is JSON-RPC's code for an internal error; type errors are answered with it too.
        EXPECT_EQ ((*answer)["error"]["code"], -32603) << method << " " << params;
        EXPECT_EQ ((*answer)["error"]["data"]["errorCode"], "INTERNAL_ERROR");
    }

    // Nothing was changed by the failed calls.
    EXPECT_EQ (call ("transport.getBPM"), 120.0);
    // Start-up turned looping on, so true means that the refused call left it alone.
    EXPECT_EQ (call ("transport.isLooping"), true);
}

TEST_F (TransportServer, ShutdownStopsTheTransportAndReleasesTheEdit)
{
    // The signal arrives after play has been requested, so shutdown has a started transport to
    // stop.
    call ("transport.play");
    ASSERT_TRUE (server.sendSignal (SIGTERM));
    // The output is read only after the process has ended, so the last log lines are there.
    const auto result = server.waitForExit();
    ASSERT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 0);

    // The order matters: the transport is reported as stopping before the edit is released.
    expectLinesInOrder (server.stdoutText(), {
        "[NUV-AudioEngine] Stopping server...",
        "[NUV-AudioEngine] Stopping transport...",
        "[NUV-AudioEngine] Releasing edit...",
        "[NUV-AudioEngine] Shutdown complete",
    });
}
} // namespace
