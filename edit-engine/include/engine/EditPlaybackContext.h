#pragma once

#include "engine/AudioRenderSource.h"
#include "engine/LevelMeasurer.h"
#include "engine/MixGraph.h"
#include "engine/Time.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace engine
{

class Edit;
class TransportControl;

// The latest record of the playback position, published once per processed
// block (playing or not): the monotonic beat and the playhead (beat, time)
// at the block start, a block counter and the reposition generation that
// block had applied.
struct SyncPoint
{
    MonotonicBeat monotonicBeat;
    BeatPosition beat;
    TimePosition time;
    std::uint64_t sequence = 0;
    std::uint32_t repositionGeneration = 0;
};

// Plays an Edit: owns the current MixGraph, runs the transport clock and
// the master meter. The device callback, tests and benchmarks all drive it
// through processBlock. It rebuilds when the device manager announces a
// change (output list, names, enabled flags), because graphs hold channel
// numbers resolved at build time.
class EditPlaybackContext : public AudioRenderSource,
                            private juce::AsyncUpdater,
                            private juce::Timer,
                            private juce::ChangeListener
{
public:
    explicit EditPlaybackContext (TransportControl&);
    ~EditPlaybackContext() override;

    Edit& edit;
    TransportControl& transport;

    // Builds and publishes a graph at the device's rate and block size
    // (44100 Hz and 512 without a device), preparing its plug-ins.
    void prepareForPlaying (TimePosition);
    bool isPlaybackGraphAllocated() const;
    LevelMeasurer& getMasterLevelMeasurer() { return masterMeasurer; }

    void processBlock (float* const* outputs, int numChannels, int numSamples) noexcept override;
    void deviceConfigurationChanged() override;

    // Message thread. Structural changes mark the graph stale. It is rebuilt
    // on the next message-loop turn, or, when the last rebuild is less than
    // a block period old, once that period is over: a burst of changes (a
    // controller building an Edit call by call) costs one rebuild per block
    // period, not one per change.
    void triggerRebuild();
    bool isRebuildPending() const { return isTimerRunning() || isUpdatePending(); }
    // Message thread. Swaps in a new graph; false when the audio thread kept
    // the graph for longer than a bounded wait, and the rebuild is retried
    // on a later message-loop turn.
    bool rebuildNow();

    // Any thread; none before the first block of this context.
    std::optional<SyncPoint> getSyncPoint() const noexcept;

    // Message thread: waits until a sync point carries the latest reposition
    // (so launch positions see the new bar), polling every millisecond, for
    // at most 100 ms or four blocks if longer. False when the bound was hit
    // (no device running, for instance). Takes no lock the audio thread uses.
    bool blockUntilSyncPointChange();

    // Message thread: the plug-ins of the graph now playing.
    juce::ReferenceCountedArray<Plugin> getPublishedPlugins() const;

    double getSampleRate() const { return graphRate; }
    int getBlockSize() const { return graphBlockSize; }

private:
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void applyPendingReposition (double rate) noexcept;
    void measureMaster (float* const* outputs, int numChannels, int numSamples) noexcept;

    juce::SpinLock graphLock;   // the audio thread only tries it
    std::unique_ptr<MixGraph> graph;
    double graphRate = 44100.0;
    int graphBlockSize = 512;
    double lastRebuildMs = 0.0;   // message thread

    void publishSyncPoint (double monotonic, double seconds, double bpm) noexcept;

    std::int64_t samplePosition = 0;   // audio thread

    // A seqlock with one writer (the audio thread): odd while a write runs.
    std::atomic<std::uint64_t> syncWriteCount { 0 }, syncSequence { 0 };
    std::atomic<double> syncMonotonic { 0.0 }, syncBeat { 0.0 }, syncTime { 0.0 };
    std::atomic<std::uint32_t> syncGeneration { 0 };
    LevelMeasurer masterMeasurer;
};

} // namespace engine
