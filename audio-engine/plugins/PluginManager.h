#pragma once

#include "engine/ExternalPlugin.h"
#include "engine/Plugin.h"

#include <nlohmann/json.hpp>

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace engine
{
class Edit;
class Engine;
class AudioTrack;
} // namespace engine

enum class PluginType
{
    vst3 = 0,
    vst = 1,
    au = 2,
    internal = 3
};

std::string toString (PluginType);
PluginType pluginTypeForFormatName (const juce::String& formatName);

// One plug-in type the engine knows (a result of scanning).
struct PluginDescriptor
{
    std::string pluginId;
    std::string name;
    std::string manufacturer;
    PluginType type = PluginType::internal;
    std::string category;
    int numInputs = 0;
    int numOutputs = 0;
    bool isSynth = false;

    nlohmann::json toJson() const;
};

// One plug-in on a track.
struct PluginInfo
{
    int index = 0;
    std::string name;
    PluginType type = PluginType::internal;
    std::string pluginId;   // the instance's item id
    bool enabled = true;
    bool hasState = true;

    nlohmann::json toJson() const;
};

// Hosts plug-ins on the audio tracks of the one Edit: scanning, loading and
// placement, state, programs, parameters, MIDI panic and editor windows.
// Plug-ins are addressed by track id and position in the track's list.
// Message thread only; results report failure, nothing throws.
class PluginManager : private juce::Timer
{
public:
    explicit PluginManager (engine::Engine&);
    ~PluginManager() override;

    void setEdit (engine::Edit*);

    std::vector<PluginDescriptor> scanPlugins();
    int loadPlugin (const std::string& trackId, const std::string& pluginId, int index);
    int loadBuiltInPlugin (const std::string& trackId, const std::string& typeName, int index);
    bool loadToneGenerator (const std::string& trackId, double frequency, double level);
    bool removePlugin (const std::string& trackId, int index);
    std::vector<PluginInfo> getPluginList (const std::string& trackId) const;
    bool setPluginEnabled (const std::string& trackId, int index, bool enabled);

    engine::AudioTrack* findTrackById (const std::string& trackId) const;
    // The track a plug-in goes to, or null with the reason logged (no Edit,
    // no such track).
    engine::AudioTrack* findTrackForLoad (const std::string& trackId) const;
    engine::Plugin* findPlugin (const std::string& trackId, int index) const;

    // State, programs, parameters.
    std::string getPluginState (const std::string& trackId, int index);
    bool setPluginState (const std::string& trackId, int index, const std::string& state);
    std::string getRawVST3State (const std::string& trackId, int index);
    bool setRawVST3State (const std::string& trackId, int index, const std::string& state);
    std::string debugPluginState (const std::string& trackId, int index);
    int getNumPrograms (const std::string& trackId, int index);
    int getCurrentProgram (const std::string& trackId, int index);
    std::string getProgramName (const std::string& trackId, int index, int programIndex);
    bool setCurrentProgram (const std::string& trackId, int index, int programIndex);
    bool loadFxpPreset (const std::string& trackId, int index, const std::string& base64Data);
    nlohmann::json listPluginParameters (const std::string& trackId, int index);
    bool setPluginParameter (const std::string& trackId, int index, int paramIndex, float value);
    nlohmann::json getPluginParameter (const std::string& trackId, int index, int paramIndex);
    int midiPanic();

    // The block the raw-state fallback sends: "VC2!", the XML's byte length
    // (little endian), the XML holding the raw bytes, a closing zero.
    static juce::MemoryBlock makeFallbackStateBlock (const juce::MemoryBlock& rawState);

    // Editor windows.
    bool hasEditor (const std::string& trackId, int index);
    bool showEditor (const std::string& trackId, int index);
    void hideEditor (const std::string& trackId, int index);
    int getNumEditorWindows() const { return static_cast<int> (editorWindows.size()); }
    juce::DocumentWindow* getEditorWindow (const std::string& key) const;
    // Deletes, without a flush, every window whose plug-in left the Edit or
    // lost its processor. Also run once per message-loop turn.
    void closeWindowsOfRemovedPlugins();
    void closeAllEditorWindows();

private:
    class PluginEditorWindow;
    struct ExternalTarget;

    enum class Refusal { none, notFound, notExternal, noProcessor };
    Refusal findExternal (const std::string& trackId, int index, engine::ExternalPlugin*& result) const;
    int place (engine::AudioTrack&, engine::Plugin::Ptr, int index, bool logging);
    void openQueuedEditor (engine::ExternalPlugin::Ptr, const std::string& key);
    void timerCallback() override { closeWindowsOfRemovedPlugins(); }

    engine::Engine& engine;
    engine::Edit* edit = nullptr;
    std::map<std::string, std::unique_ptr<PluginEditorWindow>> editorWindows;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
};
