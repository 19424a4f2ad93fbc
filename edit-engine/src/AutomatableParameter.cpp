/*
 * Keeps a parameter both as a state-tree property, optionally converted to another unit, and as a
 * value in the parameter's own range. setParameter writes both, while updateFromState rebuilds the
 * value from the property.
 */
#include "engine/AutomatableParameter.h"

namespace engine
{

AutomatableParameter::AutomatableParameter (juce::ValueTree pluginState, juce::String parameterID, juce::String n,
                                            juce::NormalisableRange<float> r, float def,
                                            juce::Identifier prop, Conversion c)
    : paramID (std::move (parameterID)), state (std::move (pluginState)), name (std::move (n)),
      range (r), defaultValue (def), property (prop), conversion (std::move (c)), value (def)
{
    updateFromState();
}

void AutomatableParameter::setParameter (float newValue, juce::NotificationType)
{
    newValue = range.snapToLegalValue (juce::jlimit (range.start, range.end, newValue));
    const float stored = conversion.valueToProperty ? conversion.valueToProperty (newValue) : newValue;
    // Not undoable, as no undo manager is passed. Listeners run inside this call, before the new
    // value is stored below.
    state.setProperty (property, stored, nullptr);
    value.store (newValue);
}

void AutomatableParameter::updateFromState()
{
    float v = defaultValue;

    if (state.hasProperty (property))
    {
        const float stored = static_cast<float> (state.getProperty (property));
        v = conversion.propertyToValue ? conversion.propertyToValue (stored) : stored;
    }

    // NaN would slip through jlimit, whose comparisons are all false for it; infinities also give
    // the default, not a range end.
    if (! std::isfinite (v))
        v = defaultValue;

    value.store (juce::jlimit (range.start, range.end, v));
}

} // namespace engine
