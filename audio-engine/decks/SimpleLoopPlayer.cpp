/*
 * Reads audio files into memory and plays them as a crossfaded loop or a one-shot, with a second
 * buffer for the next loop. loadFile and queueLoop read without locks and then swap the finished
 * buffer in; processBlock only tries playBufferLock and contributes no audio to a block that
 * misses it. renderSamples moves the position and installs a queued loop at the loop end, while
 * checkQueueTransition catches a wrap seen between blocks. Where these locks nest, the order is
 * playBufferLock, queuedBufferLock, queueMutex.
 */
#include "decks/SimpleLoopPlayer.h"

#include "support/Log.h"

#include "engine/AudioFileReader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace
{
constexpr serverlog::Logger logger ("SimpleLoopPlayer");

// Length in samples of the blend from the loop's end into its head, about 11.6 ms at 44100 Hz.
constexpr int crossfadeLength = 512;

// Clamped before the conversion, so huge, infinite or NaN values (from
// extreme tempos or bar counts) stay defined.
template <typename Int>
Int toIntClamped (double value)
{
    // NaN fails both range tests below and would reach the conversion, which is undefined for it.
    if (std::isnan (value))
        return 0;
    constexpr auto lo = double (std::numeric_limits<Int>::lowest());
    // The largest 64-bit integer has no exact double and rounds up to 2^63, one past the range.
    // The test against it must therefore be >=, or 2^63 itself would reach the conversion.
    constexpr auto hi = double (std::numeric_limits<Int>::max());
    if (value <= lo)
        return std::numeric_limits<Int>::lowest();
    if (value >= hi)
        return std::numeric_limits<Int>::max();
    return Int (value);
}

inline float limit (float v)
{
    return std::clamp (v, -SimpleLoopPlayer::LIMITER_CEILING, SimpleLoopPlayer::LIMITER_CEILING);
}

// The limit applies to the source, not to the sum: in adding mode, a destination already at the
// ceiling can end up at twice that level.
template <bool addToOutput>
void writeRun (float* destination, const float* source, int n)
{
    if constexpr (addToOutput)
    {
        for (int i = 0; i < n; ++i)
            destination[i] += limit (source[i]);
    }
    else
    {
        juce::FloatVectorOperations::clip (destination, source, -SimpleLoopPlayer::LIMITER_CEILING,
                                           SimpleLoopPlayer::LIMITER_CEILING, n);
    }
}

// The last `fade` samples before the loop end blend into the buffer's head.
template <bool addToOutput>
void writeFade (float* destination, const float* source, std::int64_t position, std::int64_t loopEnd, int fade, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const auto p = position + i;
        // r counts the samples left before the loop end and must lie in 1..fade, or the head index
        // goes wrong. With a fade of 512, r = 512 gives the tail full weight; r = 128 gives a
        // quarter of the tail plus three quarters of head sample 384.
        const auto r = loopEnd - p;
        const float g = float (r) / float (fade);
        const float v = limit (source[p] * g + source[fade - r] * (1.0f - g));
        if constexpr (addToOutput)
            destination[i] += v;
        else
            destination[i] = v;
    }
}
} // namespace

nlohmann::json TransitionEvent::toJson() const
{
    return { { "occurred", occurred },
             { "previousSceneId", previousSceneId },
             { "newSceneId", newSceneId },
             { "loopCount", loopCount } };
}

SimpleLoopPlayer::SimpleLoopPlayer()
{
    formatManager.registerBasicFormats();
    logger.info ("Created");
}

SimpleLoopPlayer::~SimpleLoopPlayer()
{
    stop();
    logger.info ("Destroyed");
}

// Each refusal is a null return, so loadFile and queueLoop give up before they touch a buffer in
// use. A reader that is returned never has a length above INT_MAX, which both callers rely on when
// they cast it to int.
std::unique_ptr<juce::AudioFormatReader> SimpleLoopPlayer::createReader (const std::string& path)
{
    // A path cut at a NUL would name another file than the one asked for.
    if (path.find ('\0') != std::string::npos)
        return nullptr;

    const juce::File file (path);
    auto reader = engine::createReaderForRegularFile (formatManager, file);
    // The play buffers count samples in int.
    if (reader == nullptr || reader->lengthInSamples < 0 || reader->lengthInSamples > INT_MAX)
        return nullptr;

    // A header may claim far more frames than the file holds (a damaged or
    // hostile file): the buffer is sized by the data that is really there.
    const auto held = engine::framesHeldBy (*reader, file);
    // A file that declares zero samples is not refused here; its length of 0 is dealt with when
    // blocks are rendered or the queue is swapped.
    if (reader->lengthInSamples > 0 && held == 0)
    {
        // Nothing behind the claim: refused, so the audio playing stays.
        logger.error ("Header declares ", reader->lengthInSamples, " samples but the file holds none: ", path);
        return nullptr;
    }
    if (reader->lengthInSamples > held)
    {
        logger.error ("Header declares ", reader->lengthInSamples, " samples but the file holds at most ", held,
                      ": ", path);
        // Written back into the reader because the callers size their buffer and their read by
        // this field: a claim of 1000000 samples over 44100 held ones loads 44100.
        reader->lengthInSamples = held;
    }
    return reader;
}

// Turns a failed allocation into an empty optional, so a file too large for memory ends as a false
// return from loadFile or queueLoop, with the current audio kept.
std::optional<juce::AudioBuffer<float>> SimpleLoopPlayer::allocate (int channels, int length, const std::string& path)
{
    try
    {
        return juce::AudioBuffer<float> (channels, length);
    }
    catch (const std::bad_alloc&)
    {
        logger.error ("Not enough memory for ", length, " samples of ", channels, " channels: ", path);
        return std::nullopt;
    }
}

// Serves the log lines only. The range is cut to the buffer's length because getMagnitude must
// stay inside it; an empty buffer gives 0.
float SimpleLoopPlayer::peakInFirst10k (const juce::AudioBuffer<float>& buffer)
{
    const int n = std::min (10000, buffer.getNumSamples());
    float peak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        peak = std::max (peak, buffer.getMagnitude (ch, 0, n));
    return peak;
}

// Everything that can return false comes before the stop, so a failed load changes neither the
// audio nor the transport. A player that was running starts again from position 0 with the new
// audio; tempo and bar count are not taken from the file.
bool SimpleLoopPlayer::loadFile (const std::string& path)
{
    logger.info ("Loading file: ", path);

    if (! juce::File (path).existsAsFile())
    {
        logger.error ("File does not exist: ", path);
        return false;
    }

    auto reader = createReader (path);
    if (reader == nullptr)
    {
        logger.error ("Could not create reader for file: ", path);
        return false;
    }

    // Read outside the lock, so a load never silences the audio for the
    // length of a file read, and a failed read leaves the old audio playing.
    const int channels = std::min ((int) reader->numChannels, 2);
    const int length = (int) reader->lengthInSamples;
    auto buffer = allocate (channels, length, path);
    if (! buffer)
        return false;
    auto& loaded = *buffer;
    const bool ok = reader->read (&loaded, 0, length, 0, true, true);
    logger.info ("After read: success=", ok, ", peakInFirst10k=", peakInFirst10k (loaded),
                 ", bufferChannels=", channels, ", bufferSamples=", length);
    if (! ok)
        return false;

    // Must be read before stop clears the flag; it decides whether play is called again at the
    // end.
    const bool wasPlaying = playing.load();
    stop();

    {
        const juce::SpinLock::ScopedLockType lock (playBufferLock);
        // Channel count, rate, length and position change under the same lock as the buffer,
        // because renderSamples indexes the buffer by them. A new length beside the old audio
        // could read past its end.
        std::swap (playBuffer, loaded);
        playChannels.store (channels);
        sampleRate.store (reader->sampleRate);
        duration.store (length);
        playPosition.store (0);
    }
    startNewPass();
    loaded = {};   // the old audio, freed outside the lock

    {
        const std::lock_guard<std::mutex> lock (pathMutex);
        loadedFilePath = path;
    }
    playPosition.store (0);

    logger.info ("Loaded: ", channels, " channels, ", duration.load(), " samples, ",
                 sampleRate.load(), " Hz, ", getDurationSeconds(), "s duration");

    if (wasPlaying)
        play();
    return true;
}

// Starts from the stored position without rewinding. A one-shot that has run out rests at its end,
// so stopAndReset or a new position has to come first for it to sound again.
void SimpleLoopPlayer::play()
{
    if (! hasAudioLoaded())
    {
        logger.error ("Cannot play - no audio loaded");
        return;
    }
    // A call while already playing begins no new pass, so the last seen bar survives and a wrap
    // due in the next block still triggers the queue.
    if (! playing.load())
        startNewPass();
    playing.store (true);
    logger.info ("Play started at position ", playPosition.load());
}

void SimpleLoopPlayer::stop()
{
    const bool was = playing.exchange (false);
    startNewPass();
    logger.info ("STOP called. wasPlaying=", was, ", position=", playPosition.load(),
                 ", isPlaying now=", playing.load());
}

void SimpleLoopPlayer::stopAndReset()
{
    playing.store (false);
    playPosition.store (0);
    startNewPass();
    logger.info ("Stopped and reset to position 0");
}

// Moves the audio into a local, so the memory is freed after the lock is released. A queued loop,
// the tempo and the bar count are left alone.
void SimpleLoopPlayer::clearBuffer()
{
    stop();
    juce::AudioBuffer<float> old;
    {
        const juce::SpinLock::ScopedLockType lock (playBufferLock);
        std::swap (playBuffer, old);
        playChannels.store (0);
        duration.store (0);
    }
    old = {};
    {
        const std::lock_guard<std::mutex> lock (pathMutex);
        loadedFilePath.clear();
    }
    playPosition.store (0);
    logger.info ("Buffer cleared");
}

// Without a positive rate there is no meaningful time, and the result is 0 instead of a division
// by zero.
double SimpleLoopPlayer::getDurationSeconds() const
{
    const double rate = sampleRate.load();
    return rate > 0.0 ? double (duration.load()) / rate : 0.0;
}

double SimpleLoopPlayer::getPlayPositionSeconds() const
{
    const double rate = sampleRate.load();
    return rate > 0.0 ? double (playPosition.load()) / rate : 0.0;
}

// Falls back to the whole audio when no musical length is set or it is longer than the audio, so a
// loop never runs past the buffer. A musical length of 352800 is used for 400000 samples, but
// 300000 samples loop as a whole.
std::int64_t SimpleLoopPlayer::loopLength (std::int64_t durationSamples) const
{
    const auto musical = musicalLoopSamples.load();
    return (musical > 0 && musical <= durationSamples) ? musical : durationSamples;
}

void SimpleLoopPlayer::setPlayPositionSamples (std::int64_t samples)
{
    const auto length = loopLength (duration.load());
    if (length <= 0)
    {
        playPosition.store (0);
        return;
    }
    // The remainder keeps the sign of samples, so negative positions need the added length: in a
    // loop of 1000, 2500 becomes 500 and -1 becomes 999.
    auto p = samples % length;
    if (p < 0)
        p += length;
    playPosition.store (p);
}

// NaN becomes position 0, and huge values are clamped to the 64-bit range before the sample
// version wraps them into the loop.
void SimpleLoopPlayer::setPlayPositionSeconds (double seconds)
{
    setPlayPositionSamples (toIntClamped<std::int64_t> (seconds * sampleRate.load()));
}

// The caller must hold playBufferLock and have checked that the duration is not 0, since a
// zero-length loop would never advance. Returns how many samples were rendered, which is less than
// numSamples only when a one-shot ends or the buffer has no channels. destinationAt may give null
// for a channel to be skipped.
template <bool addToOutput, typename DestinationAt>
int SimpleLoopPlayer::renderSamples (DestinationAt destinationAt, int numDestinations, int numSamples, bool allowSwap)
{
    // Runs from event to event (loop end, fade start, one-shot end); every
    // sample is the one the per-sample rule gives.
    auto d = duration.load();
    auto l = loopLength (d);
    int c = playChannels.load();
    auto p = playPosition.load();
    const bool loop = loopEnabled.load();
    if (c <= 0)
        return 0;

    int j = 0;
    while (j < numSamples)
    {
        // A one-shot that ends exactly on a block edge keeps its playing flag until the next
        // block, which stops here with 0 samples rendered.
        if (! loop && p >= d)
        {
            playing.store (false);
            break;
        }
        // The swap consumes the queue entry, so it must come last in this condition: only at a
        // loop end, only when allowed and with something queued. If it returns false, the entry is
        // gone and the current loop wraps as usual.
        if (loop && p >= l && allowSwap && queued.load() && swapInQueuedLoop (j, numSamples))
        {
            // Buffer, length and channel count were replaced, so the values read at the top no
            // longer describe playBuffer.
            d = duration.load();
            l = loopLength (d);
            c = playChannels.load();
            p = 0;
        }
        if (loop && p >= l)
            p = 0;

        // Cut to the audio's length, which keeps the head index in writeFade inside a file shorter
        // than the crossfade.
        const int fade = (int) std::min<std::int64_t> (crossfadeLength, d);
        auto n = std::int64_t (numSamples - j);
        bool fading = false;
        if (loop)
        {
            // p is below l here, so r is at least 1 and every round advances. With a loop of
            // 100000 samples and p at 99000, r is 1000: the first run copies 1000 - 512 = 488
            // plain samples, and the next round starts the fade.
            const auto r = l - p;
            if (r > fade)
                n = std::min (n, r - fade);
            else
            {
                n = std::min (n, r);
                fading = true;
            }
        }
        else
        {
            n = std::min (n, d - p);
        }

        for (int k = 0; k < numDestinations; ++k)
        {
            float* destination = destinationAt (k);
            if (destination == nullptr)
                continue;
            // Mono audio goes to every destination; two channels over four destinations repeat as
            // left, right, left, right.
            const float* source = playBuffer.getReadPointer (k % c);
            if (fading)
                writeFade<addToOutput> (destination + j, source, p, l, fade, (int) n);
            else
                writeRun<addToOutput> (destination + j, source + p, (int) n);
        }

        p += n;
        j += (int) n;
    }

    // A loop that ends with the block is stored at exactly l, not 0; the wrap or the swap is left
    // to the next round of rendering.
    playPosition.store (loop ? p : std::min (p, d));
    return j;
}

// Overwrites each non-null output with audio or silence. The lock taken below is held until the
// method returns, because both swap methods exchange playBuffer without locking it themselves.
void SimpleLoopPlayer::processBlock (float** outputs, int numChannels, int numSamples)
{
    // Forgets the bar of the earlier pass. Otherwise a rewind from bar 3 to bar 1 would look like
    // a loop wrap to checkQueueTransition and swap the queue too early.
    if (newPassPending.exchange (false))
        lastBar.store (1);

    auto silence = [&] (int from)
    {
        for (int c = 0; c < numChannels; ++c)
            if (outputs[c] != nullptr && numSamples > from)
                juce::FloatVectorOperations::clear (outputs[c] + from, numSamples - from);
    };

    if (! playing.load() || ! hasAudioLoaded())
    {
        silence (0);
        return;
    }

    // The audio thread must not wait for loadFile or clearBuffer. A missed lock costs one silent
    // block, and the position does not move during it.
    const juce::SpinLock::ScopedTryLockType lock (playBufferLock);
    if (! lock.isLocked() || duration.load() == 0)
    {
        silence (0);
        return;
    }

    const int end = renderSamples<false> ([outputs] (int k) { return outputs[k]; }, numChannels, numSamples, true);
    // Clears what a finished one-shot leaves over: with 1000 samples in blocks of 512, the second
    // block renders 488 and the last 24 are silenced here.
    silence (end);

    // Must run before checkQueueTransition, which compares the bar computed here with that of the
    // previous block.
    updateMusicalPosition();
    checkQueueTransition();
}

void SimpleLoopPlayer::processBlock (juce::AudioBuffer<float>& buffer, int startChannel, int numChannels)
{
    const int numSamples = buffer.getNumSamples();
    if (! playing.load() || ! hasAudioLoaded())
    {
        for (int c = startChannel; c < startChannel + numChannels; ++c)
            if (c >= 0 && c < buffer.getNumChannels())
                buffer.clear (c, 0, numSamples);
        return;
    }

    const juce::SpinLock::ScopedTryLockType lock (playBufferLock);
    if (! lock.isLocked() || duration.load() == 0)
        return;

    // The channel loop stops at the first destination the buffer lacks.
    const int available = std::clamp (buffer.getNumChannels() - startChannel, 0, std::max (numChannels, 0));
    // The clamp handles a range that runs off the buffer: 8 channels, a start at 6 and 4 requested
    // leave 2. A negative start leaves none, as no destination index would be valid for the first
    // channel.
    const int usable = startChannel >= 0 ? available : 0;
    // Runs even with no usable channel, so the position keeps pace with the blocks. Swapping is
    // off, and neither the bar position nor the queue is updated on this path.
    renderSamples<true> ([&buffer, startChannel] (int k) { return buffer.getWritePointer (startChannel + k); },
                         usable, numSamples, false);
}

void SimpleLoopPlayer::setBPM (double newBpm)
{
    // Written as a negated range test so that NaN is refused too; a refused tempo leaves the old
    // one and its loop length in force.
    if (! (newBpm >= 20.0 && newBpm <= 960.0))
        return;
    bpm.store (newBpm);
    recalculateMusicalLoopSamples();
    logger.info ("BPM set to ", newBpm);
}

void SimpleLoopPlayer::setBarCount (int bars)
{
    if (bars < 1)
        return;
    barCount.store (bars);
    recalculateMusicalLoopSamples();
    logger.info ("Bar count set to ", bars);
}

void SimpleLoopPlayer::setBeatsPerBar (int beats)
{
    if (beats < 1)
        return;
    beatsPerBar.store (beats);
    recalculateMusicalLoopSamples();
    logger.info ("Beats per bar set to ", beats);
}

// Counts the current beat as a whole one: with 4 bars of 4 beats, bar 1 beat 1 gives 3 * 4 + 4 =
// 16, and bar 4 beat 4 gives 1.
double SimpleLoopPlayer::getBeatsUntilLoopEnd() const
{
    const double beats = beatsPerBar.load();
    return (double (barCount.load()) - currentBar.load()) * beats + (beats - currentBeat.load() + 1.0);
}

// Needs the rate and duration of the audio in playBuffer, so after a swap it has to run once those
// are stored. When an input is not positive, the earlier length stays.
void SimpleLoopPlayer::recalculateMusicalLoopSamples()
{
    const double tempo = bpm.load(), rate = sampleRate.load();
    const int bars = barCount.load(), beats = beatsPerBar.load();
    if (! (tempo > 0.0) || bars <= 0 || beats <= 0 || ! (rate > 0.0))
        return;

    // For 4 bars of 4 beats at 120 BPM and 44100 Hz this is 16 * 0.5 * 44100 = 352800 samples.
    double n = std::trunc (double (bars) * double (beats) * (60.0 / tempo) * rate);
    const auto d = duration.load();
    // The negated comparison also catches an infinite or NaN length. With no audio loaded there is
    // nothing to cap against, and loopLength compares again when the value is used.
    if (d > 0 && ! (n <= double (d)))
        n = double (d);
    const auto samples = toIntClamped<std::int64_t> (n);
    musicalLoopSamples.store (samples);
    logger.info ("Musical loop: ", samples, " samples (", double (samples) / rate, "s)");
}

void SimpleLoopPlayer::updateMusicalPosition()
{
    const double rate = sampleRate.load(), tempo = bpm.load();
    const int beats = beatsPerBar.load(), bars = barCount.load();
    if (! (rate > 0.0) || ! (tempo > 0.0) || beats <= 0 || bars <= 0)
        return;

    // At 120 BPM, 44100 Hz and 4 beats a bar, a beat is 22050 samples and a bar 88200. Position
    // 200000 is then 2 whole bars plus 23600 samples, which is bar 3, beat 2.
    const double samplesPerBeat = 60.0 / tempo * rate;
    const double samplesPerBar = samplesPerBeat * beats;
    const double p = double (playPosition.load());

    // The remainder over the bar count brings a position resting on the loop end back to bar 1:
    // 352800 / 88200 is 4, and 4 modulo 4 bars is 0. checkQueueTransition depends on this to see a
    // wrap that falls on a block edge.
    const double barIndex = std::fmod (std::trunc (p / samplesPerBar), double (bars));
    const double beatIndex = std::trunc (std::fmod (p, samplesPerBar) / samplesPerBeat) + 1.0;
    currentBar.store (std::clamp (toIntClamped<int> (barIndex + 1.0), 1, bars));
    currentBeat.store (std::clamp (toIntClamped<int> (beatIndex), 1, beats));
}

// Called from renderSamples in the middle of a block, with playBufferLock already held by
// processBlock. On true, the new loop stands at position 0 and the caller must reload what it read
// from the old one.
bool SimpleLoopPlayer::swapInQueuedLoop (int sampleIndex, int numSamples)
{
    QueuedLoop next;
    std::int64_t length = 0;
    {
        // Waits for a running queueLoop's exchange; that is all it holds the lock for.
        const juce::SpinLock::ScopedLockType lock (queuedBufferLock);
        {
            const std::lock_guard<std::mutex> queueLock (queueMutex);
            // The entry is taken before the length is checked, so a queued loop without audio is
            // dropped once instead of being tried at every loop end.
            next = queuedLoop;
            queued.store (false);
            queuedLoop = {};
        }
        length = queuedLength.load();
        if (length <= 0)
            return false;

        // The replaced audio moves into queuedBuffer instead of being freed here. The length of 0
        // stored below marks it as no loop, and the next queueLoop or clearQueue releases it.
        std::swap (playBuffer, queuedBuffer);
        playChannels.store (playBuffer.getNumChannels());
        duration.store (length);
        sampleRate.store (queuedSampleRate.load());
        queuedLength.store (0);
    }

    // Has to be read before setCurrentSceneId below replaces it, as the transition event reports
    // both ids.
    const auto previous = getCurrentSceneId();
    {
        const std::lock_guard<std::mutex> lock (pathMutex);
        loadedFilePath = next.filePath;
    }

    bpm.store (next.bpm);
    barCount.store (next.barCount);
    recalculateMusicalLoopSamples();
    playPosition.store (0);
    currentBar.store (1);
    currentBeat.store (1);
    // checkQueueTransition still runs at the end of this block; a last bar of 1 keeps it from
    // taking this restart for a second wrap.
    lastBar.store (1);

    {
        const std::lock_guard<std::mutex> lock (transitionMutex);
        transition = { true, previous, next.sceneId, 1 };
    }
    setCurrentSceneId (next.sceneId);

    logger.info ("Inline queue transition at sample ", sampleIndex, "/", numSamples,
                 " \xe2\x80\x94 now playing ", next.filePath, " (", length, " samples)");
    return true;
}

// Complements the swap inside renderSamples: it acts after a block whose bar went back to 1 while
// a loop was still queued. Like that swap, it needs playBufferLock held by the caller.
bool SimpleLoopPlayer::checkQueueTransition()
{
    // The bar is kept on every block, queued or not: a bar seen before a
    // clearQueue or a dropped loop must not pass for this block's neighbour.
    const int bar = currentBar.load();
    // Going from bar 4 to bar 1 counts as a wrap, staying on bar 1 does not. A loop of one bar
    // therefore never triggers here and relies on the swap at the loop end.
    const bool wrapped = lastBar.exchange (bar) > 1 && bar == 1;
    if (! wrapped || ! queued.load())
        return false;

    QueuedLoop next;
    std::string previous;
    {
        const juce::SpinLock::ScopedLockType lock (queuedBufferLock);
        {
            const std::lock_guard<std::mutex> queueLock (queueMutex);
            next = queuedLoop;
            queued.store (false);
            queuedLoop = {};
        }
        previous = getCurrentSceneId();
        logger.info ("Queue transition triggered at bar 1 - swapping buffers");

        const auto length = queuedLength.load();
        if (length <= 0)
        {
            logger.error ("Queue transition failed - no audio in queued buffer");
            return false;
        }

        std::swap (playBuffer, queuedBuffer);
        playChannels.store (playBuffer.getNumChannels());
        duration.store (length);
        sampleRate.store (queuedSampleRate.load());
        queuedLength.store (0);
        logger.info ("After swap: peakInFirst10k=", peakInFirst10k (playBuffer),
                     ", bufferChannels=", playBuffer.getNumChannels(), ", bufferSamples=", length);
    }

    {
        const std::lock_guard<std::mutex> lock (pathMutex);
        loadedFilePath = next.filePath;
    }
    // Both setters recompute the musical length from the duration and rate stored above, so they
    // must follow the swap.
    setBPM (next.bpm);
    setBarCount (next.barCount);
    playPosition.store (0);
    currentBar.store (1);
    currentBeat.store (1);
    lastBar.store (1);

    {
        const std::lock_guard<std::mutex> lock (transitionMutex);
        transition = { true, previous, next.sceneId, 1 };
    }
    setCurrentSceneId (next.sceneId);

    logger.info ("Queue transition complete - now playing ", next.filePath,
                 " (sceneId: ", next.sceneId, ", ", duration.load(), " samples)");
    return true;
}

// Only one loop can be pending: a second successful call replaces the first. The tempo and bar
// count are kept with the audio and take effect at the swap, so the loop now playing is not
// disturbed.
bool SimpleLoopPlayer::queueLoop (const std::string& filePath, const std::string& sceneId, double newBpm, int bars)
{
    logger.info ("Pre-loading queued loop: ", filePath, " (sceneId: ", sceneId, ")");

    if (! juce::File (filePath).existsAsFile())
    {
        logger.error ("Queue failed - file does not exist: ", filePath);
        return false;
    }

    auto reader = createReader (filePath);
    if (reader == nullptr)
    {
        logger.error ("Queue failed - could not create reader for: ", filePath);
        return false;
    }

    // Read without any lock: a swap on the audio thread never waits for a
    // file read, and a failed read leaves a pending loop as it was.
    const int channels = std::min ((int) reader->numChannels, 2);
    const int length = (int) reader->lengthInSamples;
    auto buffer = allocate (channels, length, filePath);
    if (! buffer)
        return false;
    auto& loaded = *buffer;
    if (! reader->read (&loaded, 0, length, 0, true, true))
    {
        logger.error ("Queue failed - could not read audio data");
        return false;
    }
    logger.info ("Queue pre-load: success=", 1, ", peakInFirst10k=", peakInFirst10k (loaded),
                 ", bufferChannels=", channels, ", bufferSamples=", length);

    {
        // Buffer, length, rate and description go in together, so a swap
        // never installs one loop's audio with another's record.
        const juce::SpinLock::ScopedLockType lock (queuedBufferLock);
        const std::lock_guard<std::mutex> queueLock (queueMutex);
        std::swap (queuedBuffer, loaded);
        queuedSampleRate.store (reader->sampleRate);
        queuedLength.store (length);
        queuedLoop = { filePath, sceneId, newBpm, bars };
        queued.store (true);
    }
    // Frees what queuedBuffer held before, either a pending loop that was replaced or audio left
    // there by an earlier swap, once the locks are released.
    loaded = {};

    logger.info ("Pre-loaded queued loop: ", filePath, " (", length, " samples, bpm=", newBpm,
                 ", bars=", bars, ")");
    return true;
}

// Withdraws the pending loop while the current one plays on. The buffer goes into a local so that
// its memory is freed outside the lock.
void SimpleLoopPlayer::clearQueue()
{
    juce::AudioBuffer<float> old;
    {
        const juce::SpinLock::ScopedLockType lock (queuedBufferLock);
        {
            const std::lock_guard<std::mutex> queueLock (queueMutex);
            queuedLoop = {};
            queued.store (false);
        }
        std::swap (queuedBuffer, old);
        queuedLength.store (0);
    }
    old = {};
    logger.info ("Queue cleared");
}

nlohmann::json SimpleLoopPlayer::getQueuedLoopInfo() const
{
    // The code that changes queuedLoop also sets the flag under this mutex, so the flag and the
    // record read here belong together.
    const std::lock_guard<std::mutex> lock (queueMutex);
    if (! queued.load())
        return { { "hasQueuedLoop", false } };
    return { { "hasQueuedLoop", true },
             { "filePath", queuedLoop.filePath },
             { "sceneId", queuedLoop.sceneId },
             { "bpm", queuedLoop.bpm },
             { "barCount", queuedLoop.barCount } };
}

// Hands over a transition once, then resets the record. Only the latest is kept: a second swap
// before this call overwrites the first.
TransitionEvent SimpleLoopPlayer::getAndClearTransitionEvent()
{
    const std::lock_guard<std::mutex> lock (transitionMutex);
    auto event = transition;
    transition = {};
    return event;
}

void SimpleLoopPlayer::setCurrentSceneId (const std::string& sceneId)
{
    {
        const std::lock_guard<std::mutex> lock (sceneIdMutex);
        currentSceneId = sceneId;
    }
    logger.info ("Current scene ID set to: ", sceneId);
}

std::string SimpleLoopPlayer::getCurrentSceneId() const
{
    // The copy is made under the lock because a swap during processBlock can assign the string at
    // the same time.
    const std::lock_guard<std::mutex> lock (sceneIdMutex);
    return currentSceneId;
}

// One negative channel refuses the whole pair. This only records the pair: processBlock writes to
// the pointers or channels its caller passes.
void SimpleLoopPlayer::setOutputChannels (int left, int right)
{
    if (left < 0 || right < 0)
        return;
    outputLeft.store (left);
    outputRight.store (right);
    logger.info ("Output channels set to ", left, " (L) / ", right, " (R)");
}

// The path is a string and needs its lock; the other values are loaded one at a time, so a swap
// during the call can mix the old loop's values with the new one's.
nlohmann::json SimpleLoopPlayer::getState() const
{
    std::string path;
    {
        const std::lock_guard<std::mutex> lock (pathMutex);
        path = loadedFilePath;
    }
    return { { "isPlaying", playing.load() },
             { "hasAudioLoaded", hasAudioLoaded() },
             { "loadedFilePath", path },
             { "playPositionSamples", playPosition.load() },
             { "playPositionSeconds", getPlayPositionSeconds() },
             { "durationSamples", duration.load() },
             { "durationSeconds", getDurationSeconds() },
             { "sampleRate", sampleRate.load() },
             { "numChannels", playChannels.load() },
             { "bpm", bpm.load() },
             { "barCount", barCount.load() },
             { "beatsPerBar", beatsPerBar.load() },
             { "currentBar", currentBar.load() },
             { "currentBeat", currentBeat.load() },
             { "beatsUntilLoopEnd", getBeatsUntilLoopEnd() },
             { "musicalLoopSamples", musicalLoopSamples.load() },
             { "hasQueuedLoop", queued.load() },
             { "outputLeftChannel", outputLeft.load() },
             { "outputRightChannel", outputRight.load() } };
}

// While audio is rendered to channel pointers, bar and beat are refreshed once per block, so they
// are accurate to a block and not to a sample.
nlohmann::json SimpleLoopPlayer::getMusicalPosition() const
{
    return { { "currentBar", currentBar.load() },
             { "currentBeat", currentBeat.load() },
             { "totalBars", barCount.load() },
             { "beatsPerBar", beatsPerBar.load() },
             { "bpm", bpm.load() },
             { "beatsUntilLoopEnd", getBeatsUntilLoopEnd() } };
}
