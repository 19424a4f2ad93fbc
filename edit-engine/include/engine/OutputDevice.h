#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace engine
{

class DeviceManager;

// An output the Edit can route to. Objects are created and kept by the
// DeviceManager; a pointer stays valid for the device manager's whole life
// (outputs that vanish on a rescan are kept in its graveyard).
//
// Message thread, like the device manager, except isEnabled(): any thread.
class OutputDevice
{
public:
    OutputDevice (DeviceManager& owner, juce::String deviceID, juce::String name);
    virtual ~OutputDevice();

    OutputDevice (const OutputDevice&) = delete;
    OutputDevice& operator= (const OutputDevice&) = delete;

    // Stable across runs: project files store it.
    juce::String getDeviceID() const;
    juce::String getName() const;

    bool isEnabled() const;
    // Only flips the flag; the device manager broadcasts a change when it
    // really changes. A disabled output stays listed and routable, but silent.
    void setEnabled (bool shouldBeEnabled);

protected:
    DeviceManager& owner;

private:
    friend class DeviceManager;
    void setName (const juce::String& newName) { name = newName; }

    const juce::String deviceID;
    juce::String name;
    // Written on the message thread, read on any. The audio thread does not
    // read it: it goes by the device manager's mask of disabled channels.
    std::atomic<bool> enabled { true };
};

// One stereo pair of device channels, or one channel on its own (mono).
class WaveOutputDevice : public OutputDevice
{
public:
    // Channels are 0-based; rightChannel is -1 for a mono output.
    WaveOutputDevice (DeviceManager& owner, const juce::String& name, int leftChannel, int rightChannel);
    ~WaveOutputDevice() override;

    // "out:1-2" for channels 0 and 1, "out:5" for mono channel 4.
    static juce::String makeDeviceID (int leftChannel, int rightChannel);

    bool isStereoPair() const { return rightChannel >= 0; }
    int getLeftChannel() const { return leftChannel; }
    int getRightChannel() const { return rightChannel; }

private:
    const int leftChannel;
    const int rightChannel;
};

} // namespace engine
