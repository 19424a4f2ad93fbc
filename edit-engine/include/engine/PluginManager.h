#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace engine
{

class Engine;

// The engine's plug-in services: the hosting formats, the list of known
// (scanned) plug-in types and the table of built-in plug-in types.
class PluginManager
{
public:
    explicit PluginManager (Engine&);
    ~PluginManager();

    juce::AudioPluginFormatManager& getFormatManager() { return formatManager; }
    juce::KnownPluginList& getKnownPluginList() { return knownPluginList; }

private:
    Engine& engine;
    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownPluginList;
};

} // namespace engine
