#pragma once

#include "renders/RenderOptions.h"

#include "engine/Renderer.h"
#include "engine/Track.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace engine
{
class Engine;
class Edit;
} // namespace engine

// Renders one scene (a folder track and the audio tracks below it) of an
// Edit into a WAV file without playing it, and names the render-cache files.
//
// renderSceneToFile may be called on any thread. Every change to the Edit
// (mutes, solos, clip slots, plug-in state, the playback context, the render
// task's creation and destruction) is made on the message thread; off it the
// render marshals those steps there and waits, and only the rendering itself,
// the initialisation delay and the peak pass run on the calling thread. One
// render runs at a time: off the message thread a render waits its turn, on
// it a render that meets a running one fails at once.
class SceneRenderer
{
public:
    explicit SceneRenderer (engine::Engine&);
    ~SceneRenderer();

    SceneRenderer (const SceneRenderer&) = delete;
    SceneRenderer& operator= (const SceneRenderer&) = delete;

    // shouldAbort (any thread, tested while the render waits or runs) ends
    // the render early: the Edit is put back and no partial file is left.
    RenderResult renderSceneToFile (engine::Edit&, const std::string& sceneIdOrName, const std::string& outputPath,
                                    const RenderOptions&, std::function<bool()> shouldAbort = {});

    using RenderTurn = std::unique_lock<std::recursive_timed_mutex>;

    // Takes the one render turn, as renderSceneToFile does: on the message
    // thread only if it is free, off it by waiting until it is free or
    // shouldAbort says so. The lock owns nothing when the turn was not taken.
    // A caller that holds the turn may render on the same thread: the work it
    // does around the render (clearing the file it replaces) then cannot meet
    // another render's. Inside a running render the turn is never given.
    // Any thread.
    RenderTurn takeRenderTurn (const std::function<bool()>& shouldAbort = {});

    // True from an off-thread render's preparation of the Edit until the Edit
    // is put back: the Edit must not be changed meanwhile. Any thread.
    bool isRenderHoldingEdit() const noexcept { return holdingEdit.load(); }

    // The scene's audio tracks as bits over the list's positions; empty when
    // no folder's id or name is the scene. Message thread.
    juce::BigInteger findSceneTracks (const juce::ReferenceCountedArray<engine::Track>& tracks,
                                      const std::string& sceneIdOrName) const;

    static double calculateDurationSeconds (const RenderOptions&);

    engine::Renderer::Parameters createRenderParameters (engine::Edit&, const std::string& destinationPath,
                                                         const RenderOptions&, const juce::BigInteger& tracks);

    // Hard-clips every sample of the input to the ceiling and writes the
    // output at the given depth; measures peak, RMS and clipped samples.
    // Any thread.
    bool applyPeakLimitingToFile (const std::string& inputPath, const std::string& outputPath, int bitDepth,
                                  float ceilingDb, RenderResult&);

    static std::string getDefaultCacheDirectory();
    static std::string generateCachePath (const std::string& sceneId, const RenderOptions&);
    static bool isCacheValid (const std::string& path);
    // Removes the ".wav" files of the cache directory; returns how many.
    int clearCache();

    // Lets tests replace the render task's creation (null: no task) and fail
    // the peak pass.
    struct TestSeams
    {
        std::function<std::unique_ptr<engine::Renderer::RenderTask> (const engine::Renderer::Parameters&)> createTask;
        std::function<void()> beforePeakPass;
    };
    void setTestSeams (TestSeams seams) { testSeams = std::move (seams); }

    struct Session;

private:
    juce::BigInteger selectSceneTracks (const juce::ReferenceCountedArray<engine::Track>&, const std::string&,
                                        engine::FolderTrack::Ptr& sceneFolder) const;
    RenderResult renderHoldingTurn (engine::Edit&, const std::string&, const std::string&, const RenderOptions&,
                                    const std::function<bool()>&);
    // The steps of a render that need the renderer, in their order.
    void prepareEditForRender (Session&, const juce::File& output);   // message thread
    bool selectTracksToRender (Session&) const;                       // message thread
    void createRenderTask (Session&, const std::string& target, const RenderOptions&);   // message thread
    bool limitPeaksOrKeepUnlimited (const std::string& intermediate, const juce::File& outputFile,
                                    const RenderOptions&, RenderResult&);
    static void finishResult (RenderResult&, bool outputOk, const juce::File& outputFile, const RenderOptions&);

    engine::Engine& engine;
    juce::WavAudioFormat wavFormat;
    std::recursive_timed_mutex renderTurn;
    // Set and read only by the turn's holder. Atomic since ThreadSanitizer
    // cannot see a timed lock taken against the steady clock.
    std::atomic<bool> rendering { false };
    std::atomic<bool> holdingEdit { false };
    TestSeams testSeams;
};
