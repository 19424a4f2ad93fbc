/*
 * Sets up the services of the engine: devices, plug-ins, audio formats and the clip audio cache.
 */
#include "engine/Engine.h"

#include "engine/ClipAudioCache.h"
#include "engine/DeviceManager.h"
#include "engine/PluginManager.h"

namespace engine
{

Engine::Engine (juce::String applicationName)
    : appName (std::move (applicationName)),
      deviceManager (std::make_unique<DeviceManager>()),
      pluginManager (std::make_unique<PluginManager> (*this))
{
    audioFormatManager.registerBasicFormats();
    clipAudioCache = std::make_unique<ClipAudioCache> (*this);
}

// Defined here because deleting through unique_ptr needs the complete types.
Engine::~Engine() = default;

} // namespace engine
