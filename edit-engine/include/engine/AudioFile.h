#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace engine
{

class Engine;

// What the engine's format manager reads from an audio file, its length being
// what the file holds rather than what its header claims. An unreadable,
// missing or non-regular file reads as 0 length, rate and channels. Any thread.
class AudioFile
{
public:
    AudioFile (Engine&, const juce::File&);

    const juce::File& getFile() const { return file; }
    bool isValid() const { return numFrames > 0 && sampleRate > 0; }
    double getLength() const { return isValid() ? static_cast<double> (numFrames) / sampleRate : 0.0; }
    double getSampleRate() const { return sampleRate; }
    int getNumChannels() const { return numChannels; }
    juce::int64 getLengthInSamples() const { return numFrames; }

private:
    juce::File file;
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 numFrames = 0;
};

} // namespace engine
