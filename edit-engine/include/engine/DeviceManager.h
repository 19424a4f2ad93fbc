#pragma once

#include "engine/AudioRenderSource.h"
#include "engine/OutputDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine
{

// Owns the JUCE device manager, the list of wave outputs built from the
// current device's output channels, and the one audio callback that plays
// the published render source.
//
// Everything here is for the message thread, except the audio callback.
// A change message (asynchronous, coalesced) is sent when the output ids,
// names, enabled flags, the default output or the current JUCE device change;
// never for adding or removing an audio callback.
class DeviceManager : public juce::ChangeBroadcaster,
                      private juce::ChangeListener,
                      private juce::AsyncUpdater
{
public:
    DeviceManager();
    ~DeviceManager() override;

    DeviceManager (const DeviceManager&) = delete;
    DeviceManager& operator= (const DeviceManager&) = delete;

    // Used directly for the device type, set-up and extra audio callbacks.
    juce::AudioDeviceManager deviceManager;

    // Opens the default device (having none is fine), registers the engine's
    // audio callback once and builds the output list.
    void initialise (int numInputChannels, int numOutputChannels);

    void enableAllWaveOutputs();
    // Pairs (0,1), (2,3), ...; an odd last channel becomes a mono output.
    // This is the only layout built, so this keeps the list as it is.
    void setAllWaveOutputsToStereoPair();

    int getNumWaveOutDevices() const;
    WaveOutputDevice* getWaveOutDevice (int index) const;   // null outside the range
    WaveOutputDevice* getDefaultWaveOutDevice() const;       // first enabled output, or null
    int getNumOutputDevices() const;                         // wave outputs only
    OutputDevice* findOutputDeviceForID (const juce::String& deviceID) const;

    // The current device's values; 0 without a device.
    double getSampleRate() const;
    int getBlockSize() const;
    double getCpuUsage() const;   // 0..1

    // At most one source is played. Publishing or unpublishing (nullptr)
    // waits for a block that is running on the previous source to end, so
    // nothing reaches an unpublished source after this returns.
    void publishContext (AudioRenderSource* source);
    AudioRenderSource* getPublishedContext() const;

    // Builds the output list from these names exactly as a rescan of a
    // device with these output channels would.
    void setChannelNamesForTesting (const juce::StringArray& outputChannelNames);

    // The engine's own callback, as registered with the JUCE device manager.
    juce::AudioIODeviceCallback& getEngineCallback();

private:
    friend class OutputDevice;

    class EngineCallback : public juce::AudioIODeviceCallback
    {
    public:
        explicit EngineCallback (DeviceManager& o) : owner (o) {}

        void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                               float* const* outputChannelData, int numOutputChannels,
                                               int numSamples,
                                               const juce::AudioIODeviceCallbackContext& context) override;
        void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
        void audioDeviceStopped() override;

    private:
        DeviceManager& owner;
    };

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void handleAsyncUpdate() override;

    void rescanWaveOutputs();
    bool rebuildWaveOutputs (const juce::StringArray& outputChannelNames);   // true when the list changed
    void outputEnabledChanged (const OutputDevice& output);
    void updateDisabledChannelMask();
    bool isChannelDisabled (int channel) const noexcept;
    void renderBlock (float* const* outputs, int numOutputs, int numSamples) noexcept;

    EngineCallback engineCallback { *this };
    bool callbackRegistered = false;

    std::vector<std::unique_ptr<WaveOutputDevice>> waveOutputs;
    // Outputs that vanished in a rescan; callers may still hold their pointers.
    std::vector<std::unique_ptr<WaveOutputDevice>> graveyard;

    // What the last rescan saw of the JUCE device, to notice a device change.
    juce::String lastDeviceTypeName, lastDeviceName;

    // Channels of disabled outputs, silenced after the source has rendered.
    static constexpr int maxSilencedChannels = 512;
    std::array<std::atomic<std::uint64_t>, maxSilencedChannels / 64> disabledChannelMask {};

    // The audio thread only ever tries this lock.
    juce::SpinLock publishLock;
    AudioRenderSource* publishedSource = nullptr;
};

} // namespace engine
