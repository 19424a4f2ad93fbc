/*
 * Starts and stops runs of looped playback and tells the audio thread which loop stretches each
 * block covers. The state value packs a run number above a playing bit, so a restart can be told
 * from a run that goes on. advance moves the run through monotonic beats, splits each block at the
 * loop ends and clears the playing bit at the stop beat.
 */
#include "engine/LaunchHandle.h"

#include <cmath>

namespace engine
{

void LaunchHandle::setLooping (std::optional<BeatDuration> length)
{
    const double l = length ? length->inBeats() : 0.0;
    // Zero stands for no loop length of its own; missing, negative and non-finite lengths all end
    // up there.
    loopLength.store (std::isfinite (l) && l > 0 ? l : 0.0);
}

std::optional<BeatDuration> LaunchHandle::getLoopLength() const noexcept
{
    const double l = loopLength.load();
    if (l > 0)
        return BeatDuration::fromBeats (l);
    return std::nullopt;
}

void LaunchHandle::play (std::optional<MonotonicBeat>)
{
    // A quantised start is not needed: every play starts at the next block.
    stopAt.store (std::numeric_limits<double>::infinity());
    queued.store (-1);
    const auto s = state.load();
    // Raises the run number and sets the playing bit: run 1 playing is 3, and the next play gives
    // 5. It is stored last, so the new run does not meet the old stop beat.
    state.store ((((s >> 1) + 1) << 1) | playingBit);
}

void LaunchHandle::stop (std::optional<MonotonicBeat> at)
{
    auto s = state.load();
    if ((s & playingBit) == 0)
    {
        queued.store (-1);
        return;
    }

    // A handle no block has seen yet cannot reach a later beat: it stops now.
    const double seen = lastBlockStart.load();
    if (! at || at->v.inBeats() <= seen || seen == -std::numeric_limits<double>::infinity())
    {
        queued.store (-1);
        stopAt.store (std::numeric_limits<double>::infinity());
        // Only the message thread starts runs, so this cannot lose a restart.
        state.compare_exchange_strong (s, s & ~playingBit);
        return;
    }

    stopAt.store (at->v.inBeats());
    queued.store (static_cast<int> (PlayState::stopped));
}

LaunchHandle::PlayState LaunchHandle::getPlayingStatus() const noexcept
{
    return (state.load() & playingBit) != 0 ? PlayState::playing : PlayState::stopped;
}

std::optional<LaunchHandle::PlayState> LaunchHandle::getQueuedStatus() const noexcept
{
    const int q = queued.load();
    if (q < 0)
        return std::nullopt;
    return static_cast<PlayState> (q);
}

std::optional<BeatRange> LaunchHandle::getPlayedRange() const noexcept
{
    const auto run = state.load() >> 1;
    // The range is valid only once advance has taken up this run. The check is repeated after
    // reading rangeEnd, in case a restart came in between.
    if (run == 0 || rangeGeneration.load() != run)
        return std::nullopt;

    const double e = rangeEnd.load();
    if (rangeGeneration.load() != run || state.load() >> 1 != run)
        return std::nullopt;
    return BeatRange (BeatPosition(), BeatPosition::fromBeats (e));
}

bool LaunchHandle::tryStopRun (std::uint64_t runState) noexcept
{
    // Compares the run number along with the playing bit, so a stop meant for an old run cannot
    // end a newer one.
    if (! state.compare_exchange_strong (runState, runState & ~playingBit))
        return false;   // restarted meanwhile: the new run stands

    int expected = static_cast<int> (PlayState::stopped);
    queued.compare_exchange_strong (expected, -1);
    return true;
}

int LaunchHandle::advance (double m0, double m1, bool transportPlaying, double defaultLoopBeats,
                           Segment* segments) noexcept
{
    lastBlockStart.store (m0);

    const auto s = state.load();
    if ((s & playingBit) == 0)
        return 0;

    const auto run = s >> 1;
    if (rangeGeneration.load() != run)
    {
        // The start of a run: the range becomes [0, 0).
        rangeEnd.store (0.0);
        rangeGeneration.store (run);
    }

    if (! transportPlaying || ! (m1 > m0))
        return 0;

    const double stopBeat = stopAt.load();
    if (stopBeat <= m0)
    {
        tryStopRun (s);
        return 0;
    }

    const double end = std::min (m1, stopBeat);
    const double e = rangeEnd.load();
    // The handle's own length wins over the default. If neither is usable, no segments are written
    // but the played range still grows.
    const double l = loopLength.load() > 0 ? loopLength.load() : defaultLoopBeats;

    int count = 0;
    if (l > 0 && std::isfinite (l))
    {
        // With 3.75 beats played, a loop of 4 and a block of 0.5, the segments are 0.25 beats from
        // 3.75 at offset 0, then 0.25 from 0 at offset 0.25.
        double pos = std::fmod (e, l);
        double remaining = end - m0, offset = 0.0;
        // The small tolerance stops rounding leftovers from making an extra segment. The caller's
        // array needs room for maxSegments.
        while (remaining > 1.0e-12 && count < maxSegments)
        {
            const double length = std::min (remaining, l - pos);
            segments[count++] = { pos, length, offset };
            remaining -= length;
            offset += length;
            pos = 0.0;
        }
    }

    if (rangeGeneration.load() == run)
        rangeEnd.store (e + (end - m0));

    // The stop beat fell inside this block, and the segments up to it are still returned. A stop
    // exactly at m1 is handled by the next block's check against m0.
    if (end < m1)
        tryStopRun (s);

    return count;
}

} // namespace engine
