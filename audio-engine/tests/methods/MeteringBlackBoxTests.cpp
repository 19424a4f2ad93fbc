// The metering and performance-metrics methods of the real server on the
// virtual device, spoken to over TCP.

#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
std::vector<std::string> keysOf (const json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back (item.key());
    return keys;
}

json resultOf (const json& reply)
{
    EXPECT_TRUE (reply.contains ("result")) << reply.dump();
    return reply.value ("result", json());
}

TEST (MeteringBlackBox, PerformanceMetricsGiveTheVirtualDevicesValues)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();

    const auto first = resultOf (client.call ("engine.getPerformanceMetrics"));
    std::this_thread::sleep_for (200ms);
    const auto second = resultOf (client.call ("engine.getPerformanceMetrics"));

    EXPECT_EQ (keysOf (second), (std::vector<std::string> { "activeOutputChannels", "audioCpuPercent", "bufferSizeSamples",
                                                           "commandQueueUtilization", "decksPlaying", "sampleRate",
                                                           "sceneCount", "trackCount", "uptimeSeconds", "xrunCount",
                                                           "xrunsSinceLastQuery" }));
    for (const auto* metrics : { &first, &second })
    {
        SCOPED_TRACE (metrics->dump());
        EXPECT_TRUE ((*metrics)["sampleRate"].is_number_float());
        EXPECT_EQ ((*metrics)["sampleRate"], 44100.0);
        EXPECT_EQ ((*metrics)["bufferSizeSamples"], 512);
        EXPECT_EQ ((*metrics)["activeOutputChannels"], 4);
        EXPECT_EQ ((*metrics)["xrunCount"], -1) << "the virtual device does not count xruns";
        EXPECT_EQ ((*metrics)["xrunsSinceLastQuery"], 0);
        EXPECT_EQ ((*metrics)["trackCount"], 1);
        EXPECT_EQ ((*metrics)["sceneCount"], 0) << "the deck folders are no scenes";
        EXPECT_EQ ((*metrics)["decksPlaying"], 0);
        EXPECT_EQ ((*metrics)["commandQueueUtilization"], 0.0);
        ASSERT_TRUE ((*metrics)["audioCpuPercent"].is_number_float());
        EXPECT_GE ((*metrics)["audioCpuPercent"].get<double>(), 0.0);
        EXPECT_LE ((*metrics)["audioCpuPercent"].get<double>(), 100.0);
        EXPECT_TRUE ((*metrics)["uptimeSeconds"].is_number_float());
    }
    EXPECT_GE (second["uptimeSeconds"].get<double>() - first["uptimeSeconds"].get<double>(), 0.2);
}

TEST (MeteringBlackBox, AnIdleCommandQueueIsEmpty)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    const auto reply = server.client().call ("engine.getCommandQueueDepth");
    EXPECT_EQ (reply.value ("result", json()).dump(), R"({"capacity":1023,"overflowCount":0,"size":0,"utilization":0.0})");
}

TEST (MeteringBlackBox, LevelsOfSilenceAndUnknownIdsAndBadInput)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();

    const std::string floorTrack = R"({"overloaded":false,"peakLeft":-100.0,"peakRight":-100.0,"rmsLeft":-100.0,"rmsRight":-100.0})";
    const std::string silentTrack = R"({"overloaded":false,"peakLeft":-100.0,"peakRight":-100.0,"rmsLeft":-103.0,"rmsRight":-103.0})";
    const std::string floorDeck = R"({"overloaded":false,"peak":-100.0,"peakLeft":-100.0,"peakRight":-100.0,"rms":-100.0})";
    const std::string emptyDeck = R"({"overloaded":false,"peak":-100.0,"peakLeft":-100.0,"peakRight":-100.0,"rms":-103.0})";
    const std::string silentChannels = R"({"channel1":-100.0,"channel2":-100.0,"channel3":-100.0,"channel4":-100.0})";

    const struct
    {
        const char* method;
        json params;
        std::string result;   // empty: an error with this message
        const char* message;
    } cases[] = {
        { "audio.getMeterLevel", { { "trackId", "1001" } }, silentTrack, nullptr },
        { "audio.getMeterLevel", { { "trackId", "9999" } }, floorTrack, nullptr },
        { "deck.getMeterLevel", { { "deckId", "loop-a" } }, emptyDeck, nullptr },
        { "deck.getMeterLevel", { { "deckId", "transition" } }, floorDeck, nullptr },
        { "audio.getChannelLevels", json::object(), silentChannels, nullptr },
        { "audio.resetMeters", json::object(), R"({"success":true})", nullptr },
        { "audio.getMeterLevel", json::object(), {}, "trackId is required" },
        { "deck.getMeterLevel", { { "deckId", "" } }, {}, "deckId is required" },
        { "audio.getMeterLevel", { { "trackId", nullptr } }, {}, "type must be string, but is null" },
        { "deck.getMeterLevel", { { "deckId", 7 } }, {}, "type must be string, but is number" },
    };

    for (const auto& c : cases)
    {
        const auto reply = client.call (c.method, c.params);
        SCOPED_TRACE (std::string (c.method) + " " + c.params.dump() + " -> " + reply.dump());
        if (! c.result.empty())
        {
            EXPECT_EQ (reply.value ("result", json()).dump(), c.result);
        }
        else
        {
            ASSERT_TRUE (reply.contains ("error"));
            EXPECT_EQ (reply["error"]["code"], -32603);
            EXPECT_NE (reply["error"]["message"].get<std::string>().find (c.message), std::string::npos);
        }
    }

    EXPECT_TRUE (server.waitForStderr ("[MeterManager] Track not found: 9999\n"));
    EXPECT_TRUE (server.waitForStderr ("[MeterManager] Deck not found: transition\n"));
}

// The meter clients let go of the tracks before the Edit is released, so a
// normal exit with metered tracks is clean (under the sanitizers as well).
TEST (MeteringBlackBox, AStopSignalWithMeteredTracksShutsDownCleanly)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();
    ASSERT_TRUE (resultOf (client.call ("audio.testTone")).value ("success", false));
    resultOf (client.call ("audio.getMeterLevel", { { "trackId", "1001" } }));
    resultOf (client.call ("deck.getMeterLevel", { { "deckId", "loop-a" } }));
    resultOf (client.call ("audio.getChannelLevels"));

    ASSERT_TRUE (server.sendSignal (SIGTERM));
    const auto result = server.waitForExit();
    ASSERT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 0);
    expectLinesInOrder (server.stdoutText(), {
        "[NUV-AudioEngine] Stopping server...",
        "[NUV-AudioEngine] Stopping transport...",
        "[NUV-AudioEngine] Releasing edit...",
        "[NUV-AudioEngine] Shutdown complete",
        "[MeterManager] Destroyed",
        "[DeckManager] Shutting down",
    });
    EXPECT_EQ (server.stderrText().find ("Sanitizer"), std::string::npos) << server.stderrText();
}
} // namespace
