/*
 * Applies volume and pan to a track's audio. Volume is saved in decibels while its parameter works
 * in slider positions from 0 to 1, with conversions between the two. Setters clamp and write to
 * the state tree, then readState recomputes the cached decibel, gain and pan values that process
 * uses for each block.
 */
#include "engine/VolumeAndPanPlugin.h"

#include "engine/Identifiers.h"

#include <cmath>

namespace engine
{

namespace
{
    float clampDb (float dB)
    {
        // NaN fails the comparison and so falls to minDb, as negative infinity does; positive
        // infinity becomes maxDb.
        if (! std::isfinite (dB))
            return dB > 0 ? VolumeAndPanPlugin::maxDb : VolumeAndPanPlugin::minDb;
        return juce::jlimit (VolumeAndPanPlugin::minDb, VolumeAndPanPlugin::maxDb, dB);
    }

    float clampPan (float pan)
    {
        return std::isfinite (pan) ? juce::jlimit (-1.0f, 1.0f, pan) : 0.0f;
    }
}

float VolumeAndPanPlugin::decibelsToSliderPos (float dB)
{
    if (dB <= minDb)
        return 0.0f;
    // +6 dB maps to 1 and 0 dB to exp (-0.3), about 0.74.
    return juce::jlimit (0.0f, 1.0f, std::exp ((dB - 6.0f) / 20.0f));
}

float VolumeAndPanPlugin::sliderPosToDecibels (float position)
{
    // Written as a negated comparison so that NaN also ends up at minDb.
    if (! (position > 0.0f))
        return minDb;
    return clampDb (6.0f + 20.0f * std::log (position));
}

VolumeAndPanPlugin::VolumeAndPanPlugin (const PluginCreationInfo& info) : Plugin (info)
{
    volParam = addParameter (new AutomatableParameter (state, "volume", "Volume", { 0.0f, 1.0f },
                                                       decibelsToSliderPos (0.0f), IDs::volumeDb,
                                                       { [] (float pos) { return sliderPosToDecibels (pos); },
                                                         [] (float dB) { return decibelsToSliderPos (clampDb (dB)); } }));
    panParam = addParameter (new AutomatableParameter (state, "pan", "Pan", { -1.0f, 1.0f }, 0.0f, IDs::pan));
    readState();
}

void VolumeAndPanPlugin::setVolumeDb (float dB)
{
    state.setProperty (IDs::volumeDb, clampDb (dB), nullptr);
    readState();
}

void VolumeAndPanPlugin::setSliderPos (float position)
{
    setVolumeDb (sliderPosToDecibels (juce::jlimit (0.0f, 1.0f, position)));
}

void VolumeAndPanPlugin::setPan (float pan)
{
    state.setProperty (IDs::pan, clampPan (pan), nullptr);
    readState();
}

void VolumeAndPanPlugin::stateChanged (const juce::Identifier& property)
{
    if (property == IDs::volumeDb || property == IDs::pan)
        readState();
}

void VolumeAndPanPlugin::readState()
{
    // Clamped again on reading, because the tree can be changed without going through the setters.
    const float dB = clampDb (static_cast<float> (state.getProperty (IDs::volumeDb, 0.0f)));
    volumeDbValue.store (dB);
    // At minDb the gain is forced to zero, giving true silence instead of a tiny remainder.
    gainValue.store (dB <= minDb ? 0.0f : (dB == 0.0f ? 1.0f : std::pow (10.0f, dB / 20.0f)));
    panValue.store (clampPan (static_cast<float> (state.getProperty (IDs::pan, 0.0f))));
}

void VolumeAndPanPlugin::process (PluginRenderContext& rc) noexcept
{
    const float gain = getGain();
    const float pan = getPan();
    auto& buffer = rc.buffer;
    const int n = buffer.getNumSamples();

    // A mono buffer gets the left pan gain alone, and channels beyond the second are left as they
    // are.
    buffer.applyGain (0, 0, n, gain * leftGainForPan (pan));
    if (buffer.getNumChannels() > 1)
        buffer.applyGain (1, 0, n, gain * rightGainForPan (pan));
}

} // namespace engine
