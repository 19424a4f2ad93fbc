// A hosted instrument rendered at rates and block sizes other than the live
// device's, through each method that renders a scene, then played live
// again: its pitch is measured in every rendered file and at the device.

#include "devices/DummyAudioDevice.h"
#include "support/Log.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/TestPluginHome.h"

#include "engine/DeviceManager.h"
#include "engine/EditPlaybackContext.h"
#include "engine/ExternalPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr double a4 = 440.0;

// Zero crossings of the first output channel over a counted stretch that
// starts a little after the first sound. The device thread writes, the test
// reads once done is set.
struct LivePitchProbe
{
    static constexpr float silence = 1.0e-4f;
    static constexpr int settle = 1024;

    explicit LivePitchProbe (int samples) : length (samples) {}

    void process (float* const* channels, int numChannels, int numSamples)
    {
        if (numChannels < 1 || done.load())
            return;
        for (int i = 0; i < numSamples; ++i)
        {
            const float v = channels[0][i];
            if (position < 0)
            {
                if (std::abs (v) <= silence)
                    continue;
                position = 0;
            }
            if (position >= settle && (last < 0.0f) != (v < 0.0f))
                ++crossings;
            last = v;
            if (++position >= settle + length)
            {
                done.store (true);
                return;
            }
        }
    }

    const int length;
    int position = -1;
    int crossings = 0;
    float last = 0.0f;
    std::atomic<bool> done { false };
};

struct RenderedFile
{
    double sampleRate = 0;
    double hz = 0;
    float peak = 0;
};

// The pitch of the first channel of a WAV file, by its zero crossings.
RenderedFile measureFile (const std::string& path)
{
    RenderedFile f;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::FileInputStream (juce::File (juce::String::fromUTF8 (path.c_str()))), true));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return f;

    const int n = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> audio (static_cast<int> (reader->numChannels), n);
    reader->read (&audio, 0, n, 0, true, true);
    f.sampleRate = reader->sampleRate;
    f.peak = audio.getMagnitude (0, 0, n);

    const float* d = audio.getReadPointer (0);
    int crossings = 0;
    for (int i = 1; i < n; ++i)
        if ((d[i - 1] < 0.0f) != (d[i] < 0.0f))
            ++crossings;
    f.hz = crossings / 2.0 / (n / reader->sampleRate);
    return f;
}

class HostedPluginRender : public InProcessMethodTest
{
protected:
    HostedPluginRender() : InProcessMethodTest (Home::withTestPlugins) {}

    std::string scannedId (const std::string& name)
    {
        for (const auto& d : call ("plugin.scan"))
            if (d["name"] == name)
                return d["pluginId"];
        ADD_FAILURE() << "the scan did not find " << name;
        return {};
    }

    // A scene "V" whose one track holds the test instrument playing A4 from
    // the start for two seconds.
    void makeSineScene()
    {
        call ("scene.create", { { "name", "V" } });
        const std::string track = call ("track.create", { { "name", "A" }, { "sceneId", "V" } });
        ASSERT_FALSE (track.empty());
        ASSERT_EQ (call ("plugin.load", { { "trackId", track }, { "pluginId", scannedId ("Engine Test Sine") } }), 0);
        ASSERT_EQ (call ("midi.createClip", { { "trackId", track }, { "startTime", 0 }, { "endTime", 2 },
                                              { "notes", json::array ({ { { "pitch", 69 }, { "durationBeats", 4 },
                                                                          { "velocity", 127 } } }) } })["success"],
                   true);
    }

    // The result of rendering "V" through one of the three methods.
    json render (const std::string& method, const json& options)
    {
        const json params { { "sceneId", "V" }, { "options", options } };
        if (method != "render.start")
            return call (method, params);

        const std::string jobId = call (method, params)["jobId"];
        const auto deadline = Clock::now() + std::chrono::seconds (120);
        for (;;)
        {
            auto status = call ("jobs.status", { { "jobId", jobId } });
            const auto state = status.value ("status", "");
            if (state != "queued" && state != "running")
                return status.value ("result", json::object());
            if (Clock::now() > deadline)
            {
                ADD_FAILURE() << jobId << " did not end";
                return json::object();
            }
            app.pump (5ms);
        }
    }

    // Waits until the live graph carries the hosted instrument again.
    bool liveGraphHoldsTheInstrument()
    {
        const auto deadline = Clock::now() + std::chrono::seconds (10);
        while (Clock::now() < deadline)
        {
            if (auto* context = app.getEdit().getCurrentPlaybackContext())
                for (auto* p : context->getPublishedPlugins())
                    if (dynamic_cast<engine::ExternalPlugin*> (p) != nullptr)
                        return true;
            app.pump (5ms);
        }
        return false;
    }

    // The live pitch over a quarter of a second, from the start of the
    // timeline.
    double playLive()
    {
        const double deviceRate = app.getEngine().getDeviceManager().getSampleRate();
        if (! liveGraphHoldsTheInstrument())
        {
            ADD_FAILURE() << "the live graph did not take the instrument back";
            return 0;
        }
        LivePitchProbe probe (static_cast<int> (deviceRate / 4));
        auto& device = app.getDevice();
        call ("transport.setPosition", { { "seconds", 0.0 } });
        device.setPostProcessCallback ([&probe] (float* const* c, int n, int s) { probe.process (c, n, s); });
        call ("transport.play");
        const auto deadline = Clock::now() + std::chrono::seconds (30);
        while (! probe.done.load() && Clock::now() < deadline)
            app.pump (5ms);
        device.setPostProcessCallback ({});
        call ("transport.stop");
        if (! probe.done.load())
        {
            ADD_FAILURE() << "live playback stayed silent";
            return 0;
        }
        return probe.crossings / 2.0 / (probe.length / deviceRate);
    }
};

TEST_F (HostedPluginRender, InstrumentKeepsItsPitchInEveryRenderAndLiveAfterwards)
{
    makeSineScene();
    ASSERT_NEAR (playLive(), a4, a4 * 0.01) << "before any render";

    for (const std::string method : { "scene.renderOnly", "render.start", "performanceDeck.loadScene" })
        for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0 })
            for (const int block : { 64, 512, 1024, 2048, 4096 })
            {
                SCOPED_TRACE (method + " at " + std::to_string (rate) + " Hz, block " + std::to_string (block));
                const auto result
                    = render (method, { { "sampleRate", rate }, { "blockSize", block }, { "loopBars", 0.25 } });
                ASSERT_EQ (result.value ("success", false), true) << result.dump();

                const auto file = measureFile (result["outputPath"]);
                EXPECT_EQ (file.sampleRate, rate);
                EXPECT_GT (file.peak, 0.1f);
                EXPECT_NEAR (file.hz, a4, a4 * 0.01);

                EXPECT_NEAR (playLive(), a4, a4 * 0.01) << "live after the render";
            }
}

// A device restart at another rate and block size prepares the instrument
// for the device, and a render afterwards leaves it prepared for it again.
TEST_F (HostedPluginRender, InstrumentFollowsTheDeviceToAnotherRateAndBlockSize)
{
    makeSineScene();
    ASSERT_NEAR (playLive(), a4, a4 * 0.01);

    auto& devices = app.getEngine().getDeviceManager();
    auto setup = devices.deviceManager.getAudioDeviceSetup();
    setup.sampleRate = 48000.0;
    setup.bufferSize = 2048;
    ASSERT_EQ (devices.deviceManager.setAudioDeviceSetup (setup, true), juce::String());
    app.pump (50ms);
    ASSERT_EQ (devices.getSampleRate(), 48000.0);
    ASSERT_EQ (devices.getBlockSize(), 2048);
    EXPECT_NEAR (playLive(), a4, a4 * 0.01) << "live at the new rate";

    const auto result = render ("scene.renderOnly", { { "sampleRate", 22050 }, { "blockSize", 512 }, { "loopBars", 0.25 } });
    ASSERT_EQ (result.value ("success", false), true) << result.dump();
    EXPECT_NEAR (measureFile (result["outputPath"]).hz, a4, a4 * 0.01);
    EXPECT_NEAR (playLive(), a4, a4 * 0.01) << "live after the render";
}
} // namespace
