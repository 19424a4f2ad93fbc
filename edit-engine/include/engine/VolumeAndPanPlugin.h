#pragma once

#include "engine/Plugin.h"

namespace engine
{

// Track fader and balance pan. The volume is stored in dB (-100..+6), so
// 0 dB stays exact; the "Volume" parameter is the fader position.
// The getters and the laws: any thread (the audio thread reads the gain and
// the pan of folder faders every block); the setters: message thread.
class VolumeAndPanPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "volume";
    static constexpr float minDb = -100.0f, maxDb = 6.0f;

    explicit VolumeAndPanPlugin (const PluginCreationInfo&);

    juce::String getName() const override { return "Volume & Pan Plugin"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    float getVolumeDb() const noexcept { return volumeDbValue.load(); }
    void setVolumeDb (float dB);
    float getSliderPos() const { return decibelsToSliderPos (getVolumeDb()); }
    void setSliderPos (float position);
    float getPan() const noexcept { return panValue.load(); }
    void setPan (float pan);

    // Fader law: position = e^((dB - 6) / 20), 0 at -100 dB and below.
    static float decibelsToSliderPos (float dB);
    static float sliderPosToDecibels (float position);
    // Balance law: full level on the side the pan moves towards.
    static float leftGainForPan (float pan) noexcept { return juce::jmin (1.0f, 1.0f - pan); }
    static float rightGainForPan (float pan) noexcept { return juce::jmin (1.0f, 1.0f + pan); }

    float getGain() const noexcept { return gainValue.load (std::memory_order_relaxed); }

    void process (PluginRenderContext&) noexcept override;

    AutomatableParameter* volParam = nullptr;   // "Volume", fader position
    AutomatableParameter* panParam = nullptr;   // "Pan", -1..+1

private:
    void stateChanged (const juce::Identifier&) override;
    void readState();

    std::atomic<float> volumeDbValue { 0.0f }, panValue { 0.0f }, gainValue { 1.0f };
};

} // namespace engine
