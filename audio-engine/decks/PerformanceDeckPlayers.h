#pragma once

#include "renders/RenderOptions.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace engine
{
class Edit;
class Engine;
} // namespace engine

namespace juce
{
class AudioDeviceManager;
class AudioIODeviceCallback;
template <typename> class AudioBuffer;
} // namespace juce

class SceneRenderer;
class SimpleLoopPlayer;

// The performance player (a scene rendered to a file, partnering "loop-b"),
// the one-shot preview player on channels 0-1, the scene renderer that
// fills the render cache, and the real device's deck callback, which is
// taken off the device around every render.
//
// Message thread, except where noted. The players and the renderer are
// made by the constructor and kept for the object's life.
class PerformanceDeckPlayers
{
public:
    PerformanceDeckPlayers (engine::Edit* edit, engine::Engine& engine);
    ~PerformanceDeckPlayers();

    PerformanceDeckPlayers (const PerformanceDeckPlayers&) = delete;
    PerformanceDeckPlayers& operator= (const PerformanceDeckPlayers&) = delete;

    void play();
    void stop();             // keeps the position
    void stopAndReset();     // rewinds to 0
    bool isPlaying() const;  // any thread
    std::string getSceneId() const { return performanceDeckSceneId; }
    void setSceneId (const std::string&);
    nlohmann::json getState() const;
    // The performance player follows the 1-based channel pair of "loop-b";
    // the preview player takes the pair the routing gives it. A pair that
    // leaves the int range once made 0-based changes nothing.
    void followLoopBChannelPair (int left, int right);
    void setPreviewChannelPair (int left, int right);

    // Renders the scene afresh into its cache file and loads it into the
    // performance player, which is stopped first. Never throws: failures come
    // back in the result, and the scene id changes only on success.
    RenderResult loadScene (const std::string& sceneId, const RenderOptions& options);
    // The same render without touching the players. Message thread or a
    // job's thread; shouldAbort (tested while waiting) ends it early.
    RenderResult renderOnly (const std::string& sceneId, const RenderOptions& options,
                             std::function<bool()> shouldAbort);

    // At start-up; clearAudioDeviceCallback at shutdown before the callback dies.
    void setAudioDeviceCallback (juce::AudioDeviceManager*, juce::AudioIODeviceCallback*);
    void clearAudioDeviceCallback();

    // Audio thread: no lock, no allocation, no log.
    SimpleLoopPlayer* getPerformancePlayer() { return performancePlayer.get(); }
    SimpleLoopPlayer* getPreviewPlayer() { return previewPlayer.get(); }
    // Replaces the samples of the given channel pointers.
    void processPerformanceDeckAudio (float** outputs, int numChannels, int numSamples);
    // Adds into channels startChannel .. startChannel + numChannels - 1.
    void processPerformanceDeckAudio (juce::AudioBuffer<float>& buffer, int startChannel, int numChannels);
    // A null player renders nothing.
    static void processSimpleLoopPlayerAudio (SimpleLoopPlayer* player, float** outputs, int numChannels,
                                              int numSamples);

    SceneRenderer* getSceneRenderer() { return sceneRenderer.get(); }

private:
    // Steps shared by both renders: the cache path, a stale file deleted,
    // the device callback detached around the render.
    RenderResult renderToCache (const std::string& sceneId, const RenderOptions& options,
                                const std::function<bool()>& shouldAbort);

    engine::Edit* edit;
    std::unique_ptr<SimpleLoopPlayer> performancePlayer;
    std::unique_ptr<SimpleLoopPlayer> previewPlayer;
    std::unique_ptr<SceneRenderer> sceneRenderer;
    std::string performanceDeckSceneId;
    // Shared with the restore that a render posts to the message thread, so
    // a restore that runs late finds out whether its callback is still the
    // one in use (or its owner gone) instead of adding a dead one.
    struct AudioCallbackSlot
    {
        std::atomic<juce::AudioDeviceManager*> deviceManager { nullptr };
        std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    };
    std::shared_ptr<AudioCallbackSlot> audioCallbackSlot = std::make_shared<AudioCallbackSlot>();
};
