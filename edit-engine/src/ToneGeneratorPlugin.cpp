/*
 * Adds a sine wave to the audio already in the buffer, the same on the first two channels. The
 * phase carries over between blocks so the tone runs on without a jump, while prepare() and
 * reset() set it back to zero. Frequency and level are read once per block.
 */
#include "engine/ToneGeneratorPlugin.h"

#include "engine/Identifiers.h"

#include <cmath>

namespace engine
{

ToneGeneratorPlugin::ToneGeneratorPlugin (const PluginCreationInfo& info) : Plugin (info)
{
    // A parameter and its cached value below share one property and one default, so a change to
    // either must be made in both places.
    frequencyParam = addParameter (new AutomatableParameter (state, "frequency", "Frequency", { 1.0f, 22050.0f },
                                                             440.0f, IDs::frequency));
    levelParam = addParameter (new AutomatableParameter (state, "level", "Level", { 0.0f, 1.0f }, 0.5f, IDs::level));
    frequency.referTo (state, IDs::frequency, nullptr, 440.0f);
    level.referTo (state, IDs::level, nullptr, 0.5f);
}

void ToneGeneratorPlugin::prepare (double newRate, int maximumBlockSize)
{
    Plugin::prepare (newRate, maximumBlockSize);
    // process() divides by the rate, so zero or less falls back to 44100.
    sampleRate = newRate > 0 ? newRate : 44100.0;
    phase = 0.0;
}

void ToneGeneratorPlugin::reset()
{
    phase = 0.0;
}

void ToneGeneratorPlugin::process (PluginRenderContext& rc) noexcept
{
    // Radians per sample: 440 Hz at 44100 Hz gives about 0.0627.
    const double increment = juce::MathConstants<double>::twoPi * frequencyParam->getCurrentValue() / sampleRate;
    const float gain = levelParam->getCurrentValue();
    auto& buffer = rc.buffer;
    const int n = buffer.getNumSamples();
    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;

    double p = phase;
    for (int i = 0; i < n; ++i)
    {
        const float s = gain * static_cast<float> (std::sin (p));
        left[i] += s;
        if (right != nullptr)
            right[i] += s;
        p += increment;
    }

    // Wrapped to one turn, since a phase that kept growing would lose precision.
    phase = std::fmod (p, juce::MathConstants<double>::twoPi);
}

} // namespace engine
