#pragma once

// The peaks of the virtual device's four output channels over a stretch of
// samples, measured in the device's post-process slot.
//
//   const auto levels = measureChannelPeaks (app, 8192, 22050);
//   EXPECT_NEAR (toDb (levels.peak[2]), -6.02, 0.1);

#include "devices/DummyAudioDevice.h"
#include "tests/support/InProcessServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace nuvtest
{
struct ChannelPeaks
{
    float peak[4] {};
};

// A window over the samples the device plays: it skips some (the graph
// settles), then keeps the peaks of the next ones. process() runs on the
// device's thread; open() and the reads are the test thread's, and it reads
// the peaks only once isDone().
class PeakWindow
{
public:
    // Starts a new window, forgetting the last one's peaks.
    void open (int skip, int length)
    {
        done = true;   // the device thread leaves the peaks alone meanwhile
        peaks = {};
        samplesToSkip = skip;
        samplesToMeasure = length;
        done = false;
    }

    bool isDone() const { return done.load(); }
    const ChannelPeaks& getPeaks() const { return peaks; }

    void process (float* const* channels, int numChannels, int numSamples)
    {
        if (done.load())
            return;
        for (int i = 0; i < numSamples; ++i)
        {
            if (samplesToSkip.load (std::memory_order_relaxed) > 0)
            {
                samplesToSkip.fetch_sub (1, std::memory_order_relaxed);
                continue;
            }
            if (samplesToMeasure.load (std::memory_order_relaxed) <= 0)
            {
                done.store (true);
                return;
            }
            for (int c = 0; c < std::min (numChannels, 4); ++c)
                peaks.peak[c] = std::max (peaks.peak[c], std::abs (channels[c][i]));
            samplesToMeasure.fetch_sub (1, std::memory_order_relaxed);
        }
    }

private:
    std::atomic<int> samplesToSkip { 0 };
    std::atomic<int> samplesToMeasure { 0 };
    std::atomic<bool> done { true };
    ChannelPeaks peaks;
};

// Runs the message loop until the window is done; a failed expectation when
// the device stops delivering blocks for a minute.
inline void waitForWindow (InProcessServer& app, const PeakWindow& window)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (! window.isDone() && std::chrono::steady_clock::now() < deadline)
        app.pump (std::chrono::milliseconds (2));
    EXPECT_TRUE (window.isDone()) << "the device stopped delivering blocks";
}

// Measures one window with a probe of its own in the post-process slot,
// taken off again before it returns. Test (message) thread only.
inline ChannelPeaks measureChannelPeaks (InProcessServer& app, int skip, int length)
{
    PeakWindow window;
    window.open (skip, length);
    auto& device = app.getDevice();
    device.setPostProcessCallback ([w = &window] (float* const* c, int n, int s) { w->process (c, n, s); });
    waitForWindow (app, window);
    device.setPostProcessCallback ({});
    return window.getPeaks();
}
} // namespace nuvtest
