/*
 * Ties a plug-in object to its ValueTree node. The tree holds the state, and listener callbacks
 * bring the cached ID, the enabled flag and the parameters in line with it. Joining or leaving the
 * Edit is found by comparing the node's ancestry with a remembered flag, which then drives the
 * returned and removed hooks.
 */
#include "engine/Plugin.h"

#include "engine/Edit.h"
#include "engine/Identifiers.h"

namespace engine
{

Plugin::Plugin (const PluginCreationInfo& info)
    : EditObject (info.edit, info.state), itemID (EditItemID::fromID (info.state))
{
    enabled.store (static_cast<bool> (state.getProperty (IDs::enabled, true)));
    // Recorded before listening starts, so that the first parent change is compared with the true
    // starting position.
    inEditTree = state.isAChildOf (edit.state);
    state.addListener (this);
}

Plugin::~Plugin()
{
    state.removeListener (this);
}

void Plugin::setEnabled (bool shouldBeEnabled)
{
    state.setProperty (IDs::enabled, shouldBeEnabled, nullptr);
    enabled.store (shouldBeEnabled);
}

void Plugin::removeFromParent()
{
    auto parent = state.getParent();
    if (parent.isValid())
        parent.removeChild (state, nullptr);
}

juce::Array<AutomatableParameter*> Plugin::getAutomatableParameters() const
{
    juce::Array<AutomatableParameter*> result;
    for (auto* p : parameters)
        result.add (p);
    return result;
}

void Plugin::restorePluginStateFromValueTree (const juce::ValueTree& v)
{
    // Merges rather than replaces: properties missing from v keep their values, and child nodes
    // are not copied. A changed property passes through valueTreePropertyChanged, so the
    // parameters follow.
    for (int i = 0; i < v.getNumProperties(); ++i)
    {
        auto name = v.getPropertyName (i);
        state.setProperty (name, v.getProperty (name), nullptr);
    }
}

void Plugin::prepare (double sampleRate, int maximumBlockSize)
{
    preparedRate = sampleRate;
    preparedBlockSize = maximumBlockSize;
}

AutomatableParameter* Plugin::addParameter (AutomatableParameter::Ptr p)
{
    parameters.add (p);
    return p.get();
}

void Plugin::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    // A listener also hears of changes in child nodes, which are not this plug-in's own
    // properties.
    if (tree != state)
        return;

    if (property == IDs::id)
        itemID = EditItemID::fromID (state);
    else if (property == IDs::enabled)
        enabled.store (static_cast<bool> (state.getProperty (IDs::enabled, true)));

    for (auto* p : parameters)
        if (p->getPropertyID() == property)
            p->updateFromState();

    stateChanged (property);
}

void Plugin::valueTreeParentChanged (juce::ValueTree&)
{
    // Sent for the node itself and for every move of an ancestor.
    const bool nowInEdit = state.isAChildOf (edit.state);
    // Crossing the Edit's boundary is what counts; a parent change that leaves membership as it
    // was calls no hook.
    if (nowInEdit == inEditTree)
        return;

    inEditTree = nowInEdit;

    if (nowInEdit)
    {
        returnedToEdit();
    }
    else
    {
        // A listener may drop the last outside reference, so this one keeps the object alive until
        // removedFromEdit() has returned.
        const Ptr keepAlive (this);
        removedListeners.call ([this] (RemovedFromEditListener& l) { l.pluginRemovedFromEdit (*this); });
        removedFromEdit();
    }
}

juce::String PlaceholderPlugin::getName() const
{
    return state.getProperty (IDs::type).toString();
}

juce::String PlaceholderPlugin::getPluginType() const
{
    return state.getProperty (IDs::type).toString();
}

} // namespace engine
