/*
 * Links a track to the plug-ins described by the nodes under its state. TreeObjectList is given
 * the callbacks that pick the nodes, create the objects and set or clear their links to the track
 * and list. Insertion edits the tree and does not touch the object list directly.
 */
#include "engine/PluginList.h"

#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"
#include "engine/PluginManager.h"
#include "engine/Track.h"

namespace engine
{

PluginList::PluginList (Track& t) : owner (t)
{
    auto& edit = owner.edit;

    list = std::make_unique<TreeObjectList<Plugin>> (
        edit.getGraveyard(), owner.state, IDs::Plugins,
        [] (const juce::ValueTree& v) { return v.hasType (IDs::Plugin); },
        [&edit] (const juce::ValueTree& v) { return edit.engine.getPluginManager().createPluginFromState (edit, v); },
        [this] (Plugin& p, bool attached)
        {
            p.ownerTrack = attached ? &owner : nullptr;
            p.ownerList = attached ? this : nullptr;
        });
    list->sync();
}

PluginList::~PluginList()
{
    // Plug-ins are reference counted and may outlive the list, so their raw back-pointers are
    // cleared.
    for (auto* p : getPlugins())
    {
        p->ownerTrack = nullptr;
        p->ownerList = nullptr;
    }
}

Plugin::Ptr PluginList::insertPlugin (Plugin::Ptr plugin, int index, SelectionManager*)
{
    if (plugin == nullptr || &plugin->edit != &owner.edit)
        return {};

    // Detached first, because a node can have one parent and the index below is then looked up
    // without it.
    plugin->removeFromParent();

    int treeIndex = -1;
    // index counts plug-ins, while the container may hold other children, so it is translated to a
    // child position. Out of range leaves -1, which appends.
    if (index >= 0 && index < size())
        treeIndex = list->getContainer().indexOf (getPlugins()[index]->state);

    auto container = owner.state.getOrCreateChildWithName (IDs::Plugins, nullptr);
    container.addChild (plugin->state, treeIndex, nullptr);
    return plugin;
}

} // namespace engine
