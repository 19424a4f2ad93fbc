/*
 * Holds the identity and on/off state of an audio output, and builds a wave output's ID from its
 * channel numbers. Switching a device on or off tells the owning DeviceManager when the state has
 * really changed.
 */
#include "engine/OutputDevice.h"

#include "engine/DeviceManager.h"

namespace engine
{

OutputDevice::OutputDevice (DeviceManager& o, juce::String id, juce::String n)
    : owner (o), deviceID (std::move (id)), name (std::move (n))
{
}

OutputDevice::~OutputDevice() = default;

juce::String OutputDevice::getDeviceID() const { return deviceID; }
juce::String OutputDevice::getName() const { return name; }
bool OutputDevice::isEnabled() const { return enabled.load(); }

void OutputDevice::setEnabled (bool shouldBeEnabled)
{
    // The exchange returns the old value, so of several threads setting the same state just one
    // sends the notification.
    if (enabled.exchange (shouldBeEnabled) != shouldBeEnabled)
        owner.outputEnabledChanged (*this);
}

WaveOutputDevice::WaveOutputDevice (DeviceManager& o, const juce::String& n, int left, int right)
    : OutputDevice (o, makeDeviceID (left, right), n), leftChannel (left), rightChannel (right)
{
}

WaveOutputDevice::~WaveOutputDevice() = default;

juce::String WaveOutputDevice::makeDeviceID (int left, int right)
{
    // Channels are zero-based here and one-based in the ID, and a negative right channel means
    // there is none: (0, 1) gives "out:1-2" and (2, -1) gives "out:3".
    juce::String id = "out:" + juce::String (left + 1);
    if (right >= 0)
        id << "-" << juce::String (right + 1);
    return id;
}

} // namespace engine
