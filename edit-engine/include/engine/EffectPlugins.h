/*
 * Built-in stereo effects, each a thin shell that joins automatable parameters to a JUCE DSP
 * object. The shared base handles the work common to them and leaves three hooks to the
 * subclasses: preparation, clearing and processing of one block. Parameter values travel from the
 * message thread to the audio thread through atomics, and a reset travels the same way as a flag,
 * so neither thread waits for the other. An effect must be prepared before it processes, because
 * its DSP object is sized for a rate and block size.
 */
#pragma once

#include "engine/Plugin.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>

namespace engine
{

// Base of the built-in stereo effects. Their state is their parameter
// properties. reset() may be called on the message thread while the audio
// thread plays the effect: it only asks process() to clear the effect's
// memory at the start of its next block.
class EffectPlugin : public Plugin
{
public:
    explicit EffectPlugin (const PluginCreationInfo& info) : Plugin (info) {}

    void prepare (double sampleRate, int maximumBlockSize) override;
    // Several resets before the next block collapse into one, since they only set the same flag.
    void reset() override { resetRequested.store (true); }
    void process (PluginRenderContext&) noexcept override;

protected:
    // The result is a raw pointer that holds no reference, so the parameter must be kept alive
    // elsewhere for as long as the effect uses it.
    AutomatableParameter* addEffectParameter (const char* property, const char* name,
                                              juce::NormalisableRange<float>, float defaultValue);
    // A relaxed atomic load, fit for the audio thread. The pointer is not checked for null.
    float value (const AutomatableParameter* p) const noexcept { return p->getCurrentValue(); }

    // Message thread, never while the effect is processed.
    virtual void prepareEffect (const juce::dsp::ProcessSpec&) = 0;
    // Audio thread: no locks, no allocation.
    virtual void resetEffect() noexcept = 0;
    virtual void processEffect (juce::dsp::ProcessContextReplacing<float>&) noexcept = 0;

    double sampleRate = 44100.0;

private:
    std::atomic<bool> resetRequested { false };
};

class ReverbPlugin : public EffectPlugin
{
public:
    static constexpr const char* xmlTypeName = "reverb";
    explicit ReverbPlugin (const PluginCreationInfo&);
    juce::String getName() const override { return "Reverb"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    // These pointers have no initialisers, so the constructor must assign every one before
    // anything reads them.
    AutomatableParameter *roomSize, *damping, *wet, *dry, *width, *freeze;

private:
    void prepareEffect (const juce::dsp::ProcessSpec&) override;
    void resetEffect() noexcept override { reverb.reset(); }
    void processEffect (juce::dsp::ProcessContextReplacing<float>&) noexcept override;

    juce::dsp::Reverb reverb;
    // Starts out equal to the settings a new JUCE reverb uses, not to this plug-in's parameter
    // defaults.
    juce::Reverb::Parameters applied;
};

class DelayPlugin : public EffectPlugin
{
public:
    static constexpr const char* xmlTypeName = "delay";
    explicit DelayPlugin (const PluginCreationInfo&);
    juce::String getName() const override { return "Delay"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    AutomatableParameter *time, *feedback, *mix;   // ms, dB, 0..1

private:
    void prepareEffect (const juce::dsp::ProcessSpec&) override;
    void resetEffect() noexcept override { delayLine.reset(); }
    void processEffect (juce::dsp::ProcessContextReplacing<float>&) noexcept override;

    // Linear interpolation permits fractional delays: 10.5 samples gives the mean of two
    // neighbours. JUCE limits a delay to the line's maximum, and raising that maximum allocates,
    // so it belongs in preparation.
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> delayLine;
};

class EqualiserPlugin : public EffectPlugin
{
public:
    static constexpr const char* xmlTypeName = "4bandEq";
    static constexpr int numBands = 4;
    explicit EqualiserPlugin (const PluginCreationInfo&);
    juce::String getName() const override { return "4-Band EQ"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    struct Band
    {
        AutomatableParameter *freq, *gain, *q;   // Hz, dB, Q
    };
    std::array<Band, numBands> bands;

private:
    void prepareEffect (const juce::dsp::ProcessSpec&) override;
    void resetEffect() noexcept override;
    void processEffect (juce::dsp::ProcessContextReplacing<float>&) noexcept override;
    // Coefficients depend on the sample rate too, so after a rate change unchanged settings still
    // need a forced update. On the audio thread, JUCE's factory functions are ruled out because
    // they allocate a new coefficients object.
    void updateCoefficients (int band, bool force) noexcept;

    // Indexed by band, then channel: a JUCE IIR filter keeps the history of one channel, so stereo
    // needs 4 x 2 = 8 of them.
    std::array<std::array<juce::dsp::IIR::Filter<float>, 2>, numBands> filters;
    std::array<std::array<float, 3>, numBands> appliedSettings {};
};

class CompressorPlugin : public EffectPlugin
{
public:
    static constexpr const char* xmlTypeName = "compressor";
    explicit CompressorPlugin (const PluginCreationInfo&);
    juce::String getName() const override { return "Compressor"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    AutomatableParameter *threshold, *ratio, *attack, *release, *output;   // dB, :1, ms, ms, dB

private:
    void prepareEffect (const juce::dsp::ProcessSpec&) override;
    void resetEffect() noexcept override { compressor.reset(); }
    void processEffect (juce::dsp::ProcessContextReplacing<float>&) noexcept override;

    // JUCE's compressor has no make-up gain, so the output parameter needs a gain step of its own;
    // +6 dB is about twice the amplitude.
    juce::dsp::Compressor<float> compressor;
};

class ChorusPlugin : public EffectPlugin
{
public:
    static constexpr const char* xmlTypeName = "chorus";
    explicit ChorusPlugin (const PluginCreationInfo&);
    juce::String getName() const override { return "Chorus"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    AutomatableParameter *rate, *depth, *centreDelay, *feedback, *mix;   // Hz, 0..1, ms, -1..1, 0..1

private:
    void prepareEffect (const juce::dsp::ProcessSpec&) override;
    void resetEffect() noexcept override { chorus.reset(); }
    void processEffect (juce::dsp::ProcessContextReplacing<float>&) noexcept override;

    juce::dsp::Chorus<float> chorus;
};

class PhaserPlugin : public EffectPlugin
{
public:
    static constexpr const char* xmlTypeName = "phaser";
    explicit PhaserPlugin (const PluginCreationInfo&);
    juce::String getName() const override { return "Phaser"; }
    juce::String getPluginType() const override { return xmlTypeName; }

    AutomatableParameter *rate, *depth, *centreFrequency, *feedback, *mix;   // Hz, 0..1, Hz, -1..1, 0..1

private:
    void prepareEffect (const juce::dsp::ProcessSpec&) override;
    void resetEffect() noexcept override { phaser.reset(); }
    void processEffect (juce::dsp::ProcessContextReplacing<float>&) noexcept override;

    // The sweep carries on across blocks: at 0.5 Hz one cycle lasts 2 s, or 88200 samples at 44100
    // Hz.
    juce::dsp::Phaser<float> phaser;
};

} // namespace engine
