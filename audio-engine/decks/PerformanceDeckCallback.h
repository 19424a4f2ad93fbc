#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

class DeckManager;

// Plays the deck manager's performance and preview players on a real output
// device, as a second audio callback next to the engine's. The device manager
// adds its output to the engine's on the same channels, so each block leaves
// in the buffer exactly what the players contribute: the performance audio
// on its pair, the preview mixed on top of its pair, silence elsewhere.
//
// audioDeviceIOCallbackWithContext runs on the audio thread and allocates
// nothing; audioDeviceAboutToStart and audioDeviceStopped run on the thread
// that starts or stops the device, while the device manager keeps blocks
// from running.
class PerformanceDeckCallback : public juce::AudioIODeviceCallback
{
public:
    explicit PerformanceDeckCallback (DeckManager& deckManager);
    ~PerformanceDeckCallback() override = default;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& errorMessage) override;

private:
    DeckManager& deckManager;
    double sampleRate = 44100.0;
    int blockSize = 512;
    juce::Array<float> previewScratchLeft;
    juce::Array<float> previewScratchRight;

    JUCE_DECLARE_NON_COPYABLE (PerformanceDeckCallback)
};
