#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace engine
{

class Engine;

// Decodes clip material once per (file, modification time, rate), so the
// audio thread never reads from disk. Entries live as long as some graph
// holds them. Message thread (graph builds); the lock only guards the map.
class ClipAudioCache
{
public:
    explicit ClipAudioCache (Engine&);

    using Buffer = std::shared_ptr<const juce::AudioBuffer<float>>;

    // Two channels at the given rate (mono is copied to both sides; only the
    // first two of more channels are used). Null for an unreadable file.
    Buffer getAudio (const juce::File&, double sampleRate);

    // Any thread. References to every buffer some graph holds now: kept by
    // whoever frees a graph and builds another (a render frees the live
    // playback context), they let the next graph find the audio decoded.
    std::vector<Buffer> retainLiveAudio();

    // Any thread. How many files were decoded so far.
    int getDecodeCount() const noexcept { return decodeCount.load(); }

private:
    Buffer decode (const juce::File&, double sampleRate);

    using Key = std::tuple<juce::String, juce::int64, double>;
    Engine& engine;
    std::mutex lock;
    std::map<Key, std::weak_ptr<const juce::AudioBuffer<float>>> entries;
    std::atomic<int> decodeCount { 0 };
};

} // namespace engine
