/*
 * Tests the built-in effects both inside the playback graph and by calling process directly on
 * known signals. The fixture registers the effect types in its constructor, so create can then
 * make them from their type strings. In the direct tests, run prepares the plug-in, feeds it block
 * by block and returns the left channel, which peakDb and energy then measure. The tone tests skip
 * the beginning of that output, so the effect's start-up does not count.
 */
#include "EditTestSupport.h"

#include "engine/EffectPlugins.h"

#include <cmath>
#include <functional>

using namespace engine;

struct EffectTest : public EditFixture
{
    static constexpr double rate = 44100.0;
    static constexpr int blockSize = 512;

    EffectTest()
    {
        auto& pm = engine.getPluginManager();
        pm.createBuiltInType<ReverbPlugin>();
        pm.createBuiltInType<DelayPlugin>();
        pm.createBuiltInType<EqualiserPlugin>();
        pm.createBuiltInType<CompressorPlugin>();
        pm.createBuiltInType<ChorusPlugin>();
        pm.createBuiltInType<PhaserPlugin>();
    }

    Plugin::Ptr create (const char* type)
    {
        auto p = edit->getPluginCache().createNewPlugin (type, {});
        EXPECT_NE (p, nullptr) << type;
        return p;
    }

    // Runs the plug-in over a stereo signal made by `input` (sample index ->
    // value), block by block, and returns the left channel.
    static std::vector<float> run (Plugin& p, int numSamples, const std::function<float (int)>& input)
    {
        // Prepared once per call and not per block, so delay lines, filters and tails carry over
        // from one block to the next.
        p.prepare (rate, blockSize);
        std::vector<float> out;
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int start = 0; start < numSamples; start += blockSize)
        {
            // The last block may be shorter: 10000 samples make 19 blocks of 512 and one of 272.
            const int n = std::min (blockSize, numSamples - start);
            // Refers to the memory of `buffer` without copying, but reports only n samples, so the
            // plug-in never processes past the requested length.
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, n);
            for (int i = 0; i < n; ++i)
                block.setSample (0, i, input (start + i)), block.setSample (1, i, input (start + i));
            PluginRenderContext rc { block, midi, true, true };
            p.process (rc);
            out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + n);
        }
        return out;
    }

    static std::function<float (int)> sine (double hz, float level)
    {
        // Captures by value, so the returned function stays usable after this call. The phase
        // comes from the absolute sample index, which keeps the sine continuous across block
        // borders.
        return [=] (int i) { return level * static_cast<float> (std::sin (juce::MathConstants<double>::twoPi * hz * i / rate)); };
    }

    // Peak over the samples from `from` up to but not including `to`, cut off at the end of the
    // vector; silence gives -200 dB.
    static float peakDb (const std::vector<float>& v, size_t from, size_t to)
    {
        float peak = 0.0f;
        for (size_t i = from; i < to && i < v.size(); ++i)
            peak = std::max (peak, std::abs (v[i]));
        return juce::Decibels::gainToDecibels (peak, -200.0f);
    }

    // Sum of squares over the same kind of half-open range. Unlike peakDb it does not check the
    // vector's size, so `to` must not exceed it.
    static double energy (const std::vector<float>& v, size_t from, size_t to)
    {
        double e = 0;
        for (size_t i = from; i < to; ++i)
            e += double (v[i]) * v[i];
        return e;
    }
};

TEST_F (EffectTest, NamesParametersAndStoredValues)
{
    // The parameter names are in the order getAutomatableParameters returns them, since they are
    // compared by index; reordering an effect's parameters fails the test.
    struct Row { const char* type; const char* name; std::vector<const char*> params; };
    const Row rows[] = {
        { "reverb", "Reverb", { "Room Size", "Damping", "Wet", "Dry", "Width", "Freeze" } },
        { "delay", "Delay", { "Time", "Feedback", "Mix" } },
        { "4bandEq", "4-Band EQ", { "Freq 1", "Gain 1", "Q 1", "Freq 2", "Gain 2", "Q 2",
                                    "Freq 3", "Gain 3", "Q 3", "Freq 4", "Gain 4", "Q 4" } },
        { "compressor", "Compressor", { "Threshold", "Ratio", "Attack", "Release", "Output" } },
        { "chorus", "Chorus", { "Rate", "Depth", "Centre Delay", "Feedback", "Mix" } },
        { "phaser", "Phaser", { "Rate", "Depth", "Centre Frequency", "Feedback", "Mix" } },
    };

    auto track = addTrack ("fx");
    track->getOutput().setOutputToDeviceID ("out:1-2");
    addTone (*track);
    edit->setPlayInStopEnabled (true);
    edit->getTransport().ensureContextAllocated (false);
    auto& context = *edit->getCurrentPlaybackContext();

    for (auto& row : rows)
    {
        SCOPED_TRACE (row.type);
        auto p = create (row.type);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getName(), row.name);
        EXPECT_EQ (p->getPluginType(), row.type);

        const auto params = p->getAutomatableParameters();
        ASSERT_EQ (params.size(), (int) row.params.size());
        for (int i = 0; i < params.size(); ++i)
            EXPECT_EQ (params[i]->getParameterName(), row.params[(size_t) i]);

        // Through the graph: finite and bounded.
        track->getPluginList().insertPlugin (p, 1, nullptr);
        edit->restartPlayback();
        OutputCapture out;
        out.render (context, 40);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto* s = out.buffer.getReadPointer (ch);
            for (int i = 0; i < out.buffer.getNumSamples(); ++i)
                ASSERT_TRUE (std::isfinite (s[i])) << i;
            // The tone's level of 0.5 is about -6 dB, so these wide limits catch an effect that
            // runs away or swallows the signal, without fixing its exact sound.
            EXPECT_LT (out.peakDb (ch), 6.0f);
            EXPECT_GT (out.peakDb (ch), -40.0f);
        }

        // Values beyond the range clamp; stored values survive save and load.
        std::vector<float> expected;
        for (auto* param : params)
        {
            const auto r = param->getValueRange();
            // The second value lies 30 % into the range, for example 0.3 for a range of 0 to 1.
            // What is stored in `expected` is the value read back, so any rounding by the
            // parameter is not mistaken for a loss in saving.
            param->setParameter (r.end + 100.0f);
            EXPECT_EQ (param->getCurrentValue(), r.end);
            param->setParameter (r.start + (r.end - r.start) * 0.3f);
            expected.push_back (param->getCurrentValue());
        }

        const auto saved = edit->state.toXmlString();
        // A second Edit on the same engine, so the effect types registered by the fixture are
        // known when the state is loaded. The effect is looked up at the index it was inserted at,
        // behind the tone.
        Edit loaded (engine, juce::ValueTree::fromXml (saved));
        auto* back = loaded.getTopLevelTracks()[0]->getPluginList()[1];
        ASSERT_NE (back, nullptr);
        EXPECT_EQ (back->getPluginType(), row.type);
        const auto backParams = back->getAutomatableParameters();
        for (int i = 0; i < backParams.size(); ++i)
            EXPECT_FLOAT_EQ (backParams[i]->getCurrentValue(), expected[(size_t) i]) << row.params[(size_t) i];

        // Frees index 1 again, so the next row's effect is tested alone behind the tone.
        p->removeFromParent();
    }
}

TEST_F (EffectTest, DelayEchoesAtItsTime)
{
    auto p = create ("delay");
    auto& d = dynamic_cast<DelayPlugin&> (*p);
    d.time->setParameter (100.0f);
    d.mix->setParameter (0.5f);
    d.feedback->setParameter (-30.0f);

    // A single impulse makes the timing readable: 100 ms at 44100 Hz is 4410 samples, so echoes
    // are due at 4410 and 8820. With a mix of 0.5, the dry impulse and the first echo both come
    // out at half height. The quiet stretches checked below end shortly before each echo.
    const auto out = run (*p, 10000, [] (int i) { return i == 0 ? 1.0f : 0.0f; });
    EXPECT_NEAR (out[0], 0.5f, 1.0e-4);
    EXPECT_NEAR (out[4410], 0.5f, 1.0e-3);
    EXPECT_LT (peakDb (out, 1, 4400), -100.0f);
    EXPECT_LT (peakDb (out, 4420, 8800), -40.0f);   // the first repeat is 30 dB lower
}

TEST_F (EffectTest, EqualiserBoostsItsBandFrequency)
{
    auto p = create ("4bandEq");
    auto& eq = dynamic_cast<EqualiserPlugin&> (*p);
    eq.bands[1].gain->setParameter (12.0f);
    // Read from the plug-in instead of written as a constant, so the test tone sits on the band
    // even if its default frequency changes.
    const float hz = eq.bands[1].freq->getCurrentValue();

    const auto out = run (*p, 44100, sine (hz, 0.1f));
    // Subtracting the input level leaves the gain alone: a tone of 0.1 is -20 dB, so about -8 dB
    // is expected. Only the second half is measured, when the filter has settled.
    EXPECT_NEAR (peakDb (out, 22050, 44100) - juce::Decibels::gainToDecibels (0.1f), 12.0f, 0.5f);

    // Far from every band's frequency with the others flat, little changes.
    const auto far = run (*p, 44100, sine (30.0, 0.1f));
    EXPECT_NEAR (peakDb (far, 22050, 44100) - juce::Decibels::gainToDecibels (0.1f), 0.0f, 1.0f);
}

TEST_F (EffectTest, CompressorLowersALoudTone)
{
    auto p = create ("compressor");
    // Runs on the default settings. A full-scale tone peaks at 0 dB, and the second half must stay
    // more than 6 dB below that, once the attack is over.
    const auto out = run (*p, 44100, sine (440.0, 1.0f));
    EXPECT_LT (peakDb (out, 22050, 44100), -6.0f);
}

TEST_F (EffectTest, ReverbLeavesATail)
{
    auto p = create ("reverb");
    // The tone stops at sample 22050. The measured range starts 1950 samples later, about 44 ms,
    // so what sounds there comes from the reverb and not from the input.
    const auto out = run (*p, 44100, [s = sine (440.0, 0.5f)] (int i) { return i < 22050 ? s (i) : 0.0f; });
    EXPECT_GT (peakDb (out, 24000, 30000), -60.0f);
}

TEST_F (EffectTest, ChorusAndPhaserChangeTheSoundNotItsEnergy)
{
    for (const char* type : { "chorus", "phaser" })
    {
        SCOPED_TRACE (type);
        auto p = create (type);
        const auto input = sine (440.0, 0.5f);
        const auto out = run (*p, 44100, input);

        double difference = 0, inEnergy = 0;
        // Leaves out the first 4410 samples, 100 ms, so the effect's start does not distort the
        // comparison.
        for (size_t i = 4410; i < out.size(); ++i)
        {
            const float x = input ((int) i);
            difference += double (out[i] - x) * (out[i] - x);
            inEnergy += double (x) * x;
        }
        // The difference must carry more than a thousandth of the input's energy, which an
        // unprocessed copy would not. The 3 dB limit below keeps the total energy between about
        // half and double that of the input.
        EXPECT_GT (difference / inEnergy, 1.0e-3);
        const double ratioDb = 10.0 * std::log10 (energy (out, 4410, out.size()) / inEnergy);
        EXPECT_LT (std::abs (ratioDb), 3.0);
    }
}
