// What the plug-in methods do to the sound, measured at the virtual device's
// output: an in-process server whose device hands every block to a probe.

#include "devices/DummyAudioDevice.h"
#include "devices/VirtualDeviceSetup.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// Peak and zero crossings of the first two output channels over a counted
// stretch of samples. The device thread writes, the test reads after the
// stretch is complete.
struct OutputProbe
{
    std::atomic<int> samplesToSkip { 0 };
    std::atomic<int> samplesToMeasure { 0 };
    // Set once, by the device thread, after its last write to the plain fields below. A reader
    // that has seen it true may therefore read peak and crossings without a lock.
    std::atomic<bool> done { false };
    float peak[2] {};
    int crossings = 0;
    float last = 0.0f;

    // Works through a block sample by sample, since skipping, measuring and finishing can all fall
    // within one block. A device with fewer than two output channels never advances the counters,
    // so the probe never completes.
    void process (float* const* channels, int numChannels, int numSamples)
    {
        if (numChannels < 2 || done.load())
            return;
        for (int i = 0; i < numSamples; ++i)
        {
            if (samplesToSkip.load (std::memory_order_relaxed) > 0)
            {
                samplesToSkip.fetch_sub (1, std::memory_order_relaxed);
                // Kept up to date while skipping, so that the first measured sample is compared
                // with the one just before it and not with the initial zero.
                last = channels[0][i];
                continue;
            }
            if (samplesToMeasure.load (std::memory_order_relaxed) <= 0)
            {
                // Reached on the sample after the last measured one. When the stretch ends exactly
                // at a block's end, the next block has to arrive before the probe is done.
                done.store (true);
                return;
            }
            for (int c = 0; c < 2; ++c)
                peak[c] = std::max (peak[c], std::abs (channels[c][i]));
            // Zero counts as positive, so a sine touching zero is not counted twice. Each period
            // gives two sign changes: 440 Hz over one second makes 880.
            if ((last < 0.0f) != (channels[0][i] < 0.0f))
                ++crossings;
            last = channels[0][i];
            samplesToMeasure.fetch_sub (1, std::memory_order_relaxed);
        }
    }
};

double toDb (float gain)
{
    // Silence gets a finite floor, as the logarithm of zero would be minus infinity. A peak of 0.5
    // gives -6.02.
    return gain > 0.0f ? 20.0 * std::log10 (gain) : -200.0;
}

class MeasuredAudio : public ::testing::Test
{
protected:
    MeasuredAudio()
    {
        if (const char* h = std::getenv ("HOME"))
            savedHome = h;
        const auto vst3 = home.path() / ".vst3";
        std::filesystem::create_directories (vst3);
        // The bundles are folders with folders inside, hence the recursive copy. Copying a folder
        // copies its contents, so the target has to name the bundle itself.
        for (const std::filesystem::path bundle : { NUV_TEST_GAIN_PLUGIN, NUV_TEST_SINE_PLUGIN })
            std::filesystem::copy (bundle, vst3 / bundle.filename(), std::filesystem::copy_options::recursive);
        // Has to happen before SetUp starts the server, so that the scan looks in the temporary
        // home and finds the two copied bundles there.
        setenv ("HOME", home.string().c_str(), 1);
        savedSink = serverlog::setSink ([] (serverlog::Stream, const std::string&) {});
    }

    ~MeasuredAudio() override
    {
        serverlog::setSink (savedSink);
        setenv ("HOME", savedHome.c_str(), 1);
    }

    void SetUp() override
    {
        ASSERT_TRUE (app.start()) << app.failure();
        device = &app.getDevice();
        trackManager = &app.tracks();
        client = app.connect();
    }

    void TearDown() override { client.reset(); }

    // One request; the server is polled here, on the message thread.
    json call (const std::string& method, const json& params = json::object())
    {
        return app.result (*client, method, params);
    }

    // Lets the graph settle, then measures one second of output.
    OutputProbe& measure()
    {
        // Every call replaces the probe, so a reference returned by an earlier call is dangling
        // from here on. Read its values before measuring again.
        probe = std::make_unique<OutputProbe>();
        probe->samplesToSkip = 8192;
        probe->samplesToMeasure = 44100;
        // The callback holds a bare pointer, so both counters are set before the device thread can
        // see the probe.
        device->setPostProcessCallback ([p = probe.get()] (float* const* c, int n, int s) { p->process (c, n, s); });
        const auto deadline = Clock::now() + std::chrono::seconds (60);
        while (! probe->done.load() && Clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        // Detached before returning, because the next call or the end of the test frees the probe
        // this callback points to.
        device->setPostProcessCallback ({});
        EXPECT_TRUE (probe->done.load()) << "the device stopped delivering blocks";
        return *probe;
    }

    // Runs a new scan on each call and returns the id of the first entry with this name. When
    // there is none, the test is marked failed but goes on with an empty id.
    std::string scannedId (const std::string& name)
    {
        for (const auto& d : call ("plugin.scan"))
            if (d["name"] == name)
                return d["pluginId"];
        ADD_FAILURE() << "the scan did not find " << name;
        return {};
    }

    std::string gainPluginId() { return scannedId ("Engine Test Gain"); }

    std::string savedHome;
    // Declared before the server and so destroyed after it: the plug-in files stay on disk for as
    // long as the server exists.
    TemporaryFolder home { "nuv-measured-home" };
    serverlog::Sink savedSink;
    InProcessServer app;
    DummyAudioDevice* device = nullptr;
    TrackManager* trackManager = nullptr;
    std::unique_ptr<JsonLineClient> client;
    std::unique_ptr<OutputProbe> probe;
};

TEST_F (MeasuredAudio, TestToneSoundsAtItsLevelAndFrequency)
{
    call ("audio.testTone");
    const auto& tone = measure();
    EXPECT_NEAR (toDb (tone.peak[0]), -6.02, 0.1);
    EXPECT_NEAR (toDb (tone.peak[1]), -6.02, 0.1);
    // The window may open at any phase of the tone, which can shift the count slightly, hence the
    // tolerance of 2.
    EXPECT_NEAR (tone.crossings, 880, 2);
}

TEST_F (MeasuredAudio, LowerTestToneFrequency)
{
    call ("audio.testTone", { { "frequency", 220 } });
    EXPECT_NEAR (measure().crossings, 440, 2);
}

TEST_F (MeasuredAudio, HostedGainPluginProcessesInThePlaybackGraph)
{
    call ("audio.testTone");
    const json at = { { "trackId", "1001" }, { "pluginIndex", 1 } };
    auto with = [&at] (json extra) {
        auto params = at;
        params.update (extra);
        return params;
    };
    // After the tone generator, before the meter and volume-and-pan.
    ASSERT_EQ (call ("plugin.load", { { "trackId", "1001" }, { "pluginId", gainPluginId() }, { "index", 1 } }), 1);

    // The expected levels are sums in decibels: the tone's -6.02 and the plug-in's -6 make -12.02.
    call ("plugin.setParameter", with ({ { "paramIndex", 0 }, { "value", 0.75 } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -12.02, 0.05);
    // Saved while the gain is at -6 dB, before the program change moves it, so that restoring it
    // later makes an audible difference.
    const auto stateAtMinus6 = call ("plugin.getState", at);

    call ("plugin.setCurrentProgram", with ({ { "programIndex", 2 } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -18.02, 0.05);

    call ("plugin.setEnabled", with ({ { "enabled", false } }));
    // A disabled plug-in lets the tone through at its own level and does not mute it.
    EXPECT_NEAR (toDb (measure().peak[0]), -6.02, 0.05);
    call ("plugin.setEnabled", with ({ { "enabled", true } }));

    // The plug-in is enabled again and still at program 2's -18.02 here, so a reading of -12.02
    // can only come from the restored state.
    EXPECT_EQ (call ("plugin.setState", with ({ { "state", stateAtMinus6 } })), json ({ { "success", true } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -12.02, 0.05);
}

// Panic resets hosted plug-ins with a processor on every audio track, not
// built-ins, and playback goes on.
TEST_F (MeasuredAudio, PanicCountsHostedPluginsAndPlaybackGoesOn)
{
    call ("audio.testTone");
    // The tone generator is already on the track, but it is built in and does not count.
    EXPECT_EQ (call ("midi.panic"), json ({ { "pluginsReset", 0 }, { "success", true } }));

    const auto gain = gainPluginId();
    const auto otherTrack = trackManager->createTrack ("Instrument", -1);
    ASSERT_FALSE (otherTrack.empty());
    call ("plugin.load", { { "trackId", "1001" }, { "pluginId", gain }, { "index", 1 } });
    call ("plugin.load", { { "trackId", "1001" }, { "pluginId", gain }, { "index", 1 } });
    call ("plugin.load", { { "trackId", otherTrack }, { "pluginId", scannedId ("Engine Test Sine") } });

    // Two gain instances on one track and a sine on the other make 3: instances are counted, not
    // tracks or distinct plug-ins.
    EXPECT_EQ (call ("midi.panic"), json ({ { "pluginsReset", 3 }, { "success", true } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -6.02, 0.05);
}
} // namespace
