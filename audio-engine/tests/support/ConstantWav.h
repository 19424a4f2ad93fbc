#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>
#include <vector>

namespace nuvtest
{
// A 32-bit float WAV whose every sample of channel c is values[c], so what a
// player outputs can be compared exactly. Returns the path.
inline std::string writeConstantWav (const std::string& path, const std::vector<float>& values, int numSamples,
                                     double sampleRate = 44100.0)
{
    const juce::File file (path);
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (
        new juce::FileOutputStream (file), sampleRate, (unsigned) values.size(), 32, {}, 0));
    juce::AudioBuffer<float> buffer ((int) values.size(), numSamples);
    for (int c = 0; c < (int) values.size(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), values[(size_t) c], numSamples);
    writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
    return path;
}
} // namespace nuvtest
