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
#include "tests/support/Decibels.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPluginHome.h"
#include "tests/support/TestWav.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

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
    std::atomic<bool> done { false };
    float peak[2] {};
    int crossings = 0;
    float last = 0.0f;

    void process (float* const* channels, int numChannels, int numSamples)
    {
        if (numChannels < 2 || done.load())
            return;
        for (int i = 0; i < numSamples; ++i)
        {
            if (samplesToSkip.load (std::memory_order_relaxed) > 0)
            {
                samplesToSkip.fetch_sub (1, std::memory_order_relaxed);
                last = channels[0][i];
                continue;
            }
            if (samplesToMeasure.load (std::memory_order_relaxed) <= 0)
            {
                done.store (true);
                return;
            }
            for (int c = 0; c < 2; ++c)
                peak[c] = std::max (peak[c], std::abs (channels[c][i]));
            if ((last < 0.0f) != (channels[0][i] < 0.0f))
                ++crossings;
            last = channels[0][i];
            samplesToMeasure.fetch_sub (1, std::memory_order_relaxed);
        }
    }
};

// Where sound lies on each of the four output channels, in samples counted
// from the first sound on channel 1 (or from the first block when no onset is
// awaited), over a fixed stretch. Sound is anything above -100 dBFS. The
// device thread writes, the test reads once done is set.
struct SoundSpans
{
    static constexpr float silence = 1.0e-5f;
    static constexpr int channels = 4;

    struct Span
    {
        int first = -1, last = -1;
        float peak = 0.0f;
        double peakDb() const { return toDb (peak); }
        int length() const { return first < 0 ? 0 : last - first + 1; }
    };

    SoundSpans (bool awaitOnset, int samples) : waitForOnset (awaitOnset), length (samples) {}

    void process (float* const* data, int numChannels, int numSamples)
    {
        if (done.load() || numChannels < channels)
            return;
        for (int i = 0; i < numSamples; ++i)
        {
            if (position < 0)
            {
                if (waitForOnset && std::abs (data[0][i]) <= silence)
                    continue;
                position = 0;
            }
            for (int c = 0; c < channels; ++c)
            {
                const float v = std::abs (data[c][i]);
                if (v <= silence)
                    continue;
                auto& span = spans[c];
                if (span.first < 0)
                    span.first = position;
                span.last = position;
                span.peak = std::max (span.peak, v);
            }
            if (++position >= length)
            {
                done.store (true);
                return;
            }
        }
    }

    const bool waitForOnset;
    const int length;
    int position = -1;
    Span spans[channels];
    std::atomic<bool> done { false };
};

class MeasuredAudio : public InProcessMethodTest
{
protected:
    MeasuredAudio() : InProcessMethodTest (Home::withTestPlugins) {}

    void SetUp() override
    {
        InProcessMethodTest::SetUp();
        device = &app.getDevice();
        trackManager = &app.tracks();
    }

    // Lets the graph settle, then measures one second of output.
    OutputProbe& measure()
    {
        probe = std::make_unique<OutputProbe>();
        probe->samplesToSkip = 8192;
        probe->samplesToMeasure = 44100;
        device->setPostProcessCallback ([p = probe.get()] (float* const* c, int n, int s) { p->process (c, n, s); });
        const auto deadline = Clock::now() + std::chrono::seconds (60);
        while (! probe->done.load() && Clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        device->setPostProcessCallback ({});
        EXPECT_TRUE (probe->done.load()) << "the device stopped delivering blocks";
        return *probe;
    }

    // Records sound spans while start() sets the sound going.
    SoundSpans& record (bool awaitOnset, int samples, const std::function<void()>& start)
    {
        spans = std::make_unique<SoundSpans> (awaitOnset, samples);
        device->setPostProcessCallback ([p = spans.get()] (float* const* c, int n, int s) { p->process (c, n, s); });
        start();
        const auto deadline = Clock::now() + std::chrono::seconds (60);
        while (! spans->done.load() && Clock::now() < deadline)
            app.pump (5ms);
        device->setPostProcessCallback ({});
        EXPECT_TRUE (spans->done.load()) << "no onset, or the device stopped delivering blocks";
        return *spans;
    }

    std::string scannedId (const std::string& name)
    {
        for (const auto& d : call ("plugin.scan"))
            if (d["name"] == name)
                return d["pluginId"];
        ADD_FAILURE() << "the scan did not find " << name;
        return {};
    }

    std::string gainPluginId() { return scannedId ("Engine Test Gain"); }

    DummyAudioDevice* device = nullptr;
    TrackManager* trackManager = nullptr;
    std::unique_ptr<OutputProbe> probe;
    std::unique_ptr<SoundSpans> spans;
};

TEST_F (MeasuredAudio, TestToneSoundsAtItsLevelAndFrequency)
{
    call ("audio.testTone");
    const auto& tone = measure();
    EXPECT_NEAR (toDb (tone.peak[0]), -6.02, 0.1);
    EXPECT_NEAR (toDb (tone.peak[1]), -6.02, 0.1);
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

    call ("plugin.setParameter", with ({ { "paramIndex", 0 }, { "value", 0.75 } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -12.02, 0.05);
    const auto stateAtMinus6 = call ("plugin.getState", at);

    call ("plugin.setCurrentProgram", with ({ { "programIndex", 2 } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -18.02, 0.05);

    call ("plugin.setEnabled", with ({ { "enabled", false } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -6.02, 0.05);
    call ("plugin.setEnabled", with ({ { "enabled", true } }));

    EXPECT_EQ (call ("plugin.setState", with ({ { "state", stateAtMinus6 } })), json ({ { "success", true } }));
    EXPECT_NEAR (toDb (measure().peak[0]), -12.02, 0.05);
}

// Panic resets hosted plug-ins with a processor on every audio track, not
// built-ins, and playback goes on.
TEST_F (MeasuredAudio, PanicCountsHostedPluginsAndPlaybackGoesOn)
{
    call ("audio.testTone");
    EXPECT_EQ (call ("midi.panic"), json ({ { "pluginsReset", 0 }, { "success", true } }));

    const auto gain = gainPluginId();
    const auto otherTrack = trackManager->createTrack ("Instrument", -1);
    ASSERT_FALSE (otherTrack.empty());
    call ("plugin.load", { { "trackId", "1001" }, { "pluginId", gain }, { "index", 1 } });
    call ("plugin.load", { { "trackId", "1001" }, { "pluginId", gain }, { "index", 1 } });
    call ("plugin.load", { { "trackId", otherTrack }, { "pluginId", scannedId ("Engine Test Sine") } });

    // Resets serialise against each plug-in's processing while it plays.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ (call ("midi.panic"), json ({ { "pluginsReset", 3 }, { "success", true } })) << "call " << i;
    EXPECT_NEAR (toDb (measure().peak[0]), -6.02, 0.05);
}
// A MIDI clip reaches a hosted instrument, and an audio file sounds where it
// was placed, for its own length. The note on channels 1-2 marks the
// timeline's start; the file's track plays on channels 3-4.
TEST_F (MeasuredAudio, ClipsSoundAtTheirPlaceOnTheTimeline)
{
    constexpr int second = 44100;
    constexpr int block = 512;
    ASSERT_EQ (call ("plugin.load", { { "trackId", "1001" }, { "pluginId", scannedId ("Engine Test Sine") } }), 0);
    EXPECT_EQ (call ("midi.createClip",
                     { { "trackId", "1001" },
                       { "notes", json::array ({ { { "startBeat", 0 }, { "durationBeats", 2 }, { "pitch", 69 } } }) } }),
               json ({ { "inserted", 1 }, { "success", true } }));

    const auto fileTrack = trackManager->createTrack ("File", -1);
    ASSERT_TRUE (trackManager->setTrackOutputDevice (fileTrack, "out:3-4"));
    const auto wav = (homePath() / "sine.wav").string();
    writeSineWav (wav, 44100, 1.0, 440.0, 0.5);
    EXPECT_TRUE (call ("audio.addClip", { { "trackId", fileTrack }, { "filePath", wav }, { "position", 1.0 } })["success"]
                     .get<bool>());

    const auto& heard = record (true, 3 * second, [this] { call ("transport.play"); });
    const auto& note = heard.spans[0];
    const auto& file = heard.spans[2];
    // Two beats at 120 BPM, then silence up to the end of the stretch.
    EXPECT_NEAR (note.length(), second, block);
    EXPECT_NEAR (note.peakDb(), -6.02, 0.1);
    EXPECT_NEAR (heard.spans[1].length(), second, block);
    // Silent before 1 s, the file's level from 1 to 2 s, silent after.
    EXPECT_NEAR (file.first, second, block);
    EXPECT_NEAR (file.length(), second, block);
    EXPECT_NEAR (file.peakDb(), -6.02, 0.1);
    EXPECT_NEAR (heard.spans[3].first, second, block);

    EXPECT_EQ (call ("midi.clearClips", { { "trackId", "1001" } }), json ({ { "deleted", 1 }, { "success", true } }));
    EXPECT_EQ (call ("audio.clearClips", { { "trackId", fileTrack } }), json ({ { "deleted", 1 }, { "success", true } }));
    const auto& after = record (false, 3 * second, [this] { call ("transport.setPosition", { { "seconds", 0.0 } }); });
    for (const auto& span : after.spans)
        EXPECT_EQ (span.first, -1) << "peak " << span.peakDb() << " dB";
}
} // namespace
