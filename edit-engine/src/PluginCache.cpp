/*
 * Creates plug-ins for an Edit and finds existing ones by item ID. The making is left to
 * PluginManager; this code adds a node that is free to use and an ID not taken elsewhere in the
 * Edit's tree. Lookup walks the tracks' plug-in lists, so a plug-in outside them is not found.
 */
#include "engine/PluginCache.h"

#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"
#include "engine/PluginManager.h"
#include "engine/Track.h"

namespace engine
{

namespace
{
    // Searches depth first. The node given as except is skipped itself, but its children are still
    // tested.
    bool isIDInUse (const juce::ValueTree& tree, EditItemID id, const juce::ValueTree& except)
    {
        if (tree != except && EditItemID::fromID (tree) == id)
            return true;
        for (const auto& child : tree)
            if (isIDInUse (child, id, except))
                return true;
        return false;
    }
}

PluginCache::PluginCache (Edit& e) : edit (e) {}

Plugin::Ptr PluginCache::createNewPlugin (const juce::String& type, const juce::PluginDescription& description)
{
    return edit.engine.getPluginManager().createNewPlugin (edit, type, description);
}

Plugin::Ptr PluginCache::createNewPlugin (const juce::ValueTree& v)
{
    if (! v.isValid())
        return {};

    // A ValueTree node can have one parent, so an attached node is copied and the source stays in
    // place. A parentless node is used directly, which means a new ID is written into the caller's
    // own node.
    auto node = v.getParent().isValid() ? v.createCopy() : v;
    if (! node.hasType (IDs::Plugin))
        return {};

    // No two items of the Edit may share an id.
    const auto id = EditItemID::fromID (node);
    if (id.isInvalid() || isIDInUse (edit.state, id, node))
        edit.createNewItemID().writeID (node, nullptr);

    auto p = edit.engine.getPluginManager().createPluginFromState (edit, node);
    // createPluginFromState does not do this itself, unlike createNewPlugin.
    edit.getGraveyard().retire (p.get());
    return p;
}

Plugin::Ptr PluginCache::getPluginFor (EditItemID id) const
{
    for (auto* t : getAllTracks (edit))
        for (auto* p : t->getPluginList().getPlugins())
            if (p->itemID == id)
                return p;
    return {};
}

} // namespace engine
