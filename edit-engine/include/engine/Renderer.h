#pragma once

#include "engine/Time.h"

#include "engine/Plugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>
#include <memory>

namespace engine
{

class Edit;
class ClipTrack;
class EditPlaybackContext;
class MixGraph;
class Plugin;

// Clears the "slots enabled" flag of the selected audio tracks (bits over
// getAllTracks order) and puts the previous values back when it goes, also
// on an exception. The flags are touched on the message thread only: off it,
// both ends marshal themselves there, and the destructor waits for the
// restore unless shouldAbort holds (the restore then runs when the message
// loop next runs).
class ScopedClipSlotDisabler
{
public:
    ScopedClipSlotDisabler (Edit&, const juce::BigInteger& tracks, std::function<bool()> shouldAbort = {});
    ~ScopedClipSlotDisabler();

    ScopedClipSlotDisabler (const ScopedClipSlotDisabler&) = delete;
    ScopedClipSlotDisabler& operator= (const ScopedClipSlotDisabler&) = delete;

    struct Saved;

private:
    std::shared_ptr<Saved> saved;
    std::function<bool()> shouldAbort;
};

// Offline renders of an Edit into an audio file.
class Renderer
{
public:
    using ScopedClipSlotDisabler = engine::ScopedClipSlotDisabler;

    struct Parameters
    {
        explicit Parameters (Edit&);

        Edit* edit = nullptr;
        juce::File destFile;
        juce::AudioFormat* audioFormat = nullptr;   // WAV when null
        int bitDepth = 24;                          // 32 writes IEEE float
        int blockSizeForAudio = 512;
        double sampleRateForAudio = 44100.0;
        TimeRange time;
        juce::BigInteger tracksToDo;                // audio-track bits over getAllTracks order
        bool usePlugins = true;
        bool useMasterPlugins = true;               // there is no master chain
        bool shouldNormalise = false;               // to peak
        bool shouldNormaliseByRMS = true;
        float normaliseToLevelDb = -14.0f;
        bool canRenderInMono = false, mustRenderInMono = false;   // always two channels
        bool realTimeRender = false;
        bool ditheringEnabled = true;               // TPDF, 1 LSB, below 32 bits
        bool checkNodesForAudio = false;            // a silent selection writes a silent file
        TimeDuration endAllowance;                  // rendered after the range
    };

    // One render: a snapshot of the selection made at creation (its own
    // graph, its own clock from 0, no loop, timeline clips only), rendered in
    // memory and written at the end. Created and destroyed on the message
    // thread (either end marshals itself there when called elsewhere);
    // runJob touches no Edit state and may run on any one thread.
    class RenderTask
    {
    public:
        enum class JobStatus { jobHasFinished, jobNeedsRunningAgain };

        ~RenderTask();

        // About one second of audio per call; the last call normalises,
        // dithers and writes the file.
        JobStatus runJob();

        // The last runJob wrote the destination file itself.
        bool hasWrittenFile() const noexcept { return wroteFile.load(); }
        const juce::String& getDescription() const { return description; }
        float getProgress() const noexcept { return progress.load(); }

    private:
        friend class Renderer;
        RenderTask (const Parameters&, const juce::String& description, std::atomic<float>* progressOut);
        void finish();
        bool write();

        Parameters params;
        juce::String description;
        std::unique_ptr<MixGraph> graph;
        juce::AudioBuffer<float> audio;
        std::int64_t rendered = 0, total = 0;
        bool finished = false;
        std::atomic<bool> wroteFile { false };
        std::atomic<float> progress { 0.0f };
        std::atomic<float>* progressOut = nullptr;
    };

    // Null for a block size or rate at or below 0, or a length that is not
    // finite, at or below 0, or over two hours: a render must end.
    static std::unique_ptr<RenderTask> createRenderTask (const Parameters&, const juce::String& description,
                                                         std::atomic<float>* progress = nullptr,
                                                         juce::AudioFormatWriter::ThreadedWriter::IncomingDataReceiver* = nullptr);

    static constexpr double maxRenderSeconds = 2.0 * 60.0 * 60.0;

    // A plug-in runs in one graph at a time. While a live render task holds
    // one of a live graph's plug-ins, the playback context publishes nothing
    // (silence) and rebuilds once the tasks let go. Message thread.
    static bool isAnyPluginHeldByRenderTask (const juce::ReferenceCountedArray<Plugin>&);
    static void rebuildWhenRenderTasksEnd (EditPlaybackContext*);
    static void forgetPlaybackContext (EditPlaybackContext*);

private:
    static void holdPlugins (const juce::ReferenceCountedArray<Plugin>&);
    static void releasePlugins (const juce::ReferenceCountedArray<Plugin>&);
};

} // namespace engine
