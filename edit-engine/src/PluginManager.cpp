/*
 * Turns type names and state nodes into plug-in objects. A map of factories, first filled by the
 * constructor, serves the built-in types, while external plug-ins are made directly. A new plug-in
 * gets a fresh node and item ID, and the result may be null; rebuilding from a node falls back to
 * a placeholder instead.
 */
#include "engine/PluginManager.h"

#include "engine/Edit.h"
#include "engine/ExternalPlugin.h"
#include "engine/Identifiers.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"

namespace engine
{

PluginManager::PluginManager (Engine& e) : engine (e)
{
    // The format manager takes ownership of the format.
    formatManager.addFormat (new juce::VST3PluginFormat());

    createBuiltInType<VolumeAndPanPlugin>();
    createBuiltInType<LevelMeterPlugin>();
    createBuiltInType<VCAPlugin>();
    createBuiltInType<ToneGeneratorPlugin>();
}

PluginManager::~PluginManager() = default;

void PluginManager::registerBuiltInType (const juce::String& type, BuiltInFactory factory)
{
    // Registering a type again replaces its earlier factory.
    builtInTypes[type] = std::move (factory);
}

bool PluginManager::isBuiltInType (const juce::String& type) const
{
    return builtInTypes.find (type) != builtInTypes.end();
}

Plugin::Ptr PluginManager::createNewPlugin (Edit& edit, const juce::String& type, const juce::PluginDescription& desc)
{
    if (type == ExternalPlugin::xmlTypeName)
    {
        auto node = ExternalPlugin::createNode (desc);
        // The ID must be in the node before construction, because the Plugin constructor reads it
        // from there.
        edit.createNewItemID().writeID (node, nullptr);

        Plugin::Ptr plugin (new ExternalPlugin ({ edit, node, true }));
        // A new external plug-in without an instance is dropped and the caller gets null.
        // createPluginFromState makes no such check and returns the object as it is.
        if (dynamic_cast<ExternalPlugin&> (*plugin).getAudioPluginInstance() == nullptr)
            return {};

        edit.getGraveyard().retire (plugin.get());
        return plugin;
    }

    auto found = builtInTypes.find (type);
    if (found == builtInTypes.end())
        return {};

    juce::ValueTree node (IDs::Plugin);
    node.setProperty (IDs::type, type, nullptr);
    edit.createNewItemID().writeID (node, nullptr);

    auto plugin = found->second ({ edit, node, true });
    edit.getGraveyard().retire (plugin.get());
    return plugin;
}

Plugin::Ptr PluginManager::createPluginFromState (Edit& edit, const juce::ValueTree& node)
{
    const auto type = node.getProperty (IDs::type).toString();
    if (type == ExternalPlugin::xmlTypeName)
        return new ExternalPlugin ({ edit, node, false });

    auto found = builtInTypes.find (type);

    // An unknown type and a factory that returns null both fall through to the placeholder, so the
    // node still yields a plug-in that reports its stored type.
    if (found != builtInTypes.end())
        if (auto p = found->second ({ edit, node, false }))
            return p;

    return new PlaceholderPlugin ({ edit, node, false });
}

} // namespace engine
