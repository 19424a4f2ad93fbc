/*
 * Checks that a hosted plug-in's settings survive the trip between the live processor and the
 * Edit's state tree. State moves into the tree when it is flushed and back into a processor when a
 * plug-in is created from a tree or told to restore from one. The tests follow that path through a
 * copied node, a reloaded Edit and an Edit whose bundle has gone from disk, and mostly judge the
 * result by the gain heard in a rendered block. The last two cover the parameter range and the
 * choice of ids for plug-ins created from trees.
 */
#include "HostedPluginSupport.h"

#include <thread>

using namespace engine;

struct HostedStateTest : public HostedPluginFixture
{
    // The gain a plug-in applies to a full-scale constant, in dB.
    static float gainDb (ExternalPlugin& p)
    {
        // Prepares again on each call, so a plug-in that was just created or restored can be
        // measured without any set-up by the caller.
        p.prepare (44100.0, 64);
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        // With an input of 1.0 the output magnitude is the gain itself: 0.5 comes out as about
        // -6.02 dB. Silence reads as -200 dB.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, 64);
        PluginRenderContext rc { buffer, midi, true, true };
        p.process (rc);
        return juce::Decibels::gainToDecibels (buffer.getMagnitude (0, 0, 64), -200.0f);
    }

    static juce::String stateText (const juce::MemoryBlock& bytes) { return bytes.toString(); }
};

TEST_F (HostedStateTest, FlushWritesBase64AndAFreshInstanceRestoresIt)
{
    auto track = addTrack ("t");
    auto gain = hosted ("Engine Test Gain");
    track->getPluginList().insertPlugin (gain, 0, nullptr);
    // The normalised range 0 to 1 spans 72 dB from -60 dB, so 0.75 gives 0.75 * 72 - 60 = -6 dB.
    parameterNamed (*gain, "Gain")->setParameter (0.75f);
    EXPECT_NEAR (gainDb (*gain), -6.0f, 0.01);

    // The parameter change lives in the processor until this flush, and the text read next comes
    // from the tree.
    gain->flushPluginStateToValueTree();
    const auto text = gain->state.getProperty ("state").toString();
    juce::MemoryBlock bytes;
    ASSERT_TRUE (ExternalPlugin::decodeState (text, bytes));
    // The VST3 host wraps the processor's own XML text in its "VC2!" block.
    EXPECT_TRUE (stateText (bytes).startsWith ("VC2!"));
    EXPECT_NE (juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize()), nullptr);
    EXPECT_EQ (gain->getPluginStateFromTree(), bytes);

    // The copied node still carries the original's id, which is in use, so the new plug-in must be
    // given another one.
    auto fresh = edit->getPluginCache().createNewPlugin (gain->state.createCopy());
    auto* copy = dynamic_cast<ExternalPlugin*> (fresh.get());
    ASSERT_NE (copy, nullptr);
    ASSERT_NE (copy->getAudioPluginInstance(), nullptr);
    EXPECT_NE (copy->itemID, gain->itemID);   // the original still uses that id
    EXPECT_NEAR (gainDb (*copy), -6.0f, 0.01);

    // Setting "state" alone restores nothing; restoring decodes it.
    parameterNamed (*gain, "Gain")->setParameter (1.0f);
    juce::ValueTree other ("Plugin");
    other.setProperty ("state", text, nullptr);
    // Full scale is 72 - 60 = 12 dB. Reading it here proves that the -6 dB below comes from the
    // restore and not from the earlier setting.
    EXPECT_NEAR (gainDb (*gain), 12.0f, 0.01);
    gain->restorePluginStateFromValueTree (other);
    EXPECT_NEAR (gainDb (*gain), -6.0f, 0.01);

    // Text that does not decode changes nothing.
    for (const char* bad : { "AAAA\nAAAA", "ab-c", "" })
    {
        // The gain is still -6 dB from the good restore, so a failed decode that reset the
        // processor or half applied its bytes would show up as another level.
        other.setProperty ("state", bad, nullptr);
        gain->restorePluginStateFromValueTree (other);
        EXPECT_NEAR (gainDb (*gain), -6.0f, 0.01) << bad;
    }
}

TEST_F (HostedStateTest, SaveAndLoadBringTheHostedPluginBack)
{
    auto track = addTrack ("t");
    auto gain = hosted ("Engine Test Gain");
    track->getPluginList().insertPlugin (gain, 0, nullptr);
    // The program is set on the instance, behind the wrapper's back, so it reaches the saved XML
    // through the flush that follows.
    gain->getAudioPluginInstance()->setCurrentProgram (2);
    gain->flushPluginStateToValueTree();
    const auto saved = edit->state.toXmlString();

    // The load replaces the content in place, as a project load does.
    auto loaded = juce::ValueTree::fromXml (saved);
    // Only the children are swapped and the root tree stays, so the Edit must drop and rebuild its
    // tracks from child changes alone.
    edit->state.removeAllChildren (nullptr);
    EXPECT_EQ (gain->getAudioPluginInstance(), nullptr);   // released with its node
    // A ValueTree node can have one parent, so a copy is added while the original stays in the
    // tree being iterated.
    for (auto child : loaded)
        edit->state.appendChild (child.createCopy(), nullptr);

    auto* back = dynamic_cast<ExternalPlugin*> (edit->getTopLevelTracks()[0]->getPluginList()[0]);
    ASSERT_NE (back, nullptr);
    ASSERT_NE (back->getAudioPluginInstance(), nullptr);
    EXPECT_EQ (back->getName(), "Engine Test Gain");
    EXPECT_EQ (back->getAudioPluginInstance()->getCurrentProgram(), 2);
    EXPECT_NEAR (gainDb (*back), -12.0f, 0.01);
}

TEST_F (HostedStateTest, ADeletedBundleLoadsWithoutAProcessorAndSavesItsNodeUnchanged)
{
    auto track = addTrack ("t");
    auto gain = hosted ("Engine Test Gain");
    track->getPluginList().insertPlugin (gain, 0, nullptr);
    gain->flushPluginStateToValueTree();
    const auto node = gain->state.toXmlString();
    const auto saved = edit->state.toXmlString();
    // The first Edit goes before its bundle is deleted, and the second is built purely from the
    // saved XML. No new scan is run in between.
    edit.reset();

    vst3Home.vst3Folder().getChildFile ("Engine Test Gain.vst3").deleteRecursively();
    edit = std::make_unique<Edit> (engine, juce::ValueTree::fromXml (saved));

    auto* back = dynamic_cast<ExternalPlugin*> (edit->getTopLevelTracks()[0]->getPluginList()[0]);
    ASSERT_NE (back, nullptr);
    EXPECT_EQ (back->getAudioPluginInstance(), nullptr);
    EXPECT_EQ (back->getName(), "Engine Test Gain");
    EXPECT_TRUE (back->getAutomatableParameters().isEmpty());
    // With no processor there is no state to fetch. A flush that wrote an empty value here would
    // lose the user's settings on the next save, so the node must match its earlier XML exactly.
    back->flushPluginStateToValueTree();
    back->reset();
    EXPECT_EQ (back->state.toXmlString(), node);

    // Processed without a processor: silence, no crash.
    back->prepare (44100.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    // A new AudioBuffer is not cleared, so it is zeroed first. The single 1.0 then proves that
    // process() silences the block, as an untouched buffer would keep it.
    buffer.applyGain (0.0f);
    buffer.setSample (0, 0, 1.0f);
    juce::MidiBuffer midi;
    PluginRenderContext rc { buffer, midi, true, true };
    back->process (rc);
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
}

TEST_F (HostedStateTest, HostedParametersAreNormalisedAndClamped)
{
    auto gain = hosted ("Engine Test Gain");
    const auto params = gain->getAutomatableParameters();
    // The VST3 wrapper adds its program parameter after the processor's own.
    ASSERT_EQ (params.size(), 3);
    EXPECT_EQ (params[0]->getParameterName(), "Gain");
    EXPECT_EQ (params[1]->getParameterName(), "Bypass");
    EXPECT_EQ (params[2]->getParameterName(), "Program");

    auto* p = params[0];
    EXPECT_EQ (p->getValueRange().start, 0.0f);
    EXPECT_EQ (p->getValueRange().end, 1.0f);
    // 0 dB lies 60 dB above the bottom of the 72 dB range, hence 60 / 72, about 0.833.
    EXPECT_NEAR (p->getCurrentValue(), 60.0f / 72.0f, 1.0e-6);   // 0 dB

    struct Case { float set, expected; };
    for (auto c : { Case { 0.75f, 0.75f }, Case { 1.5f, 1.0f }, Case { -2.0f, 0.0f } })
    {
        // Values outside 0 to 1 are clamped: 1.5 becomes 1 and -2 becomes 0. The wrapper and the
        // processor's own parameter must agree afterwards.
        p->setParameter (c.set, juce::dontSendNotification);
        EXPECT_FLOAT_EQ (p->getCurrentValue(), c.expected) << c.set;
        EXPECT_FLOAT_EQ (gain->getAudioPluginInstance()->getParameters()[0]->getValue(), c.expected);
    }

    // A program reaches the processor with the next block, queued after the
    // parameter changes made before it.
    EXPECT_NEAR (gainDb (*gain), -60.0f, 0.01);
    gain->getAudioPluginInstance()->setCurrentProgram (1);
    EXPECT_NEAR (gainDb (*gain), -6.0f, 0.01);
}

TEST_F (HostedStateTest, CreatingFromATreeKeepsFreeIdsAndReplacesUsedOnes)
{
    auto track = addTrack ("t");
    // A new track already has a plug-in at index 0, and its id serves as the one in use.
    const auto usedID = track->getPluginList()[0]->itemID;

    juce::ValueTree tone ("Plugin");
    tone.setProperty ("type", "toneGenerator", nullptr);
    tone.setProperty ("id", "777777", nullptr);
    tone.setProperty ("level", 3.0, nullptr);      // beyond the range
    tone.setProperty ("frequency", -5.0, nullptr);

    // The id is free, so it is kept. The level of 3 is pulled down to 1 and the frequency of -5 up
    // to 1.
    auto kept = edit->getPluginCache().createNewPlugin (tone);
    EXPECT_EQ (kept->itemID.toString(), "777777");
    auto* generator = dynamic_cast<ToneGeneratorPlugin*> (kept.get());
    ASSERT_NE (generator, nullptr);
    EXPECT_FLOAT_EQ (generator->levelParam->getCurrentValue(), 1.0f);
    EXPECT_FLOAT_EQ (generator->frequencyParam->getCurrentValue(), 1.0f);

    auto clash = tone.createCopy();
    clash.setProperty ("id", usedID.toString(), nullptr);
    // The clash is settled by giving the newcomer a new valid id, so references to the existing
    // plug-in stay right.
    auto replaced = edit->getPluginCache().createNewPlugin (clash);
    EXPECT_TRUE (replaced->itemID.isValid());
    EXPECT_NE (replaced->itemID, usedID);

    // A track's id counts as used too.
    clash.setProperty ("id", track->itemID.toString(), nullptr);
    EXPECT_NE (edit->getPluginCache().createNewPlugin (clash)->itemID, track->itemID);

    juce::ValueTree unknown ("Plugin");
    unknown.setProperty ("type", "noSuchPlugin", nullptr);
    unknown.setProperty ("something", 12, nullptr);
    auto placeholder = edit->getPluginCache().createNewPlugin (unknown);
    ASSERT_NE (dynamic_cast<PlaceholderPlugin*> (placeholder.get()), nullptr);
    // An unknown type becomes a placeholder that keeps its properties, so saving again does not
    // drop them.
    EXPECT_EQ (static_cast<int> (placeholder->state.getProperty ("something")), 12);
}
