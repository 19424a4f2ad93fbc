#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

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

private:
    Buffer decode (const juce::File&, double sampleRate);

    using Key = std::tuple<juce::String, juce::int64, double>;
    Engine& engine;
    std::mutex lock;
    std::map<Key, std::weak_ptr<const juce::AudioBuffer<float>>> entries;
};

} // namespace engine
