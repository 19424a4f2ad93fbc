/*
 * Brings up the dummy device through a JUCE device manager and logs what came of it. The type has
 * to be registered before it can be selected by name, and selected before the set-up that names
 * its device is applied.
 */
#include "devices/VirtualDeviceSetup.h"

#include "devices/DummyAudioDevice.h"
#include "support/Log.h"

#include <memory>

namespace
{
constexpr serverlog::Logger logger ("NUV-AudioEngine");

void logDeviceTypes (juce::AudioDeviceManager& deviceManager)
{
    logger.info ("Available device types:");
    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        logger.info ("  Type: ", type->getTypeName());
        for (const auto& name : type->getDeviceNames (false))
            logger.info ("    Device: ", name);
    }
}
} // namespace

// Asks the device rather than the requested set-up, so the log shows the values in force.
void logDeviceSettings (juce::AudioIODevice& device)
{
    logger.info ("Audio device: ", device.getName());
    logger.info ("Sample rate: ", device.getCurrentSampleRate());
    logger.info ("Buffer size: ", device.getCurrentBufferSizeSamples());
}

juce::String setUpVirtualDevice (juce::AudioDeviceManager& deviceManager)
{
    logger.info ("Using DummyAudioDevice for audio processing");

    auto dummyType = std::make_unique<DummyAudioDeviceType>();
    // The manager takes ownership on the next line, so this plain pointer is kept to reach the
    // type afterwards.
    auto* type = dummyType.get();
    deviceManager.addAudioDeviceType (std::move (dummyType));
    type->scanForDevices();

    logDeviceTypes (deviceManager);

    deviceManager.setCurrentAudioDeviceType ("Dummy", true);

    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = "Dummy Audio Device";
    setup.sampleRate = 44100.0;
    setup.bufferSize = 512;
    // Bits 0 to 3, which are the device's outputs 1 to 4.
    setup.outputChannels.setRange (0, 4, true);

    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
    {
        logger.error ("Failed to setup dummy device: ", error);
        return error;
    }

    logger.info ("DummyAudioDevice configured successfully");
    if (auto* device = deviceManager.getCurrentAudioDevice())
        logDeviceSettings (*device);
    return {};
}
