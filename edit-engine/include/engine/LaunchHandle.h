#pragma once

#include "engine/Time.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace engine
{

// Starts and stops one clip on the monotonic beat clock. Its played range
// counts the beats played since the latest play(), unwrapped: [0, e).
//
// Threads: play, stop and setLooping are for the message thread, the
// getters for any thread, advance for the audio thread only. Every field is
// atomic; the run generation lives in the same word as the playing flag, so
// a restart is never undone by an audio-thread write from the previous run.
class LaunchHandle
{
public:
    enum class PlayState { stopped, playing };

    void setLooping (std::optional<BeatDuration> loopLength);   // applies at once; none or <= 0: the clip's length
    std::optional<BeatDuration> getLoopLength() const noexcept;

    // A start now, or a restart: the played range is none until the audio
    // thread's next block sets it to [0, 0) and advances it.
    void play (std::optional<MonotonicBeat> at = std::nullopt);

    // Without a beat, or at a beat the clock has reached: stopped at once.
    // A later beat queues the stop; the audio thread stops the handle in the
    // block where the monotonic beat reaches it.
    void stop (std::optional<MonotonicBeat> at);

    PlayState getPlayingStatus() const noexcept;
    std::optional<PlayState> getQueuedStatus() const noexcept;
    std::optional<BeatRange> getPlayedRange() const noexcept;

    // One stretch of clip-local beats to play: [start, start + length) of
    // the loop, heard from `blockOffsetBeats` after the block start.
    struct Segment
    {
        double start = 0, length = 0, blockOffsetBeats = 0;
    };
    static constexpr int maxSegments = 8;

    // Audio thread: the block covers monotonic beats [m0, m1). Fills up to
    // maxSegments segments and returns their count. defaultLoopBeats is the
    // clip's own length, used without a loop length.
    int advance (double m0, double m1, bool transportPlaying, double defaultLoopBeats, Segment* segments) noexcept;

private:
    static constexpr std::uint64_t playingBit = 1;
    bool tryStopRun (std::uint64_t runState) noexcept;

    std::atomic<std::uint64_t> state { 0 };           // generation << 1 | playing
    std::atomic<std::uint64_t> rangeGeneration { 0 }; // the run the range belongs to (never 0 for a run)
    std::atomic<double> rangeEnd { 0.0 };
    std::atomic<double> loopLength { 0.0 };
    std::atomic<double> stopAt { std::numeric_limits<double>::infinity() };
    std::atomic<int> queued { -1 };                   // -1 none, else a PlayState
    std::atomic<double> lastBlockStart { -std::numeric_limits<double>::infinity() };
};

} // namespace engine
