/*
 * Stands in for a sound driver: the type creates devices by name, and a device feeds blocks to the
 * one callback registered with it. A device goes through open, start, blocks, then stop or close;
 * start has no effect on a device that is not open. The callback pointer is shared by the thread
 * that starts and stops the device and the one that runs blocks, so a mutex guards it and is held
 * for the whole of a block. Once stop has taken the pointer out, no block is still inside the
 * callback.
 */
#pragma once

// A device type for tests: devices with chosen output channel names that run
// the real juce::AudioDeviceManager without hardware. A device is driven by
// hand (runBlock) or by its own thread (startThread).

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace engine_test
{

class TestAudioDevice : public juce::AudioIODevice
{
public:
    TestAudioDevice (const juce::String& name, juce::StringArray outputNames)
        : juce::AudioIODevice (name, "Test"), outputChannelNames (std::move (outputNames))
    {
    }

    // Joins the block thread while the members it uses still exist; destroying a std::thread that
    // is still joinable would end the process.
    ~TestAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return outputChannelNames; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 16, 64, 256, 512, 1024, 4096 }; }
    int getDefaultBufferSize() override { return 64; }

    // Returns an empty string, which JUCE reads as success. A rate or size of zero or less falls
    // back to 48000 and 64.
    juce::String open (const juce::BigInteger&, const juce::BigInteger& outputs, double rate, int size) override
    {
        activeOutputs = outputs;
        // Drops requested channels the device does not have. With two names and a mask of bits 0
        // to 3, the highest bit is 3, so four bits from bit 2 on are cleared and channels 0 and 1
        // stay. An empty mask has highest bit -1, so nothing is cleared.
        activeOutputs.setRange (outputChannelNames.size(), activeOutputs.getHighestBit() + 1, false);
        sampleRate = rate > 0 ? rate : 48000.0;
        blockSize = size > 0 ? size : 64;
        opened = true;
        return {};
    }

    void close() override
    {
        stop();
        opened = false;
    }

    bool isOpen() override { return opened; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        if (! opened || newCallback == nullptr)
            return;

        // The callback prepares itself before it is published, so no block can reach it
        // unprepared. The lock is not held yet, so it may call isPlaying here, which takes the
        // same mutex.
        newCallback->audioDeviceAboutToStart (this);
        const std::lock_guard<std::mutex> lock (callbackMutex);
        callback = newCallback;
    }

    // Must not be called from the block thread, which would then have to join itself. A second
    // call finds a null callback and notifies nobody.
    void stop() override
    {
        // Comes before the lock below: the thread needs that mutex to finish its block, so joining
        // while holding it would deadlock.
        stopThread();
        juce::AudioIODeviceCallback* old = nullptr;

        {
            const std::lock_guard<std::mutex> lock (callbackMutex);
            std::swap (old, callback);
        }

        // Called after the lock is released, so the callback may query the device.
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    bool isPlaying() override
    {
        const std::lock_guard<std::mutex> lock (callbackMutex);
        return callback != nullptr;
    }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    int getNumActiveOutputs() const { return activeOutputs.countNumberOfSetBits(); }

    // One block into the caller's buffers, as the device's driver would.
    void runBlock (float* const* outputs, int numOutputs, int numSamples)
    {
        // Held until the callback returns. The mutex is not recursive, so a callback must not call
        // isPlaying or stop from inside a block. Without a callback the caller's buffers are left
        // as they were.
        const std::lock_guard<std::mutex> lock (callbackMutex);

        if (callback != nullptr)
            callback->audioDeviceIOCallbackWithContext (nullptr, 0, outputs, numOutputs, numSamples, {});
    }

    // Runs blocks back to back on a thread of its own until stopThread.
    void startThread()
    {
        // Assigning to a std::thread that is still joinable ends the process, so an earlier thread
        // is joined first. The stop flag is cleared after that join, or the old thread could miss
        // it.
        stopThread();
        threadShouldStop = false;
        thread = std::thread ([this]
        {
            // Sized once when the thread begins, so open has to come before startThread. With no
            // active outputs the callback still gets one channel.
            juce::AudioBuffer<float> buffer (juce::jmax (1, getNumActiveOutputs()), blockSize);

            while (! threadShouldStop)
            {
                runBlock (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), blockSize);
                // Counts passes of this thread, including those with no callback registered;
                // blocks run by hand are not counted.
                blocksRun.fetch_add (1);
                std::this_thread::yield();
            }
        });
    }

    // Returns after the current block has finished. Calling it with no thread running is harmless,
    // since joinable is then false.
    void stopThread()
    {
        threadShouldStop = true;

        if (thread.joinable())
            thread.join();
    }

    std::atomic<int> blocksRun { 0 };

private:
    juce::StringArray outputChannelNames;
    juce::BigInteger activeOutputs;
    double sampleRate = 48000.0;
    int blockSize = 64;
    std::atomic<bool> opened { false };
    // Guards callback.
    std::mutex callbackMutex;
    juce::AudioIODeviceCallback* callback = nullptr;
    std::thread thread;
    std::atomic<bool> threadShouldStop { false };
};

// Type "Test"; each named device has its own output channel names. The
// first device is the default.
class TestDeviceType : public juce::AudioIODeviceType
{
public:
    explicit TestDeviceType (std::vector<std::pair<juce::String, juce::StringArray>> devicesToOffer)
        : juce::AudioIODeviceType ("Test"), devices (std::move (devicesToOffer))
    {
    }

    // The list is fixed at construction, so names are available without a scan.
    void scanForDevices() override {}

    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        juce::StringArray names;

        if (! wantInputNames)
            for (auto& device : devices)
                names.add (device.first);

        return names;
    }

    int getDefaultDeviceIndex (bool) const override { return 0; }

    // Matches by name, so of two devices with the same name the first index is returned. Asking
    // for an input index gives -1, because the list of input names is empty.
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
    }

    bool hasSeparateInputsAndOutputs() const override { return false; }

    // Makes a new device on each call, which the caller owns. An empty output name picks the first
    // device, an unknown one gives null, and the input name is ignored.
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String&) override
    {
        for (auto& device : devices)
        {
            if (device.first == outputName || outputName.isEmpty())
                return new TestAudioDevice (device.first, device.second);
        }

        return nullptr;
    }

private:
    std::vector<std::pair<juce::String, juce::StringArray>> devices;
};

// Output channel names "Out 1", "Out 2", ...
inline juce::StringArray makeChannelNames (int count, const juce::String& prefix = "Out ")
{
    juce::StringArray names;

    // Channel names count from 1 while channel bits count from 0: "Out 1" is bit 0.
    for (int i = 1; i <= count; ++i)
        names.add (prefix + juce::String (i));

    return names;
}

} // namespace engine_test
