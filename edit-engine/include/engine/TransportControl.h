#pragma once

#include "engine/Time.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace engine
{

class Edit;
class EditPlaybackContext;

// Play, stop, position and loop of one Edit. Mutators are for the message
// thread; getters may be called anywhere. The loop range and flag are saved
// with the Edit; the position and the playing flag are not.
class TransportControl
{
public:
    explicit TransportControl (Edit&);
    ~TransportControl();

    void play (bool justSendMMCIfEnabled);
    // Keeps the position: a stop is a pause.
    void stop (bool discardRecordings, bool clearDevices, bool canSendMMCStop = true);
    bool isPlaying() const noexcept { return playing.load(); }
    bool isRecording() const noexcept { return false; }

    // Positions and loop bounds are held within [0, maxTimelineSeconds]
    // (Time.h); a value outside it is clamped and the getters report what is
    // held.
    TimePosition getPosition() const noexcept;
    // Takes effect at once for getPosition() and at the next block for audio.
    void setPosition (TimePosition);

    void setLoopRange (TimeRange);   // each end clamped, not ordered
    TimeRange getLoopRange() const noexcept;
    void setLooping (bool);
    bool isLooping() const noexcept { return looping.load(); }

    // A context can exist without a device; it then receives no blocks.
    void ensureContextAllocated (bool alwaysReallocate = false);
    void freePlaybackContext();
    bool isPlayContextActive() const { return context != nullptr; }
    EditPlaybackContext* getCurrentPlaybackContext() const { return context.get(); }

    Edit& getEdit() const { return edit; }

    // Beats played since the Edit was opened: never decreases, not touched by
    // loop wraps, repositions, stops or context rebuilds. Written by the
    // audio thread; any thread may read it.
    MonotonicBeat getMonotonicBeat() const noexcept { return { BeatPosition::fromBeats (monotonicBeat.load()) }; }

    // The Edit calls this when its "Transport" node changed.
    void readState();

private:
    friend class EditPlaybackContext;
    juce::ValueTree getOrCreateState();

    Edit& edit;
    std::unique_ptr<EditPlaybackContext> context;

    std::atomic<bool> playing { false }, looping { false };
    std::atomic<double> loopStart { 0.0 }, loopEnd { 0.0 };

    // Position hand-over: the message thread writes requestedPosition and
    // then bumps requestGeneration; the audio thread applies a new request
    // at its next block start, publishes currentPosition and only then marks
    // the generation applied, so a request is never overwritten.
    std::atomic<double> requestedPosition { 0.0 }, currentPosition { 0.0 };
    std::atomic<std::uint32_t> requestGeneration { 0 }, appliedGeneration { 0 };
    std::atomic<double> monotonicBeat { 0.0 };
};

} // namespace engine
