#include "engine/DeviceManager.h"

namespace engine
{

DeviceManager::DeviceManager()
{
    deviceManager.addChangeListener (this);
}

DeviceManager::~DeviceManager()
{
    cancelPendingUpdate();
    deviceManager.removeChangeListener (this);

    if (callbackRegistered)
        deviceManager.removeAudioCallback (&engineCallback);

    // Stop the device thread while everything it may touch still exists.
    deviceManager.closeAudioDevice();
}

void DeviceManager::initialise (int numInputChannels, int numOutputChannels)
{
    // No device at all is a valid outcome; the caller decides what to do then.
    deviceManager.initialise (numInputChannels, numOutputChannels, nullptr, true);

    // JUCE keeps its callback list across device and type changes, so one
    // registration serves every device that becomes current.
    if (! callbackRegistered)
    {
        deviceManager.addAudioCallback (&engineCallback);
        callbackRegistered = true;
    }

    rescanWaveOutputs();
}

void DeviceManager::enableAllWaveOutputs()
{
    for (auto& output : waveOutputs)
        output->setEnabled (true);
}

void DeviceManager::setAllWaveOutputsToStereoPair()
{
    // Pairs are the layout every rescan builds; nothing to convert.
}

int DeviceManager::getNumWaveOutDevices() const
{
    return (int) waveOutputs.size();
}

WaveOutputDevice* DeviceManager::getWaveOutDevice (int index) const
{
    if (index < 0 || index >= (int) waveOutputs.size())
        return nullptr;

    return waveOutputs[(size_t) index].get();
}

WaveOutputDevice* DeviceManager::getDefaultWaveOutDevice() const
{
    for (auto& output : waveOutputs)
        if (output->isEnabled())
            return output.get();

    return nullptr;
}

int DeviceManager::getNumOutputDevices() const
{
    return getNumWaveOutDevices();
}

OutputDevice* DeviceManager::findOutputDeviceForID (const juce::String& deviceID) const
{
    for (auto& output : waveOutputs)
        if (output->getDeviceID() == deviceID)
            return output.get();

    return nullptr;
}

double DeviceManager::getSampleRate() const
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return device->getCurrentSampleRate();

    return 0.0;
}

int DeviceManager::getBlockSize() const
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return device->getCurrentBufferSizeSamples();

    return 0;
}

double DeviceManager::getCpuUsage() const
{
    return deviceManager.getCpuUsage();
}

void DeviceManager::publishContext (AudioRenderSource* source)
{
    // Blocks while the audio thread is inside processBlock of the old source.
    const juce::SpinLock::ScopedLockType lock (publishLock);
    publishedSource = source;
}

AudioRenderSource* DeviceManager::getPublishedContext() const
{
    const juce::SpinLock::ScopedLockType lock (publishLock);
    return publishedSource;
}

void DeviceManager::setChannelNamesForTesting (const juce::StringArray& outputChannelNames)
{
    rebuildWaveOutputs (outputChannelNames);
}

juce::AudioIODeviceCallback& DeviceManager::getEngineCallback()
{
    return engineCallback;
}

void DeviceManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
    rescanWaveOutputs();
}

void DeviceManager::handleAsyncUpdate()
{
    // Read at delivery time: the source may have been unpublished since the
    // update was requested. Only this thread publishes, so it cannot change
    // while the call runs.
    if (auto* source = getPublishedContext())
        source->deviceConfigurationChanged();
}

void DeviceManager::rescanWaveOutputs()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    const auto typeName = device != nullptr ? device->getTypeName() : juce::String();
    const auto deviceName = device != nullptr ? device->getName() : juce::String();

    const bool deviceChanged = typeName != lastDeviceTypeName || deviceName != lastDeviceName;
    lastDeviceTypeName = typeName;
    lastDeviceName = deviceName;

    const bool outputsChanged = rebuildWaveOutputs (device != nullptr ? device->getOutputChannelNames()
                                                                      : juce::StringArray());

    if (deviceChanged && ! outputsChanged)
        sendChangeMessage();
}

bool DeviceManager::rebuildWaveOutputs (const juce::StringArray& names)
{
    std::vector<std::unique_ptr<WaveOutputDevice>> previous;
    previous.swap (waveOutputs);
    bool changed = false;

    auto takeSurvivor = [&previous] (const juce::String& id) -> std::unique_ptr<WaveOutputDevice>
    {
        for (auto& output : previous)
            if (output != nullptr && output->getDeviceID() == id)
                return std::move (output);

        return {};
    };

    for (int left = 0; left < names.size(); left += 2)
    {
        const int right = left + 1 < names.size() ? left + 1 : -1;
        const auto name = right >= 0 ? names[left] + " + " + names[right] : names[left];

        // Surviving ids keep their object (callers hold pointers) and flag.
        if (auto survivor = takeSurvivor (WaveOutputDevice::makeDeviceID (left, right)))
        {
            if (survivor->getName() != name)
            {
                survivor->setName (name);
                changed = true;
            }

            waveOutputs.push_back (std::move (survivor));
        }
        else
        {
            waveOutputs.push_back (std::make_unique<WaveOutputDevice> (*this, name, left, right));
            changed = true;
        }
    }

    for (auto& output : previous)
    {
        if (output != nullptr)
        {
            graveyard.push_back (std::move (output));
            changed = true;
        }
    }

    if (changed)
    {
        updateDisabledChannelMask();
        sendChangeMessage();
        triggerAsyncUpdate();   // the published source rebuilds for the new list
    }

    return changed;
}

void DeviceManager::outputEnabledChanged (const OutputDevice& output)
{
    // Outputs in the graveyard are no longer listed: nothing to announce.
    for (auto& listed : waveOutputs)
    {
        if (listed.get() == &output)
        {
            updateDisabledChannelMask();
            sendChangeMessage();
            return;
        }
    }
}

void DeviceManager::updateDisabledChannelMask()
{
    std::array<std::uint64_t, maxSilencedChannels / 64> mask {};

    auto addChannel = [&mask] (int channel)
    {
        if (channel >= 0 && channel < maxSilencedChannels)
            mask[(size_t) channel / 64] |= std::uint64_t { 1 } << (channel % 64);
    };

    for (auto& output : waveOutputs)
    {
        if (! output->isEnabled())
        {
            addChannel (output->getLeftChannel());
            addChannel (output->getRightChannel());
        }
    }

    for (size_t i = 0; i < mask.size(); ++i)
        disabledChannelMask[i].store (mask[i], std::memory_order_relaxed);
}

bool DeviceManager::isChannelDisabled (int channel) const noexcept
{
    if (channel < 0 || channel >= maxSilencedChannels)
        return false;

    const auto word = disabledChannelMask[(size_t) channel / 64].load (std::memory_order_relaxed);
    return (word >> (channel % 64)) & 1u;
}

void DeviceManager::renderBlock (float* const* outputs, int numOutputs, int numSamples) noexcept
{
    // JUCE sums later callbacks from a stale scratch buffer, so every channel
    // must be written, whatever the source does.
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);

    const juce::SpinLock::ScopedTryLockType lock (publishLock);

    if (! lock.isLocked() || publishedSource == nullptr)
        return;   // busy: this block stays silent

    publishedSource->processBlock (outputs, numOutputs, numSamples);

    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr && isChannelDisabled (channel))
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);
}

void DeviceManager::EngineCallback::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                                      float* const* outputChannelData,
                                                                      int numOutputChannels, int numSamples,
                                                                      const juce::AudioIODeviceCallbackContext&)
{
    owner.renderBlock (outputChannelData, numOutputChannels, numSamples);
}

void DeviceManager::EngineCallback::audioDeviceAboutToStart (juce::AudioIODevice*)
{
    // May run on any thread that adds a callback (a render job, say): only
    // post the rebuild from here.
    owner.triggerAsyncUpdate();
}

void DeviceManager::EngineCallback::audioDeviceStopped() {}

} // namespace engine
