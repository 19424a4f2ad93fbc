/*
 * Stands in for a sound card by driving the audio callback from a thread of its own. open() fixes
 * the format and the channel set, start() prepares the callback and launches the thread, and the
 * thread then passes one zeroed block after another to the callback and to the post-process
 * function. stop() joins that thread before it lets go of the callback, and close(), a second
 * open() and the destructor all go through it. The format fields have no lock, because open()
 * changes them only when no audio thread is running.
 */
#include "devices/DummyAudioDevice.h"
#include "support/Log.h"
#include "support/SignalHandlers.h"

#include <array>
#include <chrono>
#include <sstream>
#include <vector>

namespace
{
constexpr serverlog::Logger logger ("DummyAudioDevice");

// Keeps six significant digits: 96000.0 gives 96000, and 176400.25 gives 176400.
juce::String formatNumber (double value)
{
    std::ostringstream stream;   // default stream form: 44100.0 prints as 44100
    stream << value;
    return stream.str();
}

} // namespace

DummyAudioDevice::DummyAudioDevice()
    : juce::AudioIODevice ("Dummy Audio Device", "Dummy")
{
    // Until open() replaces the set, bits 0 to 3 are on and four outputs count as active.
    activeOutputs.setRange (0, maxOutputChannels, true);
}

DummyAudioDevice::~DummyAudioDevice()
{
    // The thread uses this object's members, and destroying a std::thread that was not joined ends
    // the process.
    close();
}

std::unique_ptr<DummyAudioDevice> DummyAudioDevice::create()
{
    return std::make_unique<DummyAudioDevice>();
}

juce::StringArray DummyAudioDevice::getOutputChannelNames()
{
    return { "Output 1 (CUE L)", "Output 2 (CUE R)", "Output 3 (MAIN L)", "Output 4 (MAIN R)" };
}

juce::StringArray DummyAudioDevice::getInputChannelNames() { return {}; }
juce::Array<double> DummyAudioDevice::getAvailableSampleRates() { return { 44100.0, 48000.0, 96000.0 }; }
juce::Array<int> DummyAudioDevice::getAvailableBufferSizes() { return { 128, 256, 512, 1024, 2048 }; }
int DummyAudioDevice::getDefaultBufferSize() { return 512; }

juce::String DummyAudioDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                     double newSampleRate, int newBufferSize)
{
    // Ends a running thread first, since it laid out its buffer for the old block size. The
    // reopened device stays silent until start() is called again.
    if (deviceOpen)
        close();

    activeInputs = inputChannels;

    // Always the first channels, whichever were asked for.
    const int requested = outputChannels.countNumberOfSetBits();
    // Only the number of bits matters: a request for bits 2 and 3 opens channels 0 and 1, a
    // request for six opens four, and an empty request also opens four.
    int numOutputs = juce::jmin (requested, maxOutputChannels);
    if (numOutputs < 1)
        numOutputs = maxOutputChannels;

    activeOutputs.clear();
    activeOutputs.setRange (0, numOutputs, true);

    sampleRate = newSampleRate;
    bufferSize = newBufferSize;
    deviceOpen = true;

    logger.info ("Opened: " + formatNumber (sampleRate) + " Hz, " + juce::String (bufferSize) + " samples, "
                 + juce::String (numOutputs) + " output channels" + " (requested " + juce::String (requested) + ")");
    return {};
}

void DummyAudioDevice::close()
{
    stop();
    deviceOpen = false;
    logger.info ("Closed");
}

bool DummyAudioDevice::isOpen() { return deviceOpen; }

void DummyAudioDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    // A second start while playing is ignored, and the first callback stays in use.
    if (! deviceOpen || playing)
        return;

    callback = newCallback;
    // Both flags must be set before the thread exists: its loop ends on shouldStop and skips the
    // callback while playing is false.
    shouldStop = false;
    playing = true;

    // Runs on the caller's thread, so the callback has finished preparing before the first block
    // reaches it.
    if (callback != nullptr)
        callback->audioDeviceAboutToStart (this);

    audioThread = std::make_unique<std::thread> ([this] {
        useCrashStackOnThisThread();
        audioThreadFunc();
    });
    logger.info ("Started audio processing thread");
}

void DummyAudioDevice::stop()
{
    if (! playing)
        return;

    shouldStop = true;
    playing = false;

    if (audioThread != nullptr)
    {
        // The loop checks shouldStop once per block, so this can wait for the current block and
        // its sleep, about 12 ms for 512 samples at 44100 Hz. The device thread cannot join
        // itself, so stop() must come from another thread.
        audioThread->join();
        audioThread.reset();
    }

    // Follows the join, so no block is delivered after audioDeviceStopped().
    if (callback != nullptr)
    {
        callback->audioDeviceStopped();
        callback = nullptr;
    }

    logger.info ("Stopped");
}

bool DummyAudioDevice::isPlaying() { return playing; }
juce::String DummyAudioDevice::getLastError() { return {}; }
int DummyAudioDevice::getCurrentBufferSizeSamples() { return bufferSize; }
double DummyAudioDevice::getCurrentSampleRate() { return sampleRate; }
int DummyAudioDevice::getCurrentBitDepth() { return 32; }
juce::BigInteger DummyAudioDevice::getActiveOutputChannels() const { return activeOutputs; }
juce::BigInteger DummyAudioDevice::getActiveInputChannels() const { return activeInputs; }
int DummyAudioDevice::getOutputLatencyInSamples() { return bufferSize; }
int DummyAudioDevice::getInputLatencyInSamples() { return 0; }

void DummyAudioDevice::setPostProcessCallback (PostProcessCallback newCallback)
{
    // Read before the move below, which leaves newCallback in an unspecified state.
    const bool isSet = static_cast<bool> (newCallback);

    {
        // Waits for a running call on the device thread to end.
        const std::lock_guard<std::mutex> lock (mutex);
        postProcessCallback = std::move (newCallback);
    }

    logger.info (juce::String ("Post-process callback ") + (isSet ? "set" : "cleared"));
}

void DummyAudioDevice::audioThreadFunc()
{
    using Clock = std::chrono::steady_clock;

    // Whole microseconds, fraction dropped: 512 samples at 44100 Hz last 11609.98 µs and give
    // 11609.
    const auto interval = std::chrono::microseconds (
        (std::int64_t) ((double) bufferSize / sampleRate * 1000000.0));

    int numChannels = activeOutputs.countNumberOfSetBits();
    if (numChannels < 1)
        numChannels = 2;

    // Everything a block needs is prepared here: a block allocates nothing.
    constexpr int maxPointers = 8;
    const int numPointers = juce::jmin (numChannels, maxPointers);
    // One buffer holds the channels one after another: with 512 samples, channel 2 starts at index
    // 1024. Pointers past the last channel stay null.
    std::vector<float> block ((size_t) numChannels * (size_t) bufferSize, 0.0f);
    std::array<float*, maxPointers> channels {};

    for (int i = 0; i < numPointers; ++i)
        channels[(size_t) i] = block.data() + (size_t) i * (size_t) bufferSize;

    logger.info ("Audio thread started, interval: " + juce::String ((int) (interval.count() / 1000)) + "ms");

    const juce::AudioIODeviceCallbackContext context {};
    auto deadline = Clock::now();

    while (! shouldStop)
    {
        // Without this, a block that the callback does not overwrite would repeat the previous
        // samples.
        std::fill (block.begin(), block.end(), 0.0f);

        if (callback != nullptr && playing)
            callback->audioDeviceIOCallbackWithContext (nullptr, 0, channels.data(), numPointers, bufferSize, context);

        {
            // Held during the call, so a slow function delays setPostProcessCallback(). The
            // function must not call that setter itself, as the mutex is not recursive.
            const std::lock_guard<std::mutex> lock (mutex);

            if (postProcessCallback)
                postProcessCallback (channels.data(), numPointers, bufferSize);
        }

        // Absolute deadlines: a late block is followed at once by the next,
        // so the average rate stays exact and sleep drift does not add up.
        deadline += interval;
        std::this_thread::sleep_until (deadline);
    }

    logger.info ("Audio thread stopped");
}

DummyAudioDeviceType::DummyAudioDeviceType()
    : juce::AudioIODeviceType ("Dummy")
{
}

DummyAudioDeviceType::~DummyAudioDeviceType() = default;

// The list of names is fixed, so there is nothing to look for.
void DummyAudioDeviceType::scanForDevices() {}

juce::StringArray DummyAudioDeviceType::getDeviceNames (bool) const
{
    return deviceNames;
}

int DummyAudioDeviceType::getDefaultDeviceIndex (bool) const { return 0; }

int DummyAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool) const
{
    // With one device per type, the type name is enough to identify it. Null or a device of
    // another type gives -1.
    return device != nullptr && device->getTypeName() == "Dummy" ? 0 : -1;
}

bool DummyAudioDeviceType::hasSeparateInputsAndOutputs() const { return false; }

// Both names are ignored, and the caller owns the returned device.
juce::AudioIODevice* DummyAudioDeviceType::createDevice (const juce::String&, const juce::String&)
{
    return new DummyAudioDevice();
}
