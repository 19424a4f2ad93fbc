/*
 * Writes WAV files for tests, reads them back, measures their level and adds test plug-ins to
 * tracks. Failures come back as an empty File or as nullopt, not as exceptions, so callers check
 * the result first. writeSine only supplies a function to writeWav, and rmsDb can take the buffer
 * that readWav fills.
 */
#pragma once

#include "engine/Edit.h"
#include "engine/Plugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>

// Audio files and small plug-ins that clip and render tests build with.
namespace cliptest
{

// A sine, or any other waveform given as a function of the sample index.
template <typename Fn>
inline juce::File writeWav (const juce::File& file, double rate, int frames, int channels, Fn sampleAt, int bits = 24)
{
    // A stream opened on an existing file starts at its end, so old data would stay in front of
    // the new.
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return {};
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, static_cast<unsigned> (channels), bits, {}, 0));
    if (writer == nullptr)
        return {};
    // Once created, the writer owns the stream. Releasing it only after the null check leaves the
    // unique_ptr to free it when creation fails.
    stream.release();

    juce::AudioBuffer<float> b (channels, frames);
    // sampleAt sees only the frame index, so all channels carry the same signal.
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            b.setSample (ch, i, sampleAt (i));
    writer->writeFromAudioSampleBuffer (b, 0, frames);
    return file;
}

inline juce::File writeSine (const juce::File& file, double rate, double seconds, double hz, float level, int channels = 1)
{
    // The frame count is truncated: 44100 Hz for 0.5 s gives 22050 frames.
    return writeWav (file, rate, static_cast<int> (rate * seconds), channels, [=] (int i)
    {
        return level * static_cast<float> (std::sin (juce::MathConstants<double>::twoPi * hz * i / rate));
    });
}

struct WavContents
{
    double sampleRate = 0;
    unsigned bits = 0;
    bool isFloat = false;
    juce::AudioBuffer<float> audio;
};

inline std::optional<WavContents> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return std::nullopt;
    WavContents c;
    c.sampleRate = reader->sampleRate;
    c.bits = reader->bitsPerSample;
    c.isFloat = reader->usesFloatingPointData;
    c.audio.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&c.audio, 0, c.audio.getNumSamples(), 0, true, true);
    return c;
}

inline double rmsDb (const juce::AudioBuffer<float>& b)
{
    double sum = 0;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            sum += static_cast<double> (b.getSample (ch, i)) * b.getSample (ch, i);
    return juce::Decibels::gainToDecibels (std::sqrt (sum / (b.getNumChannels() * b.getNumSamples())), -200.0);
}

// Halves whatever passes through it.
class HalfGainPlugin : public engine::Plugin
{
public:
    using Plugin::Plugin;
    juce::String getName() const override { return "Half Gain"; }
    juce::String getPluginType() const override { return "halfGain"; }
    void process (engine::PluginRenderContext& rc) noexcept override { rc.buffer.applyGain (0.5f); }
};

// Puts a test-made plug-in at the end of a track's chain.
template <typename PluginType>
inline PluginType* addTestPlugin (engine::Edit& edit, engine::Track& t, const char* type)
{
    juce::ValueTree node ("Plugin");
    node.setProperty ("type", type, nullptr);
    edit.createNewItemID().writeID (node, nullptr);
    engine::Plugin::Ptr p = new PluginType (engine::PluginCreationInfo { edit, node, true });
    edit.getGraveyard().retire (p.get());
    // Index -1 appends, so the last entry read back below is the plug-in just added.
    t.getPluginList().insertPlugin (p, -1, nullptr);
    return dynamic_cast<PluginType*> (t.getPluginList()[t.getPluginList().size() - 1]);
}

} // namespace cliptest
