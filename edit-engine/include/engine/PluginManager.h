#pragma once

#include "engine/Plugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>

namespace engine
{

class Engine;

// The engine's plug-in services: the hosting formats (VST3), the list of
// known (scanned) plug-in types, kept for this run only, and the table of
// built-in plug-in types. Message thread only.
class PluginManager
{
public:
    explicit PluginManager (Engine&);
    ~PluginManager();

    juce::AudioPluginFormatManager& getFormatManager() { return formatManager; }
    juce::KnownPluginList& getKnownPluginList() { return knownPluginList; }

    using BuiltInFactory = std::function<Plugin::Ptr (const PluginCreationInfo&)>;

    // Registers PluginType under PluginType::xmlTypeName; a later
    // registration of the same name replaces the earlier one.
    template <typename PluginType>
    void createBuiltInType()
    {
        registerBuiltInType (PluginType::xmlTypeName,
                             [] (const PluginCreationInfo& info) { return Plugin::Ptr (new PluginType (info)); });
    }

    void registerBuiltInType (const juce::String& type, BuiltInFactory);
    bool isBuiltInType (const juce::String& type) const;

    // A new plug-in with a fresh id, detached: "vst" hosts the described
    // plug-in (null when no processor can be made), any other type comes from
    // the built-in table (null for a type it lacks). Message thread.
    Plugin::Ptr createNewPlugin (Edit&, const juce::String& type, const juce::PluginDescription&);

    // The object for a node of an Edit: a hosted plug-in ("vst", possibly
    // without a processor), its registered type, or a placeholder that keeps
    // the node as it is.
    Plugin::Ptr createPluginFromState (Edit&, const juce::ValueTree&);

private:
    Engine& engine;
    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownPluginList;
    std::map<juce::String, BuiltInFactory> builtInTypes;
};

} // namespace engine
