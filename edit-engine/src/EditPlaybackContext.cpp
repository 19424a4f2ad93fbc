/*
 * Runs the playback side of an edit: the message thread builds a MixGraph and swaps it in, and the
 * audio thread plays it block by block. Both meet at graphLock, which the audio thread only tries,
 * giving silence when it is taken. Requests through triggerRebuild are spaced by a timer or an
 * async update and end in rebuildNow. Positions travel through atomics: the transport's request is
 * applied at the start of a block, and a sync point is published for readers that take no lock.
 */
#include "engine/EditPlaybackContext.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditObject.h"
#include "engine/Engine.h"
#include "engine/Renderer.h"
#include "engine/TransportControl.h"

#include <cmath>
#include <chrono>
#include <thread>
#include <unordered_set>

namespace engine
{

EditPlaybackContext::EditPlaybackContext (TransportControl& t) : edit (t.getEdit()), transport (t)
{
    edit.engine.getDeviceManager().addChangeListener (this);
}

// The device listener and the pending timer and update are removed before the graph goes, so no
// later callback builds a new one. Taking the lock waits for a block in progress.
EditPlaybackContext::~EditPlaybackContext()
{
    edit.engine.getDeviceManager().removeChangeListener (this);
    Renderer::forgetPlaybackContext (this);
    stopTimer();
    cancelPendingUpdate();
    const juce::SpinLock::ScopedLockType sl (graphLock);
    graph.reset();
}

void EditPlaybackContext::prepareForPlaying (TimePosition)
{
    rebuildNow();
}

bool EditPlaybackContext::isPlaybackGraphAllocated() const
{
    return graph != nullptr;
}

void EditPlaybackContext::deviceConfigurationChanged()
{
    rebuildNow();
}

// Spaces rebuilds at least one block apart. With 512 samples at 44100 Hz a block lasts 11.6 ms, so
// a request 4 ms after the last rebuild starts a timer for 8 ms. A request while one is pending
// adds nothing.
void EditPlaybackContext::triggerRebuild()
{
    if (isRebuildPending())
        return;

    const double periodMs = 1000.0 * graphBlockSize / graphRate;
    const double waitMs = lastRebuildMs + periodMs - juce::Time::getMillisecondCounterHiRes();
    if (waitMs <= 0.0)
        triggerAsyncUpdate();
    else
        startTimer (juce::jmax (1, static_cast<int> (std::ceil (waitMs))));
}

void EditPlaybackContext::handleAsyncUpdate()
{
    rebuildNow();
}

void EditPlaybackContext::timerCallback()
{
    rebuildNow();
}

void EditPlaybackContext::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Coalesces with the device manager's own rebuild request for a new list.
    triggerRebuild();
}

namespace
{
    // How long a rebuild waits for the audio thread to leave a block before
    // it gives up and retries on a later message-loop turn.
    constexpr double rebuildLockWaitMs = 100.0;

    bool tryEnterFor (juce::SpinLock& lock, double ms) noexcept
    {
        const double deadline = juce::Time::getMillisecondCounterHiRes() + ms;
        while (! lock.tryEnter())
        {
            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
}

// Returns false when the lock was not free in time; the running graph then stays and another
// rebuild is requested. Pending requests are cancelled first, since this call serves them, which
// also makes the repeating timer fire only once.
bool EditPlaybackContext::rebuildNow()
{
    stopTimer();
    cancelPendingUpdate();

    auto& dm = edit.engine.getDeviceManager();
    const double rate = dm.getSampleRate() > 0 ? dm.getSampleRate() : 44100.0;
    const int block = dm.getBlockSize() > 0 ? dm.getBlockSize() : 512;

    auto newGraph = MixGraph::build (edit, rate, block);
    auto newPlugins = newGraph->getAllPlugins();

    // A plug-in runs in one graph at a time: while a render task holds one
    // of them, silence is published and the rebuild comes again later.
    if (Renderer::isAnyPluginHeldByRenderTask (newPlugins))
    {
        // With the new graph dropped here, the code below still runs and swaps in null, so
        // processBlock outputs silence until a later rebuild.
        Renderer::rebuildWhenRenderTasksEnd (this);
        newGraph.reset();
        newPlugins.clear();
    }

    // Plug-ins only this graph uses are prepared here; those the running
    // graph is processing are re-prepared under the lock.
    juce::ReferenceCountedArray<Plugin> prepareUnderLock;
    std::unordered_set<const Plugin*> runningPlugins;
    if (graph != nullptr)
        for (auto* p : graph->getAllPlugins())
            runningPlugins.insert (p);

    for (auto* p : newPlugins)
    {
        // A plug-in already prepared for this rate and block size is left alone, so a rebuild does
        // not interrupt it.
        if (p->getPreparedSampleRate() == rate && p->getPreparedBlockSize() == block)
            continue;

        if (runningPlugins.count (p) > 0)
            prepareUnderLock.add (p);
        else
            p->prepare (rate, block);
    }

    // The audio thread may run blocks back to back; never wait on it for
    // longer than a bounded time.
    if (! tryEnterFor (graphLock, rebuildLockWaitMs))
    {
        triggerRebuild();
        return false;
    }

    {
        const struct Release { juce::SpinLock& lock; ~Release() { lock.exit(); } } release { graphLock };
        for (auto* p : prepareUnderLock)
            p->prepare (rate, block);

        // samplePosition counts samples at the old rate, so it is worked out again from the
        // transport's time in seconds.
        if (rate != graphRate)
            samplePosition = secondsToSamples (transport.getPosition().inSeconds(), rate);

        std::swap (graph, newGraph);
        graphRate = rate;
        graphBlockSize = block;
    }

    // The old graph goes here, on the message thread.
    newGraph.reset();
    lastRebuildMs = juce::Time::getMillisecondCounterHiRes();
    return true;
}

juce::ReferenceCountedArray<Plugin> EditPlaybackContext::getPublishedPlugins() const
{
    return graph != nullptr ? graph->getAllPlugins() : juce::ReferenceCountedArray<Plugin>();
}

// The generation is read before the position. If a newer request lands in between, the stored
// generation stays behind the requested one and the next block applies the request again.
void EditPlaybackContext::applyPendingReposition (double rate) noexcept
{
    const auto generation = transport.requestGeneration.load();
    if (generation == transport.appliedGeneration.load())
        return;

    const double seconds = transport.requestedPosition.load();
    samplePosition = secondsToSamples (seconds, rate);
    transport.currentPosition.store (seconds);
    transport.appliedGeneration.store (generation);
}

void EditPlaybackContext::processBlock (float* const* outputs, int numChannels, int numSamples) noexcept
{
    const realtime::ScopedAudioBlock audioBlock;

    for (int ch = 0; ch < numChannels; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputs[ch], numSamples);

    const juce::SpinLock::ScopedTryLockType tl (graphLock);
    if (! tl.isLocked() || graph == nullptr || numSamples <= 0)
        return;

    const double rate = graphRate;
    applyPendingReposition (rate);

    const bool playing = transport.isPlaying();
    const double bpm = graph->getBpm();
    // Beats advance only while playing: 480 samples at 48000 Hz and 120 BPM add 0.02 beats.
    const double blockBeats = playing ? numSamples / rate * bpm / 60.0 : 0.0;
    const double mono0 = transport.monotonicBeat.load();
    // Published before any sample is rendered, so the point describes the block's first sample.
    publishSyncPoint (mono0, samplesToSeconds (samplePosition, rate), bpm);

    if (! playing && ! edit.isPlayInStopEnabled())
    {
        // Notes left sounding get their note-offs while stopped. The length is cut to the graph's
        // block size, above which the graph does nothing.
        graph->releaseSoundingNotes (juce::jmin (numSamples, graphBlockSize), mono0);
        return;
    }

    // Positions and loop bounds are held within the timeline (Time.h), so
    // these sums cannot overflow. Every chunk is at least one sample long,
    // whatever the loop range: a block costs O(tracks x samples).
    const std::int64_t timelineEnd = secondsToSamples (maxTimelineSeconds, rate);
    const std::int64_t loopStart = secondsToSamples (transport.loopStart.load(), rate);
    const std::int64_t loopEnd = secondsToSamples (transport.loopEnd.load(), rate);
    const bool loopActive = playing && transport.isLooping() && loopEnd > loopStart;

    int done = 0;
    // Splits the block at the graph's block size and at the loop end. With a loop of 0 to 1000,
    // position 800 and 512 samples, it renders 200 samples up to 1000 and then 312 from 0.
    while (done < numSamples)
    {
        int chunk = juce::jmin (numSamples - done, graphBlockSize);

        if (loopActive)
        {
            if (samplePosition >= loopEnd)
                samplePosition = loopStart;
            chunk = static_cast<int> (juce::jmin<std::int64_t> (chunk, loopEnd - samplePosition));
        }

        // Both ends are worked out from the block start, so one chunk's end equals the next one's
        // start and no rounding error builds up.
        const double chunkMono0 = mono0 + blockBeats * done / numSamples;
        const double chunkMono1 = mono0 + blockBeats * (done + chunk) / numSamples;
        graph->process (outputs, numChannels, done, chunk, { playing, samplePosition, chunkMono0, chunkMono1 });

        if (playing)
        {
            // The transport stops moving at the end of the timeline.
            samplePosition = timelineEnd - samplePosition > chunk ? samplePosition + chunk : timelineEnd;
            if (loopActive && samplePosition >= loopEnd)
                samplePosition = loopStart;
        }

        done += chunk;
    }

    if (playing)
    {
        transport.currentPosition.store (juce::jmin (samplesToSeconds (samplePosition, rate), maxTimelineSeconds));
        transport.monotonicBeat.store (mono0 + blockBeats);
    }

    measureMaster (outputs, numChannels, numSamples);
}

// Writer half of a sequence lock: the write count is odd while the fields change and even again
// afterwards. The sequence number grows with each point, so 0 tells readers that nothing has been
// published yet.
void EditPlaybackContext::publishSyncPoint (double monotonic, double seconds, double bpm) noexcept
{
    syncWriteCount.fetch_add (1, std::memory_order_acq_rel);
    syncMonotonic.store (monotonic, std::memory_order_relaxed);
    syncBeat.store (seconds * bpm / 60.0, std::memory_order_relaxed);
    syncTime.store (seconds, std::memory_order_relaxed);
    syncGeneration.store (transport.appliedGeneration.load(), std::memory_order_relaxed);
    syncSequence.store (syncSequence.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    syncWriteCount.fetch_add (1, std::memory_order_release);
}

// Reads again while the write count is odd or has changed across the reads, so the fields returned
// belong to one published point.
std::optional<SyncPoint> EditPlaybackContext::getSyncPoint() const noexcept
{
    for (;;)
    {
        const auto before = syncWriteCount.load (std::memory_order_acquire);
        if ((before & 1) != 0)
            continue;

        // Acquire loads keep the second read of the write count after the
        // fields (the usual fence, in a form ThreadSanitizer understands).
        SyncPoint p;
        p.monotonicBeat = { BeatPosition::fromBeats (syncMonotonic.load (std::memory_order_acquire)) };
        p.beat = BeatPosition::fromBeats (syncBeat.load (std::memory_order_acquire));
        p.time = TimePosition::fromSeconds (syncTime.load (std::memory_order_acquire));
        p.repositionGeneration = syncGeneration.load (std::memory_order_acquire);
        p.sequence = syncSequence.load (std::memory_order_acquire);

        if (syncWriteCount.load (std::memory_order_relaxed) != before)
            continue;

        if (p.sequence == 0)
            return std::nullopt;
        return p;
    }
}

// Waits until a block has published the reposition generation that was requested at the time of
// the call. The bound is four blocks but at least 100 ms: 512 samples at 44100 Hz give 46 ms, so
// 100 is used, while 8192 samples give 743 ms. False means the deadline passed first.
bool EditPlaybackContext::blockUntilSyncPointChange()
{
    const auto wanted = transport.requestGeneration.load();
    const double boundMs = juce::jmax (100.0, 4000.0 * graphBlockSize / graphRate);
    const double deadline = juce::Time::getMillisecondCounterHiRes() + boundMs;

    for (;;)
    {
        if (auto p = getSyncPoint(); p && p->repositionGeneration == wanted)
            return true;
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void EditPlaybackContext::measureMaster (float* const* outputs, int numChannels, int numSamples) noexcept
{
    float left = 0.0f, right = 0.0f;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        if (outputs[ch] == nullptr)
            continue;
        const auto range = juce::FloatVectorOperations::findMinAndMax (outputs[ch], numSamples);
        const float peak = juce::jmax (std::abs (range.getStart()), std::abs (range.getEnd()));
        // Even channels count as left and odd ones as right, and the loudest of each side is kept.
        float& side = (ch % 2 == 0) ? left : right;
        side = juce::jmax (side, peak);
    }

    masterMeasurer.pushLevels (left, right);
}

} // namespace engine
