#pragma once

#include "engine/Plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace engine
{

class ExternalPlugin;

// A parameter of a hosted processor, in the processor's normalised 0..1
// range. Message thread only (the processor reads its own parameters).
class ExternalAutomatableParameter : public AutomatableParameter
{
public:
    ExternalAutomatableParameter (ExternalPlugin&, int processorParameterIndex, const juce::String& name);

    float getCurrentValue() const noexcept override;
    // Clamps to 0..1; with a notification the processor tells its host too.
    void setParameter (float newValue, juce::NotificationType = juce::sendNotification) override;
    void updateFromState() override {}

private:
    juce::AudioProcessorParameter* getProcessorParameter() const noexcept;

    ExternalPlugin& owner;
    const int processorIndex;
};

// A hosted plug-in (a VST3 processor). Its node has the type "vst", keeps
// the full plug-in description as a child (so a reload needs no scan) and
// the processor's state as Base64 text in "state".
// Processors are created, prepared and destroyed on the message thread;
// the audio thread only calls process().
class ExternalPlugin : public Plugin
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ExternalPlugin>;
    static constexpr const char* xmlTypeName = "vst";
    // The type of the child that holds the plug-in description.
    static constexpr const char* descriptionNodeType = "PLUGIN";

    // Builds the processor from the node's description and restores its
    // "state". A description that cannot be instantiated (a deleted bundle)
    // gives a plug-in without a processor whose node stays untouched.
    explicit ExternalPlugin (const PluginCreationInfo&);
    ~ExternalPlugin() override;

    // A fresh node for a description (no id yet).
    static juce::ValueTree createNode (const juce::PluginDescription&);

    juce::String getName() const override { return description.name; }
    juce::String getPluginType() const override { return xmlTypeName; }

    juce::AudioPluginInstance* getAudioPluginInstance() const noexcept { return processor.get(); }
    const juce::PluginDescription& getPluginDescription() const noexcept { return description; }
    bool isSynth() const noexcept { return description.isInstrument; }
    // Why the processor could not be created (empty when it was).
    const juce::String& getLoadError() const noexcept { return loadError; }

    // Writes the processor's state into "state".
    void flushPluginStateToValueTree() override;
    // Decodes the given tree's "state" into the processor. Text that does not
    // decode changes nothing.
    void restorePluginStateFromValueTree (const juce::ValueTree&) override;
    // The bytes "state" holds (empty when it holds nothing that decodes).
    juce::MemoryBlock getPluginStateFromTree() const;

    void prepare (double sampleRate, int maximumBlockSize) override;
    // Audio thread. A busy processor (being reset or replaced) gives one
    // silent block.
    void process (PluginRenderContext&) noexcept override;
    // Serialised against process(): the audio thread only tries that lock.
    void reset() override;

    static bool decodeState (const juce::String& text, juce::MemoryBlock& result);

private:
    void removedFromEdit() override;
    void returnedToEdit() override;

    std::unique_ptr<juce::AudioPluginInstance> createInstance();
    void prepareInstance (juce::AudioPluginInstance&, double rate, int block);
    void restoreStateInto (juce::AudioPluginInstance&, const juce::String& stateText);
    void releaseInstance();

    juce::PluginDescription description;
    juce::String loadError;
    std::unique_ptr<juce::AudioPluginInstance> processor;
    juce::SpinLock processLock;
    juce::AudioBuffer<float> ioBuffer;   // sized in prepare for the processor's channels and block
    int numInputs = 0, numOutputs = 0;
};

} // namespace engine
