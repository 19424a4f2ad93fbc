#pragma once

#include "devices/DummyAudioDevice.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace nuvtest
{
// Selects the virtual device on a device manager the way start-up does:
// 44100 Hz, 512-sample blocks, output channels 1 to 4. Returns the set-up's
// error text (empty on success).
inline juce::String openVirtualDevice (juce::AudioDeviceManager& devices)
{
    devices.addAudioDeviceType (std::make_unique<DummyAudioDeviceType>());
    devices.setCurrentAudioDeviceType ("Dummy", true);

    auto setup = devices.getAudioDeviceSetup();
    setup.outputDeviceName = "Dummy Audio Device";
    setup.sampleRate = 44100.0;
    setup.bufferSize = 512;
    setup.outputChannels.clear();
    setup.outputChannels.setRange (0, 4, true);
    setup.useDefaultOutputChannels = false;
    return devices.setAudioDeviceSetup (setup, true);
}
} // namespace nuvtest
