// "audioCpuPercent" measured on real audio callbacks: a built-in plug-in type
// that only this test registers busies the audio thread for 40% of every
// block, by the wall clock, and the figure follows it up and down again.

#include "plugins/PluginManager.h"
#include "project/TrackManager.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"

#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/PluginCache.h"
#include "engine/PluginManager.h"
#include "engine/Track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <atomic>
#include <chrono>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

class SpinningPlugin : public engine::Plugin
{
public:
    static constexpr const char* xmlTypeName = "testSpin";
    static constexpr double busyShare = 0.4;

    explicit SpinningPlugin (const engine::PluginCreationInfo& info) : engine::Plugin (info) {}

    juce::String getName() const override { return "Spinning Test Plugin"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    void process (engine::PluginRenderContext& rc) noexcept override
    {
        const double rate = getPreparedSampleRate() > 0.0 ? getPreparedSampleRate() : 44100.0;
        const std::chrono::duration<double> share (busyShare * rc.buffer.getNumSamples() / rate);
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration> (share);
        while (Clock::now() < until)
        {
        }
        blocksProcessed.fetch_add (1);
    }

    std::atomic<int> blocksProcessed { 0 };
};

class PerformanceMetricsMethods : public InProcessMethodTest
{
protected:
    double cpuPercent()
    {
        const auto metrics = call ("engine.getPerformanceMetrics");
        EXPECT_TRUE (metrics["audioCpuPercent"].is_number_float()) << metrics.dump();
        return metrics.value ("audioCpuPercent", -1.0);
    }

    // Pumps until the plug-in has processed this many more blocks.
    bool waitForBlocks (const SpinningPlugin& plugin, int count)
    {
        const int target = plugin.blocksProcessed.load() + count;
        const auto deadline = Clock::now() + std::chrono::seconds (30);
        while (plugin.blocksProcessed.load() < target && Clock::now() < deadline)
            app.pump (std::chrono::milliseconds (5));
        return plugin.blocksProcessed.load() >= target;
    }
};

TEST_F (PerformanceMetricsMethods, CpuFigureFollowsTheTimeSpentInTheAudioCallback)
{
    app.getEngine().getPluginManager().createBuiltInType<SpinningPlugin>();
    const auto trackId = app.tracks().createTrack ("Busy", -1);
    ASSERT_TRUE (app.plugins().loadToneGenerator (trackId, 440.0, 0.5));
    auto created = app.getEdit().getPluginCache().createNewPlugin (SpinningPlugin::xmlTypeName, {});
    auto* spinning = dynamic_cast<SpinningPlugin*> (created.get());
    ASSERT_NE (spinning, nullptr);
    app.tracks().findTrackById (trackId)->getPluginList().insertPlugin (created, -1, nullptr);

    // One second of audio with the plug-in in the graph.
    ASSERT_TRUE (waitForBlocks (*spinning, 1))
        << "the plug-in never ran";
    ASSERT_TRUE (waitForBlocks (*spinning, 87));
    // The plug-in spins by the wall clock, so a busy machine that preempts
    // the device thread mid-block only adds time: a reading within the band
    // in the next few seconds shows the figure follows the callback.
    std::vector<double> readings { cpuPercent() };
    const auto busyDeadline = Clock::now() + std::chrono::seconds (5);
    while (std::abs (readings.back() - 40.0) > 15.0 && Clock::now() < busyDeadline)
    {
        app.pump (std::chrono::milliseconds (200));
        readings.push_back (cpuPercent());
    }
    EXPECT_NEAR (readings.back(), 40.0, 15.0) << "readings: " << testing::PrintToString (readings);

    spinning->removeFromParent();
    // Once the graph has let go of it, the count stops.
    int before = -1;
    while (before != spinning->blocksProcessed.load())
    {
        before = spinning->blocksProcessed.load();
        app.pump (std::chrono::milliseconds (100));
    }

    double idle = 100.0;
    const auto deadline = Clock::now() + std::chrono::seconds (2);
    while (Clock::now() < deadline && (idle = cpuPercent()) >= 10.0)
        app.pump (std::chrono::milliseconds (50));
    EXPECT_LT (idle, 10.0);
    EXPECT_GE (idle, 0.0);
}
} // namespace
