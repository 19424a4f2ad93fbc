#pragma once

#include "engine/Plugin.h"

#include <juce_data_structures/juce_data_structures.h>

// Declared only: every Edit user sees this header, and the plug-in hosting
// headers are the heaviest of the framework.
namespace juce
{
class PluginDescription;
}

namespace engine
{

// Creates plug-ins for one Edit. New plug-ins are detached until a list
// takes them (PluginList::insertPlugin).
class PluginCache
{
public:
    explicit PluginCache (Edit&);

    // A built-in type by name, or "vst" for the described hosted plug-in,
    // with a fresh id; null for a type the engine cannot build.
    Plugin::Ptr createNewPlugin (const juce::String& type, const juce::PluginDescription&);
    // From a node (a copy, usually with remapped ids), built by its "type";
    // an id another item of the Edit uses is replaced by a fresh one. Unknown
    // types give a placeholder that keeps the node as it is.
    Plugin::Ptr createNewPlugin (const juce::ValueTree&);

    Plugin::Ptr getPluginFor (EditItemID) const;

private:
    Edit& edit;
};

} // namespace engine
