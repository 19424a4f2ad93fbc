/*
 * Hosts a JUCE plug-in instance for an edit's plug-in node: the description child says what to
 * create, and the state property holds its saved state as Base64. An instance is created, given
 * its state and prepared before process() passes audio through it. processLock guards the instance
 * and ioBuffer against the audio thread, which only tries the lock and outputs silence when it
 * fails. Leaving the edit saves the state and frees the instance; returning creates a new one from
 * the node.
 */
#include "engine/ExternalPlugin.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"
#include "engine/PluginManager.h"

#include <iostream>

namespace engine
{

namespace
{
    const juce::Identifier stateProperty { "state" };
    const juce::Identifier descriptionNode { ExternalPlugin::descriptionNodeType };

    juce::PluginDescription readDescription (const juce::ValueTree& node)
    {
        juce::PluginDescription d;
        if (auto xml = node.getChildWithName (descriptionNode).createXml())
            d.loadFromXml (*xml);
        return d;
    }
}

//==============================================================================
ExternalAutomatableParameter::ExternalAutomatableParameter (ExternalPlugin& p, int index, const juce::String& n)
    : AutomatableParameter ({}, "param" + juce::String (index), n, { 0.0f, 1.0f }, 0.0f, {}),
      owner (p), processorIndex (index)
{
}

// The lookup goes through the owner each time because the instance can be released and replaced
// while this parameter lives on. The index is the position in the processor's full list; one
// outside it gives null, as juce::Array does.
juce::AudioProcessorParameter* ExternalAutomatableParameter::getProcessorParameter() const noexcept
{
    if (auto* instance = owner.getAudioPluginInstance())
        return instance->getParameters()[processorIndex];
    return nullptr;
}

float ExternalAutomatableParameter::getCurrentValue() const noexcept
{
    if (auto* p = getProcessorParameter())
        return p->getValue();
    return 0.0f;
}

// NaN and infinity are dropped and other values are clamped, so 1.3 is sent as 1.0. Without a
// processor the call does nothing.
void ExternalAutomatableParameter::setParameter (float newValue, juce::NotificationType notification)
{
    auto* p = getProcessorParameter();
    if (p == nullptr || ! std::isfinite (newValue))
        return;

    newValue = juce::jlimit (0.0f, 1.0f, newValue);
    if (notification == juce::dontSendNotification)
        p->setValue (newValue);
    else
        p->setValueNotifyingHost (newValue);
}

//==============================================================================
ExternalPlugin::ExternalPlugin (const PluginCreationInfo& info)
    : Plugin (info), description (readDescription (state))
{
    // Falls back to the name on the node, which names the plug-in in the load error and lets
    // returnedToEdit try again, as that needs a name.
    if (description.name.isEmpty())
        description.name = state.getChildWithName (descriptionNode).getProperty ("name").toString();

    // When this fails the plug-in object stays, without processor parameters, and process() clears
    // its buffer.
    processor = createInstance();
    if (processor == nullptr)
        return;

    restoreStateInto (*processor, state.getProperty (stateProperty).toString());

    const auto processorParameters = processor->getParameters();
    // The index counts skipped parameters too, so IDs keep matching the processor's own positions:
    // if number 1 is not automatable, param0 and param2 are added.
    for (int i = 0; i < processorParameters.size(); ++i)
        if (auto* p = processorParameters[i]; p != nullptr && p->isAutomatable())
            addParameter (new ExternalAutomatableParameter (*this, i, p->getName (100)));
}

ExternalPlugin::~ExternalPlugin()
{
    releaseInstance();
}

juce::ValueTree ExternalPlugin::createNode (const juce::PluginDescription& d)
{
    juce::ValueTree node (IDs::Plugin);
    node.setProperty (IDs::type, xmlTypeName, nullptr);
    if (auto xml = d.createXml())
        node.appendChild (juce::ValueTree::fromXml (*xml), nullptr);
    return node;
}

// Uses 44100 Hz and 512 samples while the device reports none. On failure loadError is left
// non-empty and the channel counts keep their earlier values.
std::unique_ptr<juce::AudioPluginInstance> ExternalPlugin::createInstance()
{
    auto& dm = edit.engine.getDeviceManager();
    const double rate = dm.getSampleRate() > 0 ? dm.getSampleRate() : 44100.0;
    const int block = dm.getBlockSize() > 0 ? dm.getBlockSize() : 512;

    loadError.clear();
    auto instance = edit.engine.getPluginManager().getFormatManager().createPluginInstance (description, rate, block,
                                                                                           loadError);
    if (instance == nullptr)
    {
        if (loadError.isEmpty())
            loadError = "no format can create it";
        std::cerr << "[ExternalPlugin] Cannot create " << description.name << ": " << loadError << std::endl;
        return {};
    }

    numInputs = instance->getTotalNumInputChannels();
    numOutputs = instance->getTotalNumOutputChannels();
    return instance;
}

// Both callers hold processLock, as resizing ioBuffer while process() uses it would pull the
// memory away.
void ExternalPlugin::prepareInstance (juce::AudioPluginInstance& instance, double rate, int block)
{
    // Prepared first: the VST3 host's prepareToPlay skips the processor's own
    // set-up when the instance already reports this rate and block, which
    // setting them beforehand would make it do. Other instances leave the
    // recording of the rate and block to their host.
    instance.prepareToPlay (rate, block);
    instance.setRateAndBufferSizeDetails (rate, block);
    // process() passes no block longer than this buffer to the processor.
    ioBuffer.setSize (juce::jmax (2, numInputs, numOutputs), juce::jmax (1, block));
}

void ExternalPlugin::restoreStateInto (juce::AudioPluginInstance& instance, const juce::String& text)
{
    juce::MemoryBlock bytes;
    if (text.isNotEmpty() && decodeState (text, bytes) && bytes.getSize() > 0)
        instance.setStateInformation (bytes.getData(), static_cast<int> (bytes.getSize()));
}

// The instance is moved out under the lock but destroyed after it, so the lock is held only
// briefly; process() then finds no processor and outputs silence.
void ExternalPlugin::releaseInstance()
{
    std::unique_ptr<juce::AudioPluginInstance> old;
    {
        const juce::SpinLock::ScopedLockType sl (processLock);
        old = std::move (processor);
    }

    if (old == nullptr)
        return;

    // The editor must go before its processor.
    if (auto* editor = old->getActiveEditor())
        delete editor;

    old->releaseResources();
    old.reset();
}

bool ExternalPlugin::decodeState (const juce::String& text, juce::MemoryBlock& result)
{
    juce::MemoryOutputStream out;
    if (! juce::Base64::convertFromBase64 (out, text))
        return false;
    result = out.getMemoryBlock();
    return true;
}

// Without a processor the property is left as it is, so the stored state of a plug-in that failed
// to load survives. The null undo manager keeps the write out of the undo history.
void ExternalPlugin::flushPluginStateToValueTree()
{
    if (processor == nullptr)
        return;

    juce::MemoryBlock bytes;
    processor->getStateInformation (bytes);
    state.setProperty (stateProperty, juce::Base64::toBase64 (bytes.getData(), bytes.getSize()), nullptr);
}

void ExternalPlugin::restorePluginStateFromValueTree (const juce::ValueTree& v)
{
    if (processor != nullptr)
        restoreStateInto (*processor, v.getProperty (stateProperty).toString());
}

juce::MemoryBlock ExternalPlugin::getPluginStateFromTree() const
{
    juce::MemoryBlock bytes;
    if (! decodeState (state.getProperty (stateProperty).toString(), bytes))
        bytes.reset();
    return bytes;
}

void ExternalPlugin::prepare (double sampleRate, int maximumBlockSize)
{
    Plugin::prepare (sampleRate, maximumBlockSize);

    const juce::SpinLock::ScopedLockType sl (processLock);
    if (processor != nullptr)
        prepareInstance (*processor, sampleRate, maximumBlockSize);
}

void ExternalPlugin::reset()
{
    const juce::SpinLock::ScopedLockType sl (processLock);
    if (processor != nullptr)
        processor->reset();
}

void ExternalPlugin::process (PluginRenderContext& rc) noexcept
{
    auto& buffer = rc.buffer;
    const int n = buffer.getNumSamples();

    const juce::SpinLock::ScopedTryLockType tl (processLock);
    // Besides a taken lock or a missing processor, this covers a block longer than ioBuffer and a
    // plug-in that has not been prepared yet.
    if (! tl.isLocked() || processor == nullptr || n > ioBuffer.getNumSamples() || getPreparedSampleRate() <= 0)
    {
        buffer.clear();
        return;
    }

    // Refers to ioBuffer's memory at this block's length. It has at least as many channels as the
    // larger of inputs and outputs, since processBlock reads and writes the same buffer.
    juce::AudioBuffer<float> io (ioBuffer.getArrayOfWritePointers(), ioBuffer.getNumChannels(), n);
    io.clear();

    // Left and right into the first two inputs; instruments start from silence.
    for (int ch = 0; ch < juce::jmin (numInputs, 2, buffer.getNumChannels()); ++ch)
        io.copyFrom (ch, 0, buffer, ch, 0, n);

    processor->processBlock (io, rc.midi);

    // A processor without outputs leaves the track's audio as it came in.
    if (numOutputs <= 0)
        return;

    // A mono processor feeds both sides: with one output, channels 0 and 1 both read channel 0.
    for (int ch = 0; ch < buffer.getNumChannels() && ch < 2; ++ch)
        buffer.copyFrom (ch, 0, io, juce::jmin (ch, numOutputs - 1), 0, n);
}

void ExternalPlugin::removedFromEdit()
{
    // Keeps the processor's state on the node, in case the node comes back
    // (a move between lists), then lets the processor go.
    flushPluginStateToValueTree();
    releaseInstance();
}

// Does nothing when an instance exists or the description has no name. The state is restored, and
// the instance prepared if a rate is known, before it is assigned, so process() does not see it
// half set up.
void ExternalPlugin::returnedToEdit()
{
    if (processor != nullptr || description.name.isEmpty())
        return;

    auto instance = createInstance();
    if (instance == nullptr)
        return;

    restoreStateInto (*instance, state.getProperty (stateProperty).toString());

    // A running graph may still hold this plug-in: it sees the new processor
    // only once it is prepared.
    const juce::SpinLock::ScopedLockType sl (processLock);
    if (getPreparedSampleRate() > 0)
        prepareInstance (*instance, getPreparedSampleRate(), getPreparedBlockSize());
    processor = std::move (instance);
}

} // namespace engine
