/*
 * Decodes whole audio files into stereo float buffers at a requested sample rate and shares them
 * among callers. The map keeps only weak references, so a buffer lives as long as somebody holds
 * it and is decoded again after that. The lock guards the map alone; decoding runs outside it.
 */
#include "engine/ClipAudioCache.h"

#include "engine/AudioFileReader.h"
#include "engine/Engine.h"

#include <cmath>
#include <limits>

namespace engine
{

ClipAudioCache::ClipAudioCache (Engine& e) : engine (e) {}

ClipAudioCache::Buffer ClipAudioCache::getAudio (const juce::File& file, double sampleRate)
{
    if (! isRegularFile (file) || sampleRate <= 0)
        return {};

    // The modification time is part of the key, so a file rewritten on disk is decoded anew
    // instead of being served from an older buffer.
    const Key key { file.getFullPathName(), file.getLastModificationTime().toMilliseconds(), sampleRate };

    {
        const std::lock_guard<std::mutex> sl (lock);
        if (auto it = entries.find (key); it != entries.end())
        {
            if (auto existing = it->second.lock())
                return existing;
            entries.erase (it);
        }
    }

    // With no lock held here, two threads that miss on the same key may both decode. The later
    // store replaces the entry, and both buffers stay valid for their holders.
    auto decoded = decode (file, sampleRate);
    if (decoded != nullptr)
    {
        const std::lock_guard<std::mutex> sl (lock);
        entries[key] = decoded;
    }
    return decoded;
}

std::vector<ClipAudioCache::Buffer> ClipAudioCache::retainLiveAudio()
{
    std::vector<Buffer> live;
    const std::lock_guard<std::mutex> sl (lock);
    for (const auto& [key, entry] : entries)
        if (auto buffer = entry.lock())
            live.push_back (std::move (buffer));
    return live;
}

ClipAudioCache::Buffer ClipAudioCache::decode (const juce::File& file, double sampleRate)
{
    ++decodeCount;
    const auto reader = createReaderSizedByContent (engine.getAudioFileFormatManager(), file);
    if (reader == nullptr || reader->sampleRate <= 0)
        return {};

    // Whole files are held in memory; refuse what an int count cannot address.
    if (reader->lengthInSamples > std::numeric_limits<int>::max() / 2)
        return {};

    const int frames = static_cast<int> (reader->lengthInSamples);
    juce::AudioBuffer<float> source (2, frames);
    source.clear();

    const bool mono = reader->numChannels == 1;
    if (! reader->read (&source, 0, frames, 0, true, ! mono))
        return {};
    if (mono)
        source.copyFrom (1, 0, source, 0, 0, frames);

    if (reader->sampleRate == sampleRate)
        return std::make_shared<const juce::AudioBuffer<float>> (std::move (source));

    const double ratio = reader->sampleRate / sampleRate;   // source samples per output sample
    // Rounds up so the tail is kept: 5 frames at 96000 Hz requested at 48000 Hz give a ratio of 2
    // and 2.5, hence 3 frames.
    const double outLength = std::ceil (frames / ratio);
    if (outLength > std::numeric_limits<int>::max() / 2)
        return {};

    const int outFrames = static_cast<int> (outLength);
    // The interpolator reads a few samples ahead, so the source is padded.
    juce::AudioBuffer<float> padded (2, frames + 8);
    padded.clear();
    for (int ch = 0; ch < 2; ++ch)
        padded.copyFrom (ch, 0, source, ch, 0, frames);

    auto result = std::make_shared<juce::AudioBuffer<float>> (2, outFrames);
    for (int ch = 0; ch < 2; ++ch)
    {
        // One interpolator per channel, since it carries sample history that must not leak from
        // left to right.
        juce::LagrangeInterpolator interpolator;
        interpolator.process (ratio, padded.getReadPointer (ch), result->getWritePointer (ch), outFrames,
                              padded.getNumSamples(), 0);
    }
    return result;
}

} // namespace engine
