#pragma once

#include "engine/Plugin.h"

namespace engine
{

// A test tone: a sine at the set level on both channels, sounding for as
// long as the plug-in is enabled and processed (MIDI is not needed).
class ToneGeneratorPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "toneGenerator";

    explicit ToneGeneratorPlugin (const PluginCreationInfo&);

    juce::String getName() const override { return "Tone Generator"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    void prepare (double sampleRate, int maximumBlockSize) override;
    void reset() override;
    void process (PluginRenderContext&) noexcept override;

    AutomatableParameter* frequencyParam = nullptr;   // "Frequency", 1..22050 Hz
    AutomatableParameter* levelParam = nullptr;       // "Level", 0..1

    // The same two properties, for callers that set them directly.
    juce::CachedValue<float> frequency, level;

private:
    double sampleRate = 44100.0;
    double phase = 0.0;   // audio thread after prepare
};

} // namespace engine
