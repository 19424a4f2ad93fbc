/*
 * Opens the file once through the engine's format manager to copy its rate, channel count and
 * length; the reader is gone when the constructor returns.
 */
#include "engine/AudioFile.h"

#include "engine/Engine.h"

namespace engine
{

AudioFile::AudioFile (Engine& engine, const juce::File& f) : file (f)
{
    if (! file.existsAsFile())
        return;

    std::unique_ptr<juce::AudioFormatReader> reader (engine.getAudioFileFormatManager().createReaderFor (file));
    // An unreadable or empty file leaves all three fields at their defaults.
    if (reader == nullptr || reader->sampleRate <= 0 || reader->lengthInSamples <= 0)
        return;

    sampleRate = reader->sampleRate;
    numChannels = static_cast<int> (reader->numChannels);
    numFrames = reader->lengthInSamples;
}

} // namespace engine
