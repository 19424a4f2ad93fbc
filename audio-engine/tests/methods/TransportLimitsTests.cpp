// Black-box: time values far beyond the timeline neither crash nor freeze
// the server; the transport holds them within [0, 1e9] s and events echo
// what was requested.

#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

using nlohmann::json;
using namespace nuvtest;

namespace
{

// A request without an expected answer; the cases are about the server staying alive, not about
// what each call returns.
struct Step
{
    std::string method;
    json params;
};

// Runs the steps, lets the audio thread play a while, and checks that the
// server still answers, reports a held position and stops on SIGTERM.
void expectServerSurvives (const std::vector<Step>& steps)
{
    // A new process for each run, so a huge position or loop from one set of values cannot affect
    // the next.
    ServerProcess server;
    // A fatal failure leaves only this helper. A test that calls it in a loop goes on with its
    // next value.
    ASSERT_TRUE (server.isReady());
    auto& client = server.client();

    // Only a null answer fails; the content is not looked at, so an error reply would pass as
    // well.
    for (const auto& step : steps)
        ASSERT_FALSE (client.call (step.method, step.params).is_null()) << step.method << " " << step.params;

    // The steps must therefore include transport.play, or this wait fails.
    ASSERT_TRUE (server.waitForStdout ("[Transport] Play"));
    for (int i = 0; i < 20; ++i)   // blocks keep running in between
    {
        const auto position = client.call ("transport.getPosition");
        // Checked first because get<double> throws on anything that is not a number.
        ASSERT_TRUE (position["result"].is_number()) << position;
        EXPECT_GE (position["result"].get<double>(), 0.0);
        EXPECT_LE (position["result"].get<double>(), 1.0e9);
    }
    EXPECT_EQ (client.call ("ping")["result"], "pong");

    // Ending with exit code 0 shows that shutdown still works after the extreme values.
    ASSERT_TRUE (server.sendSignal (SIGTERM));
    const auto result = server.waitForExit();
    ASSERT_TRUE (result.exited) << "SIGTERM did not end the server";
    EXPECT_EQ (result.exitCode, 0);
}

TEST (ServerTimeLimits, HugeLoopAndPositionDoNotCrashTheAudioThread)
{
    expectServerSurvives ({
        { "transport.setLoopRange", { { "startSeconds", 347276 }, { "endSeconds", 954830 } } },
        { "transport.setLooping", { { "looping", true } } },
        { "transport.setPosition", { { "seconds", 3e14 } } },
        { "transport.play", json::object() },
    });
}

TEST (ServerTimeLimits, HugePositionThenPrepareDoesNotFreezeTheServer)
{
    // Both values are far above the 1e9 s limit. Prepare comes after play, so it is called once
    // playback has been requested.
    for (const double seconds : { 1e15, 9.22e18 })
        expectServerSurvives ({
            { "transport.setPosition", { { "seconds", seconds } } },
            { "transport.play", json::object() },
            { "transport.prepare", json::object() },
        });
}

TEST (ServerTimeLimits, DegenerateLoopRangesKeepBlocksRunning)
{
    // The ranges are an almost empty one, one of a microsecond (0.048 of a sample at 48 kHz), one
    // of exactly one sample at that rate, one wholly below zero and one with an enormous end.
    for (const auto& [start, end] : std::vector<std::pair<double, double>> {
             { 0.0, 1e-300 }, { 1.0, 1.0 + 1e-6 }, { 0.0, 1.0 / 48000.0 }, { -5.0, -1.0 }, { 0.0, 1e300 } })
        expectServerSurvives ({
            { "transport.setLoopRange", { { "startSeconds", start }, { "endSeconds", end } } },
            { "transport.setLooping", { { "looping", true } } },
            { "transport.play", json::object() },
            { "transport.prepare", json::object() },
        });
}

TEST (ServerTimeLimits, GettersReportTheHeldValueAndEventsTheRequestedOne)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady());
    auto& client = server.client();

    client.events().clear();
    EXPECT_EQ (client.call ("transport.setPosition", { { "seconds", 1e15 } })["result"]["success"], true);
    // Fatal, since front() on an empty list is undefined.
    ASSERT_EQ (client.events().size(), 1u);
    EXPECT_EQ (client.events().front()["params"], json ({ { "property", "position" }, { "value", 1e15 } }));
    EXPECT_EQ (client.call ("transport.getPosition")["result"], 1e9);
    EXPECT_EQ (client.call ("transport.getState")["result"]["position"], 1e9);

    client.events().clear();
    // Both ends are out of range, and the single event still carries them unchanged.
    client.call ("transport.setLoopRange", { { "startSeconds", -5 }, { "endSeconds", 1e300 } });
    ASSERT_EQ (client.events().size(), 1u);
    EXPECT_EQ (client.events().front()["params"],
               json ({ { "endSeconds", 1e300 }, { "property", "loopRange" }, { "startSeconds", -5 } }));

    // The lower limit: a negative request is held at 0.
    client.call ("transport.setPosition", { { "seconds", -1e300 } });
    EXPECT_EQ (client.call ("transport.getPosition")["result"], 0.0);
}

} // namespace
