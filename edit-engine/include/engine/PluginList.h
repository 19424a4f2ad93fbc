#pragma once

#include "engine/Plugin.h"
#include "engine/TreeObjectList.h"

#include <memory>

namespace engine
{

class SelectionManager;

// A track's chain of plug-ins, following the track's "Plugins" node.
class PluginList
{
public:
    PluginList (Track& owner);
    ~PluginList();

    int size() const { return list->getObjects().size(); }
    Plugin* operator[] (int index) const { return list->getObjects()[index].get(); }
    const juce::ReferenceCountedArray<Plugin>& getPlugins() const { return list->getObjects(); }
    int indexOf (const Plugin* p) const { return getPlugins().indexOf (p); }
    bool contains (const Plugin* p) const { return getPlugins().contains (p); }
    Track& getOwnerTrack() const { return owner; }

    // An index below 0, or not below the size, appends; otherwise the
    // plug-in goes in front of the one at that index. A plug-in that is on a
    // list already (this one or another) is taken off it first.
    Plugin::Ptr insertPlugin (Plugin::Ptr, int index, SelectionManager*);

    template <typename PluginType>
    PluginType* findFirstPluginOfType() const
    {
        for (auto* p : getPlugins())
            if (auto* t = dynamic_cast<PluginType*> (p))
                return t;
        return nullptr;
    }

private:
    Track& owner;
    std::unique_ptr<TreeObjectList<Plugin>> list;
};

} // namespace engine
