/*
 * Fills in rate, channels and frame count from a reader sized by the real content; an unreadable
 * file leaves the fields at their defaults.
 */
#include "engine/AudioFile.h"

#include "engine/AudioFileReader.h"
#include "engine/Engine.h"

namespace engine
{

AudioFile::AudioFile (Engine& engine, const juce::File& f) : file (f)
{
    const auto reader = createReaderSizedByContent (engine.getAudioFileFormatManager(), file);
    if (reader == nullptr || reader->sampleRate <= 0)
        return;

    sampleRate = reader->sampleRate;
    numChannels = static_cast<int> (reader->numChannels);
    numFrames = reader->lengthInSamples;
}

} // namespace engine
