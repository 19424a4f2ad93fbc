#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <functional>

namespace engine
{

// A plug-in parameter kept in one property of the plug-in's node. The value
// is in the parameter's own units (e.g. a fader position); an optional
// conversion maps it to and from what the property stores (e.g. dB).
// The audio thread reads getCurrentValue(); everything else is message thread.
class AutomatableParameter : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AutomatableParameter>;

    struct Conversion
    {
        std::function<float (float)> valueToProperty, propertyToValue;
    };

    AutomatableParameter (juce::ValueTree pluginState, juce::String parameterID, juce::String name,
                          juce::NormalisableRange<float> range, float defaultValue,
                          juce::Identifier property, Conversion conversion = {});

    const juce::String paramID;
    juce::String getParameterName() const { return name; }
    juce::NormalisableRange<float> getValueRange() const { return range; }
    float getDefaultValue() const { return defaultValue; }
    juce::Identifier getPropertyID() const { return property; }

    virtual float getCurrentValue() const noexcept { return value.load (std::memory_order_relaxed); }

    // Clamps to the range and stores it in the tree. The notification type
    // only matters to listeners of the tree; the audio value follows at once.
    virtual void setParameter (float newValue, juce::NotificationType = juce::sendNotification);

    // Re-reads the property (after a raw edit of the tree).
    virtual void updateFromState();

private:
    juce::ValueTree state;
    const juce::String name;
    const juce::NormalisableRange<float> range;
    const float defaultValue;
    const juce::Identifier property;
    const Conversion conversion;
    std::atomic<float> value;
};

} // namespace engine
