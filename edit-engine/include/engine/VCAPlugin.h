#pragma once

#include "engine/Plugin.h"

namespace engine
{

// A plain folder's gain: scales every track below the folder.
// 0 dB is exactly unity. getVolumeDb() and getGain(): any thread (the audio
// thread reads the gain every block); setVolumeDb(): message thread.
class VCAPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "vca";

    explicit VCAPlugin (const PluginCreationInfo&);

    juce::String getName() const override { return "VCA"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    float getVolumeDb() const noexcept { return volParam->getCurrentValue(); }
    void setVolumeDb (float dB) { volParam->setParameter (dB); }
    float getGain() const noexcept;

    AutomatableParameter* volParam = nullptr;   // "Volume", dB (-100..+6)
};

} // namespace engine
