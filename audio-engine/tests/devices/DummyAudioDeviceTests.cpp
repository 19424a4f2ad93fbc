/*
 * Tests the dummy audio device from the outside, comparing its reported properties, its printed
 * log lines and the blocks it delivers to callbacks. Helpers at the top capture the log, build
 * channel masks, record callbacks and poll with a time limit. The early tests check the device's
 * description and the results of open, and the middle ones run its audio thread to check start,
 * stop, pacing and post-processing. The last test puts the device under engine::DeviceManager and
 * checks that engine audio reaches the post-process step. Block counters are atomic because
 * callbacks update them on the audio thread while the test thread polls them.
 */
#include "devices/DummyAudioDevice.h"
#include "devices/VirtualDeviceSetup.h"
#include "tests/support/LogCapture.h"

#include "engine/DeviceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using namespace std::chrono_literals;

// Collects what the device prints. Read it only once the device thread has
// been joined.
class LogOutputCapture
{
public:
    LogOutputCapture() { nuvtest::captureLogOutput(); }
    ~LogOutputCapture() { nuvtest::takeLogOutput(); }

    std::string text()
    {
        // Each take is appended to what earlier calls returned, so repeated calls give the whole
        // log since construction or the last clear(), not just the new part. Capture is restarted
        // at once so that later output is kept too.
        kept += nuvtest::takeLogOutput();
        nuvtest::captureLogOutput();
        return kept;
    }

    void clear()
    {
        // The pending output is taken and discarded as well as the kept text; otherwise older
        // lines would turn up in the next text().
        nuvtest::takeLogOutput();
        nuvtest::captureLogOutput();
        kept.clear();
    }

private:
    std::string kept;
};

juce::BigInteger channelBits (std::initializer_list<int> channels)
{
    // Bit n stands for zero-based channel n, so { 2, 3 } yields a mask with two bits set and bits
    // 0 and 1 clear. A repeated channel changes nothing.
    juce::BigInteger bits;
    for (auto c : channels)
        bits.setBit (c);
    return bits;
}

juce::BigInteger firstChannels (int count)
{
    juce::BigInteger bits;
    // A count of 4 sets bits 0 to 3.
    bits.setRange (0, count, true);
    return bits;
}

// Records what the device hands to the engine's callback; fills every
// channel with 1.
class RecordingCallback : public juce::AudioIODeviceCallback
{
public:
    void audioDeviceIOCallbackWithContext (const float* const*, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        lastInputs = numInputs;
        lastOutputs = numOutputs;
        lastSamples = numSamples;

        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::fill (outputs[c], 1.0f, numSamples);

        // Counted last, after the sizes are stored and the outputs filled, so a test that has seen
        // the count rise can rely on the last* values being set.
        blocks.fetch_add (1);
    }

    void audioDeviceAboutToStart (juce::AudioIODevice* device) override
    {
        startedWith = device;
        ++starts;
    }

    void audioDeviceStopped() override { ++stops; }

    std::atomic<int> blocks { 0 };
    // -1 means no block has arrived yet, which keeps it distinct from a real report of 0 inputs.
    std::atomic<int> lastInputs { -1 }, lastOutputs { -1 }, lastSamples { -1 };
    // These plain members are read by the tests straight after start(), stop() or destruction, so
    // the device must have made the matching notification before that call returns.
    juce::AudioIODevice* startedWith = nullptr;
    int starts = 0, stops = 0;
};

// Polls about once per millisecond and returns false once the limit has passed. The condition is
// tested before the clock, so one that already holds succeeds whatever the limit.
bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for (1ms);
    }
    return true;
}

TEST (DummyAudioDevice, DescribesItself)
{
    LogOutputCapture capture;
    DummyAudioDevice device;

    EXPECT_EQ (device.getName(), "Dummy Audio Device");
    EXPECT_EQ (device.getTypeName(), "Dummy");
    EXPECT_EQ (device.getOutputChannelNames(),
               juce::StringArray ({ "Output 1 (CUE L)", "Output 2 (CUE R)", "Output 3 (MAIN L)", "Output 4 (MAIN R)" }));
    EXPECT_TRUE (device.getInputChannelNames().isEmpty());
    EXPECT_EQ (device.getAvailableSampleRates(), juce::Array<double> ({ 44100.0, 48000.0, 96000.0 }));
    EXPECT_EQ (device.getAvailableBufferSizes(), juce::Array<int> ({ 128, 256, 512, 1024, 2048 }));
    EXPECT_EQ (device.getDefaultBufferSize(), 512);
    // The device has not been opened yet, so these are its initial settings. The output latency
    // below equals the buffer size, and follows it when open() changes the size.
    EXPECT_EQ (device.getCurrentSampleRate(), 48000.0);
    EXPECT_EQ (device.getCurrentBufferSizeSamples(), 512);
    EXPECT_EQ (device.getCurrentBitDepth(), 32);
    EXPECT_EQ (device.getActiveOutputChannels(), firstChannels (4));
    EXPECT_TRUE (device.getActiveInputChannels().isZero());
    EXPECT_EQ (device.getOutputLatencyInSamples(), 512);
    EXPECT_EQ (device.getInputLatencyInSamples(), 0);
    EXPECT_FALSE (device.isOpen());
    EXPECT_FALSE (device.isPlaying());
    EXPECT_EQ (device.getXRunCount(), -1);

    DummyAudioDeviceType type;
    EXPECT_EQ (type.getTypeName(), "Dummy");
    EXPECT_EQ (type.getDeviceNames (false), juce::StringArray ("Dummy Audio Device"));
    // The same name is listed for inputs and outputs, although the device itself has no input
    // channel names.
    EXPECT_EQ (type.getDeviceNames (true), juce::StringArray ("Dummy Audio Device"));
    EXPECT_EQ (type.getDefaultDeviceIndex (false), 0);
    EXPECT_EQ (type.getIndexOfDevice (&device, false), 0);
    EXPECT_EQ (type.getIndexOfDevice (nullptr, false), -1);
    EXPECT_FALSE (type.hasSeparateInputsAndOutputs());

    // The requested names match no listed device, yet a dummy device must still be created.
    // createDevice returns a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<juce::AudioIODevice> created (type.createDevice ("Some Other Name", "x"));
    ASSERT_NE (dynamic_cast<DummyAudioDevice*> (created.get()), nullptr);
    EXPECT_NE (DummyAudioDevice::create(), nullptr);
}

TEST (DummyAudioDevice, OpenUsesTheFirstChannelsUpToFour)
{
    struct Case
    {
        juce::BigInteger requested;
        juce::BigInteger active;
        const char* logLine;
    };

    // Only the number of requested bits matters, not their positions: { 2, 3 } opens channels 0
    // and 1, and { 5 } opens channel 0 alone. Eight requested channels are capped at four, and an
    // empty request gives all four rather than none.
    const Case cases[] {
        { firstChannels (8), firstChannels (4), "[DummyAudioDevice] Opened: 44100 Hz, 512 samples, 4 output channels (requested 8)\n" },
        { {}, firstChannels (4), "[DummyAudioDevice] Opened: 44100 Hz, 512 samples, 4 output channels (requested 0)\n" },
        { channelBits ({ 2, 3 }), firstChannels (2), "[DummyAudioDevice] Opened: 44100 Hz, 512 samples, 2 output channels (requested 2)\n" },
        { channelBits ({ 5 }), firstChannels (1), "[DummyAudioDevice] Opened: 44100 Hz, 512 samples, 1 output channels (requested 1)\n" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.logLine);
        LogOutputCapture capture;
        DummyAudioDevice device;

        // One input bit is passed so that the check below can show the input mask is reported back
        // as requested.
        EXPECT_EQ (device.open (channelBits ({ 0 }), c.requested, 44100.0, 512), juce::String());
        EXPECT_TRUE (device.isOpen());
        EXPECT_EQ (device.getActiveOutputChannels(), c.active);
        EXPECT_EQ (device.getActiveInputChannels(), channelBits ({ 0 }));
        EXPECT_EQ (capture.text(), c.logLine);
        EXPECT_EQ (device.getLastError(), juce::String());
    }

    LogOutputCapture capture;
    DummyAudioDevice device;
    device.open ({}, firstChannels (2), 48000.0, 256);
    capture.clear();
    // Opening an open device closes it first, hence the Closed line ahead of the second Opened
    // line. The clear() above removes the first Opened line so the whole text can be compared.
    device.open ({}, firstChannels (4), 96000.0, 128);
    EXPECT_EQ (capture.text(), "[DummyAudioDevice] Closed\n"
                               "[DummyAudioDevice] Opened: 96000 Hz, 128 samples, 4 output channels (requested 4)\n");
    EXPECT_EQ (device.getCurrentSampleRate(), 96000.0);
    EXPECT_EQ (device.getCurrentBufferSizeSamples(), 128);
    EXPECT_EQ (device.getOutputLatencyInSamples(), 128);
    EXPECT_EQ (device.getLastError(), juce::String());
}

TEST (DummyAudioDevice, StartStopAndClose)
{
    LogOutputCapture capture;
    // Declared before the device so that it is destroyed after it; the device may still call it
    // while being torn down.
    RecordingCallback callback;
    DummyAudioDevice device;

    device.start (&callback);   // not open: nothing happens
    EXPECT_FALSE (device.isPlaying());
    EXPECT_EQ (callback.starts, 0);

    device.open ({}, firstChannels (4), 48000.0, 128);
    device.start (&callback);
    EXPECT_TRUE (device.isPlaying());
    EXPECT_EQ (callback.starts, 1);
    EXPECT_EQ (callback.startedWith, &device);
    device.start (&callback);   // already playing
    EXPECT_EQ (callback.starts, 1);

    // A block of 128 samples at 48000 Hz lasts about 2.67 ms, so three blocks need roughly 8 ms,
    // far inside the two-second limit.
    ASSERT_TRUE (waitFor ([&] { return callback.blocks.load() >= 3; }));
    EXPECT_EQ (callback.lastInputs.load(), 0);
    EXPECT_EQ (callback.lastOutputs.load(), 4);
    EXPECT_EQ (callback.lastSamples.load(), 128);

    device.stop();
    EXPECT_FALSE (device.isPlaying());
    EXPECT_TRUE (device.isOpen());
    EXPECT_EQ (callback.stops, 1);
    const int blocksAtStop = callback.blocks.load();
    // 20 ms spans about seven block periods, long enough for a thread that was still running to
    // show up in the count.
    std::this_thread::sleep_for (20ms);
    EXPECT_EQ (callback.blocks.load(), blocksAtStop) << "no block after stop returns";

    const auto log = capture.text();
    EXPECT_NE (log.find ("[DummyAudioDevice] Started audio processing thread\n"), std::string::npos);
    // The 2.67 ms period is logged in whole milliseconds, cut down to 2.
    EXPECT_NE (log.find ("[DummyAudioDevice] Audio thread started, interval: 2ms\n"), std::string::npos);
    EXPECT_NE (log.find ("[DummyAudioDevice] Audio thread stopped\n"), std::string::npos);
    EXPECT_NE (log.find ("[DummyAudioDevice] Stopped\n"), std::string::npos);

    capture.clear();
    device.stop();   // not playing: silent no-op
    EXPECT_EQ (capture.text(), "");
    EXPECT_EQ (callback.stops, 1);

    device.close();
    EXPECT_FALSE (device.isOpen());
    EXPECT_EQ (capture.text(), "[DummyAudioDevice] Closed\n");

    // Destroying a playing device stops it first.
    auto playingDevice = DummyAudioDevice::create();
    playingDevice->open ({}, firstChannels (4), 48000.0, 128);
    playingDevice->start (&callback);
    playingDevice.reset();
    EXPECT_EQ (callback.stops, 2);
}

TEST (DummyAudioDevice, KeepsRealTimePaceOnAnAbsoluteSchedule)
{
    LogOutputCapture capture;
    RecordingCallback callback;
    DummyAudioDevice device;
    device.open ({}, firstChannels (4), 44100.0, 512);

    // Read before start() and again after stop(), so the measured time covers all playback and
    // gives a true upper bound on the blocks due.
    const auto started = std::chrono::steady_clock::now();
    device.start (&callback);
    std::this_thread::sleep_for (300ms);
    device.stop();
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // A block is due every 11609 us; the schedule may lag under load, but
    // it can never run ahead of real time.
    const auto due = std::chrono::duration_cast<std::chrono::microseconds> (elapsed).count() / 11609 + 1;
    // The added 1 allows for a block at time zero. With 300 ms elapsed, 300000 / 11609 gives 25,
    // so up to 26 blocks pass; a thread sleeping only the logged 11 ms could reach 28. The lower
    // bound is just above zero because a loaded machine may lag.
    EXPECT_GT (callback.blocks.load(), 0);
    EXPECT_LE (callback.blocks.load(), due);
    EXPECT_NE (capture.text().find ("[DummyAudioDevice] Audio thread started, interval: 11ms\n"), std::string::npos);
}

TEST (DummyAudioDevice, PostProcessSeesTheEngineBlockAndStopsWhenCleared)
{
    LogOutputCapture capture;
    RecordingCallback callback;
    DummyAudioDevice device;
    device.open ({}, firstChannels (4), 48000.0, 128);

    std::atomic<int> calls { 0 }, callsAfterClear { 0 }, blocksWithoutEngineAudio { 0 };
    std::atomic<bool> cleared { false };

    auto postProcess = [&] (float* const* channels, int numChannels, int numSamples)
    {
        // The flag is raised only after the clearing call has returned, so a call that sees it
        // began too late.
        if (cleared)
            callsAfterClear.fetch_add (1);

        // The engine callback writes 1 and this function later overwrites channels 3-4 with 0.5,
        // so finding 1 in the last sample of channel 4 shows the engine's fill came first.
        if (numChannels != 4 || numSamples != 128 || channels[3][numSamples - 1] != 1.0f)
            blocksWithoutEngineAudio.fetch_add (1);

        // Replaces channels 3-4, as the deck audio path does.
        for (int c = 2; c < numChannels; ++c)
            juce::FloatVectorOperations::fill (channels[c], 0.5f, numSamples);

        calls.fetch_add (1);
    };

    device.setPostProcessCallback (postProcess);
    device.start (&callback);

    for (int round = 0; round < 20; ++round)
    {
        // Lowered before the callback is installed again; in the other order, a legitimate new
        // call could be counted as a late one.
        cleared = false;
        device.setPostProcessCallback (postProcess);
        const int before = calls.load();
        ASSERT_TRUE (waitFor ([&] { return calls.load() > before; }));
        device.setPostProcessCallback ({});
        cleared = true;
        // The pause is shorter than one 2.67 ms block, and the 20 rounds let the clear fall at
        // different points of the device's cycle.
        std::this_thread::sleep_for (1ms);
    }

    device.stop();
    EXPECT_EQ (callsAfterClear.load(), 0);
    EXPECT_EQ (blocksWithoutEngineAudio.load(), 0);

    const auto log = capture.text();
    EXPECT_NE (log.find ("[DummyAudioDevice] Post-process callback set\n"), std::string::npos);
    EXPECT_NE (log.find ("[DummyAudioDevice] Post-process callback cleared\n"), std::string::npos);
}

// A source that counts the blocks it renders.
class CountingSource : public engine::AudioRenderSource
{
public:
    void processBlock (float* const* outputs, int numChannels, int numSamples) noexcept override
    {
        for (int c = 0; c < numChannels; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::fill (outputs[c], 0.25f, numSamples);
        blocks.fetch_add (1);
    }

    void deviceConfigurationChanged() override { ++configurationChanges; }

    std::atomic<int> blocks { 0 };
    int configurationChanges = 0;
};

// The entry point's virtual path: the engine's callback, registered before
// the device type exists, plays through the virtual device.
TEST (DummyAudioDevice, DrivesTheEngineThroughTheDeviceManager)
{
    LogOutputCapture capture;
    // Declared before the device manager so that JUCE's message system outlives it.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::DeviceManager devices;
    devices.initialise (0, 512);
    devices.enableAllWaveOutputs();
    devices.setAllWaveOutputsToStereoPair();

    CountingSource source;
    devices.publishContext (&source);

    auto& juceDevices = devices.deviceManager;
    ASSERT_EQ (setUpVirtualDevice (juceDevices), juce::String());

    auto* dummy = dynamic_cast<DummyAudioDevice*> (juceDevices.getCurrentAudioDevice());
    ASSERT_NE (dummy, nullptr);

    std::atomic<int> postBlocks { 0 }, postBlocksWithoutEngineAudio { 0 };
    dummy->setPostProcessCallback ([&] (float* const* channels, int numChannels, int numSamples)
    {
        // Counts channels rather than blocks: one block without engine audio on all four channels
        // adds 4.
        for (int c = 0; c < numChannels; ++c)
            if (channels[c][numSamples - 1] != 0.25f)
                postBlocksWithoutEngineAudio.fetch_add (1);
        postBlocks.fetch_add (1);
    });

    // JUCE delivers device change notifications through the message loop, so it has to run before
    // the wave device list is checked.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    // Four channels grouped in stereo pairs make two devices, with IDs that number channels from
    // 1. The indexed lookups below depend on this count, so a mismatch ends the test here.
    ASSERT_EQ (devices.getNumWaveOutDevices(), 2);
    EXPECT_EQ (devices.getWaveOutDevice (0)->getDeviceID(), "out:1-2");
    EXPECT_EQ (devices.getWaveOutDevice (0)->getName(), "Output 1 (CUE L) + Output 2 (CUE R)");
    EXPECT_EQ (devices.getWaveOutDevice (1)->getDeviceID(), "out:3-4");
    EXPECT_EQ (devices.getWaveOutDevice (1)->getName(), "Output 3 (MAIN L) + Output 4 (MAIN R)");
    EXPECT_EQ (devices.getDefaultWaveOutDevice(), devices.getWaveOutDevice (0));
    EXPECT_EQ (devices.getNumOutputDevices(), 2);
    EXPECT_EQ (devices.getSampleRate(), 44100.0);
    EXPECT_EQ (devices.getBlockSize(), 512);
    EXPECT_GE (source.configurationChanges, 1);

    ASSERT_TRUE (waitFor ([&] { return source.blocks.load() > 2 && postBlocks.load() > 2; }));
    EXPECT_EQ (postBlocksWithoutEngineAudio.load(), 0);

    // The post-process function refers to local counters and the engine holds a pointer to the
    // local source. Both are destroyed before the device manager, so they are detached first.
    dummy->setPostProcessCallback ({});
    devices.publishContext (nullptr);
}

} // namespace
