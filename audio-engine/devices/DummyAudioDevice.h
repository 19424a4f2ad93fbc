#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// An output device without hardware: its own thread calls the audio callback
// at the pace of a real device and the audio is discarded. Lets the engine,
// the meters and the decks run on machines without a sound card.
class DummyAudioDevice : public juce::AudioIODevice
{
public:
    // Called after the engine has filled each block, on the device thread.
    using PostProcessCallback = std::function<void (float* const* channels, int numChannels, int numSamples)>;

    static constexpr int maxOutputChannels = 4;

    DummyAudioDevice();
    ~DummyAudioDevice() override;

    static std::unique_ptr<DummyAudioDevice> create();

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;

    // An empty function clears it. Once this returns, the previous function
    // is not called again.
    void setPostProcessCallback (PostProcessCallback newCallback);

private:
    void audioThreadFunc();

    std::atomic<bool> deviceOpen { false };
    std::atomic<bool> playing { false };
    std::atomic<bool> shouldStop { false };
    juce::AudioIODeviceCallback* callback = nullptr;   // not owned
    std::unique_ptr<std::thread> audioThread;
    double sampleRate = 48000.0;
    int bufferSize = 512;
    juce::BigInteger activeOutputs;
    juce::BigInteger activeInputs;
    PostProcessCallback postProcessCallback;
    std::mutex mutex;   // guards postProcessCallback

    JUCE_DECLARE_NON_COPYABLE (DummyAudioDevice)
};

// Makes the virtual device known to the JUCE device manager as type "Dummy".
class DummyAudioDeviceType : public juce::AudioIODeviceType
{
public:
    DummyAudioDeviceType();
    ~DummyAudioDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames = false) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

private:
    juce::StringArray deviceNames { "Dummy Audio Device" };

    JUCE_DECLARE_NON_COPYABLE (DummyAudioDeviceType)
};
