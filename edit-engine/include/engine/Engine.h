#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace engine
{

class ClipAudioCache;
class DeviceManager;
class PluginManager;

// The root of the engine layer: created once with the application name and
// destroyed after every Edit. The getters hand out members made in the
// constructor and kept to the end: any thread (an audio file is read off the
// message thread through the format manager); what each member allows, its
// own header says.
class Engine
{
public:
    explicit Engine (juce::String applicationName);
    ~Engine();

    const juce::String& getApplicationName() const { return appName; }
    DeviceManager& getDeviceManager() { return *deviceManager; }
    PluginManager& getPluginManager() { return *pluginManager; }
    juce::AudioFormatManager& getAudioFileFormatManager() { return audioFormatManager; }
    ClipAudioCache& getClipAudioCache() { return *clipAudioCache; }

private:
    juce::String appName;
    std::unique_ptr<DeviceManager> deviceManager;
    std::unique_ptr<PluginManager> pluginManager;
    juce::AudioFormatManager audioFormatManager;
    std::unique_ptr<ClipAudioCache> clipAudioCache;
};

} // namespace engine
