/*
 * Runs JUCE DSP processors as stereo effects: reverb, delay, equaliser, compressor, chorus and
 * phaser. EffectPlugin holds the shared path: prepare sets up the processor and resets it, and
 * process checks the buffer, carries out a pending reset and passes the audio to processEffect,
 * which changes it in place. The constructors register the parameters, and processEffect reads
 * their values once per block, so a change is heard from the next block on. Memory is set aside in
 * prepareEffect, to keep allocation out of processing.
 */
#include "engine/EffectPlugins.h"

#include <cmath>

namespace engine
{

namespace
{
    juce::NormalisableRange<float> range (float start, float end) { return { start, end }; }
}

//==============================================================================
void EffectPlugin::prepare (double rate, int maximumBlockSize)
{
    Plugin::prepare (rate, maximumBlockSize);
    // Must be set before prepareEffect, because the equaliser computes its coefficients from this
    // member there.
    sampleRate = rate > 0 ? rate : 44100.0;
    prepareEffect ({ sampleRate, static_cast<juce::uint32> (juce::jmax (1, maximumBlockSize)), 2 });
    resetEffect();
    // The reset just done also answers any request still pending, so the next block need not
    // repeat it.
    resetRequested.store (false);
}

void EffectPlugin::process (PluginRenderContext& rc) noexcept
{
    // The effects are set up for two channels, so a narrower buffer passes through unchanged.
    if (getPreparedSampleRate() <= 0 || rc.buffer.getNumChannels() < 2)
        return;

    // The reset runs on the processing thread, between blocks, so it cannot disturb a processor in
    // mid-block. The exchange reads and clears the flag in one step, so a request made during the
    // reset is kept for the next block.
    if (resetRequested.exchange (false))
        resetEffect();

    juce::dsp::AudioBlock<float> block (rc.buffer);
    juce::dsp::ProcessContextReplacing<float> context (block);
    processEffect (context);
}

AutomatableParameter* EffectPlugin::addEffectParameter (const char* property, const char* name,
                                                        juce::NormalisableRange<float> r, float defaultValue)
{
    return addParameter (new AutomatableParameter (state, property, name, r, defaultValue, juce::Identifier (property)));
}

//==============================================================================
ReverbPlugin::ReverbPlugin (const PluginCreationInfo& info) : EffectPlugin (info)
{
    // These defaults equal those of juce::Reverb::Parameters.
    roomSize = addEffectParameter ("roomSize", "Room Size", range (0, 1), 0.5f);
    damping = addEffectParameter ("damping", "Damping", range (0, 1), 0.5f);
    wet = addEffectParameter ("wet", "Wet", range (0, 1), 0.33f);
    dry = addEffectParameter ("dry", "Dry", range (0, 1), 0.4f);
    width = addEffectParameter ("width", "Width", range (0, 1), 1.0f);
    // A continuous parameter that acts as a switch: JUCE's reverb freezes from 0.5 upwards.
    freeze = addEffectParameter ("freeze", "Freeze", range (0, 1), 0.0f);
}

void ReverbPlugin::prepareEffect (const juce::dsp::ProcessSpec& processSpec)
{
    reverb.prepare (processSpec);
}

void ReverbPlugin::processEffect (juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    juce::Reverb::Parameters p;
    p.roomSize = value (roomSize);
    p.damping = value (damping);
    p.wetLevel = value (wet);
    p.dryLevel = value (dry);
    p.width = value (width);
    p.freezeMode = value (freeze);

    // The reverb derives its gains and damping again on each setParameters call, so it is called
    // only when a value differs from the last one applied.
    if (p.roomSize != applied.roomSize || p.damping != applied.damping || p.wetLevel != applied.wetLevel
        || p.dryLevel != applied.dryLevel || p.width != applied.width || p.freezeMode != applied.freezeMode)
    {
        reverb.setParameters (p);
        applied = p;
    }

    reverb.process (context);
}

//==============================================================================
DelayPlugin::DelayPlugin (const PluginCreationInfo& info) : EffectPlugin (info)
{
    time = addEffectParameter ("time", "Time", range (1, 2000), 250.0f);
    feedback = addEffectParameter ("feedback", "Feedback", range (-30, 0), -6.0f);
    mix = addEffectParameter ("mix", "Mix", range (0, 1), 0.3f);
}

void DelayPlugin::prepareEffect (const juce::dsp::ProcessSpec& processSpec)
{
    // Two seconds match the 2000 ms top of the time parameter, plus two spare samples: 96002 at
    // 48000 Hz. This call allocates, so it belongs here and not in processEffect. A wider time
    // range needs a larger maximum here.
    delayLine.setMaximumDelayInSamples (static_cast<int> (std::ceil (2.0 * processSpec.sampleRate)) + 2);
    delayLine.prepare (processSpec);
}

void DelayPlugin::processEffect (juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    // Milliseconds become samples: 250 ms at 48000 Hz is a delay of 12000.
    delayLine.setDelay (static_cast<float> (value (time) * 0.001 * sampleRate));
    // Feedback is in decibels: -6 gives a gain of about 0.5, so each repeat has roughly half the
    // level of the one before. At 0 dB the gain is 1 and the repeats do not fade.
    const float fb = juce::Decibels::decibelsToGain (value (feedback));
    const float wetMix = value (mix);

    auto& block = context.getOutputBlock();
    for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
    {
        auto* samples = block.getChannelPointer (ch);
        const int channel = static_cast<int> (ch);

        for (size_t i = 0; i < block.getNumSamples(); ++i)
        {
            const float in = samples[i];
            // The pop must come before the push, because the delayed sample is part of what is
            // written back.
            const float delayed = delayLine.popSample (channel);
            delayLine.pushSample (channel, in + fb * delayed);
            // A mix of 0.3 gives 0.7 of the input plus 0.3 of the delayed sound.
            samples[i] = in * (1.0f - wetMix) + delayed * wetMix;
        }
    }
}

//==============================================================================
EqualiserPlugin::EqualiserPlugin (const PluginCreationInfo& info) : EffectPlugin (info)
{
    static const char* const freqIDs[] = { "freq1", "freq2", "freq3", "freq4" };
    static const char* const gainIDs[] = { "gain1", "gain2", "gain3", "gain4" };
    static const char* const qIDs[] = { "q1", "q2", "q3", "q4" };
    static const char* const freqNames[] = { "Freq 1", "Freq 2", "Freq 3", "Freq 4" };
    static const char* const gainNames[] = { "Gain 1", "Gain 2", "Gain 3", "Gain 4" };
    static const char* const qNames[] = { "Q 1", "Q 2", "Q 3", "Q 4" };
    const float defaultFreqs[] = { 100.0f, 500.0f, 2000.0f, 8000.0f };

    // The tables above have four entries each, so numBands may not exceed four without extending
    // them. The default gain of 0 dB leaves each band flat.
    for (int b = 0; b < numBands; ++b)
    {
        bands[(size_t) b].freq = addEffectParameter (freqIDs[b], freqNames[b], range (20, 20000), defaultFreqs[b]);
        bands[(size_t) b].gain = addEffectParameter (gainIDs[b], gainNames[b], range (-20, 20), 0.0f);
        bands[(size_t) b].q = addEffectParameter (qIDs[b], qNames[b], range (0.1f, 10), 0.71f);
    }
}

void EqualiserPlugin::prepareEffect (const juce::dsp::ProcessSpec& processSpec)
{
    // A JUCE IIR filter keeps the state of one channel only, so each band has a separate mono
    // filter per channel.
    const juce::dsp::ProcessSpec mono { processSpec.sampleRate, processSpec.maximumBlockSize, 1 };
    for (int b = 0; b < numBands; ++b)
    {
        for (auto& f : filters[(size_t) b])
        {
            // Creates the coefficient object that updateCoefficients later overwrites in place.
            // The values given here last only until the forced update below.
            f.coefficients = new juce::dsp::IIR::Coefficients<float> (
                juce::dsp::IIR::ArrayCoefficients<float>::makePeakFilter (processSpec.sampleRate, 1000.0f, 0.71f, 1.0f));
            f.prepare (mono);
        }
        // Forced, because the sample rate can change while the band's settings stay the same, and
        // the coefficients depend on both.
        updateCoefficients (b, true);
    }
}

void EqualiserPlugin::resetEffect() noexcept
{
    for (auto& band : filters)
        for (auto& f : band)
            f.reset();
}

void EqualiserPlugin::updateCoefficients (int b, bool force) noexcept
{
    auto& band = bands[(size_t) b];
    // A peak filter needs a frequency below half the sample rate. At 32000 Hz the limit is 15680
    // Hz; at 44100 Hz it is 21609 Hz, above the parameter's 20000 Hz maximum, and has no effect.
    const float nyquistSafe = static_cast<float> (sampleRate * 0.49);
    const std::array<float, 3> settings { juce::jmin (value (band.freq), nyquistSafe), value (band.gain), value (band.q) };
    if (! force && settings == appliedSettings[(size_t) b])
        return;

    appliedSettings[(size_t) b] = settings;
    // The settings are ordered frequency, gain, Q, while makePeakFilter takes Q before the gain,
    // and wants the gain as a factor, not in decibels.
    const auto coefficients = juce::dsp::IIR::ArrayCoefficients<float>::makePeakFilter (
        sampleRate, settings[0], settings[2], juce::Decibels::decibelsToGain (settings[1]));

    // Assigning in place keeps the coefficient storage (no allocation).
    for (auto& f : filters[(size_t) b])
        *f.coefficients = coefficients;
}

void EqualiserPlugin::processEffect (juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    auto& block = context.getOutputBlock();

    for (int b = 0; b < numBands; ++b)
    {
        // Updated even when the band is skipped below, so the coefficients are current once its
        // gain leaves zero.
        updateCoefficients (b, false);
        // At 0 dB a peak filter passes the signal unchanged, so the work can be saved.
        if (value (bands[(size_t) b].gain) == 0.0f)
            continue;

        for (size_t ch = 0; ch < 2; ++ch)
        {
            auto channel = block.getSingleChannelBlock (ch);
            juce::dsp::ProcessContextReplacing<float> one (channel);
            filters[(size_t) b][ch].process (one);
        }
    }
}

//==============================================================================
CompressorPlugin::CompressorPlugin (const PluginCreationInfo& info) : EffectPlugin (info)
{
    threshold = addEffectParameter ("threshold", "Threshold", range (-60, 0), -20.0f);
    // Starts at 1 because JUCE's compressor requires a ratio of at least 1, where it does not
    // compress.
    ratio = addEffectParameter ("ratio", "Ratio", range (1, 20), 4.0f);
    attack = addEffectParameter ("attack", "Attack", range (0.1f, 100), 10.0f);
    release = addEffectParameter ("release", "Release", range (10, 1000), 100.0f);
    output = addEffectParameter ("output", "Output", range (-12, 24), 0.0f);
}

void CompressorPlugin::prepareEffect (const juce::dsp::ProcessSpec& processSpec)
{
    compressor.prepare (processSpec);
}

void CompressorPlugin::processEffect (juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    compressor.setThreshold (value (threshold));
    compressor.setRatio (value (ratio));
    compressor.setAttack (value (attack));
    compressor.setRelease (value (release));
    compressor.process (context);
    // The output gain comes after the compressor, so raising it does not push more signal over the
    // threshold. A setting of 6 dB roughly doubles the level.
    context.getOutputBlock().multiplyBy (juce::Decibels::decibelsToGain (value (output)));
}

//==============================================================================
ChorusPlugin::ChorusPlugin (const PluginCreationInfo& info) : EffectPlugin (info)
{
    rate = addEffectParameter ("rate", "Rate", range (0.01f, 20), 1.0f);
    depth = addEffectParameter ("depth", "Depth", range (0, 1), 0.25f);
    // In milliseconds, and the same limits that JUCE's chorus applies to its centre delay.
    centreDelay = addEffectParameter ("centreDelay", "Centre Delay", range (1, 100), 7.0f);
    feedback = addEffectParameter ("feedback", "Feedback", range (-1, 1), 0.0f);
    mix = addEffectParameter ("mix", "Mix", range (0, 1), 0.5f);
}

void ChorusPlugin::prepareEffect (const juce::dsp::ProcessSpec& processSpec)
{
    chorus.prepare (processSpec);
}

void ChorusPlugin::processEffect (juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    chorus.setRate (value (rate));
    chorus.setDepth (value (depth));
    chorus.setCentreDelay (value (centreDelay));
    chorus.setFeedback (value (feedback));
    chorus.setMix (value (mix));
    chorus.process (context);
}

//==============================================================================
PhaserPlugin::PhaserPlugin (const PluginCreationInfo& info) : EffectPlugin (info)
{
    rate = addEffectParameter ("rate", "Rate", range (0.01f, 20), 1.0f);
    depth = addEffectParameter ("depth", "Depth", range (0, 1), 0.5f);
    centreFrequency = addEffectParameter ("centreFrequency", "Centre Frequency", range (20, 20000), 1300.0f);
    feedback = addEffectParameter ("feedback", "Feedback", range (-1, 1), 0.0f);
    mix = addEffectParameter ("mix", "Mix", range (0, 1), 0.5f);
}

void PhaserPlugin::prepareEffect (const juce::dsp::ProcessSpec& processSpec)
{
    phaser.prepare (processSpec);
}

void PhaserPlugin::processEffect (juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    phaser.setRate (value (rate));
    phaser.setDepth (value (depth));
    // JUCE's phaser needs a centre frequency below half the sample rate. At 44100 Hz the cap is
    // 19845 Hz, so it already cuts the top of the parameter's range.
    phaser.setCentreFrequency (juce::jmin (value (centreFrequency), static_cast<float> (sampleRate * 0.45)));
    phaser.setFeedback (value (feedback));
    phaser.setMix (value (mix));
    phaser.process (context);
}

} // namespace engine
