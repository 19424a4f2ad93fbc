// The performance-metrics family: the audio device's load and xruns, the
// size of the Edit and the state of the deck command queue.

#include "methods/PerformanceMetricsMethods.h"

#include "decks/DeckManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"

#include "engine/DeviceManager.h"
#include "engine/Engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
using Clock = std::chrono::steady_clock;

// Only this family reads them. The handlers own them and are made while the
// server is constructed, so the start time is the server's.
struct MetricsState
{
    // The device's count at the previous query; one baseline for all clients.
    std::atomic<int> lastXrunCount { 0 };
    Clock::time_point startTime = Clock::now();
};

double fraction (std::uint64_t part, std::uint64_t whole)
{
    return whole == 0 ? 0.0 : static_cast<double> (part) / static_cast<double> (whole);
}

// The device's xruns since the previous query, never negative. In 64 bits:
// a device may report -1 (no count) after a large one.
int xrunsSince (int count, std::atomic<int>& lastCount)
{
    const auto difference = static_cast<std::int64_t> (count) - lastCount.load();
    lastCount.store (count);
    return static_cast<int> (std::clamp<std::int64_t> (difference, 0, INT_MAX));
}
} // namespace

void registerPerformanceMetricsMethods (IPCServer& server, TrackManager& tracks, SceneManager& scenes,
                                        DeckManager& decks, engine::Engine& engine)
{
    auto state = std::make_shared<MetricsState>();

    server.registerMethod ("engine.getPerformanceMetrics", [state, &tracks, &scenes, &decks, &engine] (const json&) -> json {
        auto& devices = engine.getDeviceManager();
        double cpuPercent = 0.0, sampleRate = 0.0;
        int xrunCount = 0, xrunsSinceLastQuery = 0, bufferSize = 0, activeOutputs = 0;

        if (auto* device = devices.deviceManager.getCurrentAudioDevice())
        {
            cpuPercent = devices.getCpuUsage() * 100.0;
            xrunCount = device->getXRunCount();
            xrunsSinceLastQuery = xrunsSince (xrunCount, state->lastXrunCount);
            bufferSize = device->getCurrentBufferSizeSamples();
            sampleRate = device->getCurrentSampleRate();
            activeOutputs = device->getActiveOutputChannels().countNumberOfSetBits();
        }

        const auto uptime = std::chrono::duration<double> (Clock::now() - state->startTime).count();

        return { { "activeOutputChannels", activeOutputs },
                 { "audioCpuPercent", cpuPercent },
                 { "bufferSizeSamples", bufferSize },
                 { "commandQueueUtilization",
                   fraction (decks.getCommandQueueSize(), decks.getCommandQueueCapacity()) },
                 { "decksPlaying", decks.getPlayingDeckCount() },
                 { "sampleRate", sampleRate },
                 { "sceneCount", scenes.getSceneList().size() },
                 { "trackCount", tracks.getTrackList().size() },
                 { "uptimeSeconds", uptime },
                 { "xrunCount", xrunCount },
                 { "xrunsSinceLastQuery", xrunsSinceLastQuery } };
    });

    server.registerMethod ("engine.getCommandQueueDepth", [&decks] (const json&) -> json {
        const auto size = decks.getCommandQueueSize();
        const auto capacity = decks.getCommandQueueCapacity();
        return { { "capacity", capacity },
                 { "overflowCount", decks.getCommandQueueOverflowCount() },
                 { "size", size },
                 { "utilization", fraction (size, capacity) } };
    });

    logger.info ("Registered performance metrics methods (engine.getPerformanceMetrics, engine.getCommandQueueDepth)");
}
