/*
 * Scans, hosts and plays small VST3 test plug-ins through the engine. The scan tests install
 * bundles into a private folder and count what each pass finds. The other tests create plug-ins
 * from scanned descriptions, then either measure them in a playing track or call prepare() and
 * process() on them directly. The last test follows a processor as its plug-in moves between
 * tracks and leaves the Edit.
 */
#include "HostedPluginSupport.h"

using namespace engine;

namespace
{
    constexpr float toneDb = -6.02f;   // the tone generator at 0.5, centred, fader at 0 dB
}

TEST (PluginScan, TwoVst3EntriesWalkEachBundleTwiceAndKnowItOnce)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    PrivateVst3Home home;
    home.install (NUV_TEST_GAIN_PLUGIN);
    home.install (NUV_TEST_SINE_PLUGIN);
    home.installBroken();

    Engine engine ("ScanTests");
    auto& pm = engine.getPluginManager();
    // The engine registers one format itself. Adding a second VST3 entry, which the manager then
    // owns, makes the scan walk the same bundles twice.
    ASSERT_EQ (pm.getFormatManager().getNumFormats(), 1);
    pm.getFormatManager().addFormat (new juce::VST3PluginFormat());

    int candidates = 0, reported = 0;
    // Two working bundles and a broken one make three candidates per walk, so six in all. The
    // broken one yields no description, which leaves two reports per walk, or four, while the list
    // keeps one entry per plug-in.
    EXPECT_EQ (scanAllFormats (pm, &candidates, &reported), 2);
    EXPECT_EQ (candidates, 6);   // three bundles, walked once per format entry
    EXPECT_EQ (reported, 4);     // the second walk gets the known descriptions back

    const auto types = pm.getKnownPluginList().getTypes();
    ASSERT_EQ (types.size(), 2);
    // The order of the list is not relied on: whatever is not the gain has to be the sine.
    for (const auto& d : types)
    {
        EXPECT_EQ (d.pluginFormatName, "VST3");
        EXPECT_EQ (d.manufacturerName, "NUV Tests");
        if (d.name == "Engine Test Gain")
        {
            EXPECT_FALSE (d.isInstrument);
            EXPECT_EQ (d.numInputChannels, 2);
            EXPECT_EQ (d.numOutputChannels, 2);
        }
        else
        {
            EXPECT_EQ (d.name, "Engine Test Sine");
            EXPECT_TRUE (d.isInstrument);
            EXPECT_EQ (d.numInputChannels, 0);
        }
    }

    // Scanning again adds nothing.
    EXPECT_EQ (scanAllFormats (pm), 2);
}

TEST (PluginScan, NoPluginsGiveAnEmptyList)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    PrivateVst3Home home;
    Engine engine ("ScanTests");
    EXPECT_EQ (scanAllFormats (engine.getPluginManager()), 0);
}

struct ExternalPluginTest : public HostedPluginFixture {};

TEST_F (ExternalPluginTest, GainAndProgramsThroughTheGraph)
{
    auto track = addTrack ("t");
    track->getOutput().setOutputToDeviceID ("out:1-2");
    addTone (*track);
    auto& context = playContext();
    EXPECT_NEAR (measureDb (context), toneDb, 0.01);

    auto gain = hosted ("Engine Test Gain");
    ASSERT_NE (gain, nullptr);
    ASSERT_NE (gain->getAudioPluginInstance(), nullptr);
    EXPECT_EQ (gain->getName(), "Engine Test Gain");
    EXPECT_FALSE (gain->isSynth());
    EXPECT_EQ (gain->getPluginDescription().pluginFormatName, "VST3");
    // Inserted while the context is already playing. At unity gain the level would be the same
    // without the plug-in, so it is the drop after the parameter change that proves it sits in the
    // signal path.
    track->getPluginList().insertPlugin (gain, 1, nullptr);
    pump();
    EXPECT_NEAR (measureDb (context), toneDb, 0.01);   // unity by default

    auto* gainParam = parameterNamed (*gain, "Gain");
    ASSERT_NE (gainParam, nullptr);
    gainParam->setParameter (0.75f);
    EXPECT_NEAR (measureDb (context), toneDb - 6.0f, 0.01);

    // The program replaces the gain set before instead of adding to it: the result is 12 dB below
    // the tone, where adding both would give 18.
    gain->getAudioPluginInstance()->setCurrentProgram (2);
    EXPECT_EQ (gain->getAudioPluginInstance()->getProgramName (2), "Minus 12");
    EXPECT_NEAR (measureDb (context), toneDb - 12.0f, 0.01);

    // A disabled plug-in lets the signal through unchanged instead of silencing the track.
    gain->setEnabled (false);
    EXPECT_NEAR (measureDb (context), toneDb, 0.01);
}

TEST_F (ExternalPluginTest, InstrumentSoundsOnlyWhileANoteIsHeld)
{
    auto sine = hosted ("Engine Test Sine");
    ASSERT_NE (sine, nullptr);
    EXPECT_TRUE (sine->isSynth());
    // The plug-in is in no track here, so the test prepares it and feeds it blocks itself.
    sine->prepare (44100.0, 512);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // Runs one block, with the message at its first sample, and returns the left channel's peak in
    // decibels. The floor is set to -200 because the default of -100 would make silence fail the
    // "less than -100" checks.
    auto block = [&] (std::optional<juce::MidiMessage> message)
    {
        buffer.clear();
        midi.clear();
        if (message)
            midi.addEvent (*message, 0);
        PluginRenderContext rc { buffer, midi, true, true };
        sine->process (rc);
        return juce::Decibels::gainToDecibels (buffer.getMagnitude (0, 0, 512), -200.0f);
    };

    EXPECT_LT (block ({}), -100.0f);
    // The result of this block is ignored, since the note starts in it. The following block holds
    // a steady tone, and the note-off below is given one block in the same way.
    block (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100));
    EXPECT_NEAR (block ({}), -6.02f, 0.05);
    // Reads the right channel still in the buffer from the block just measured.
    EXPECT_NEAR (juce::Decibels::gainToDecibels (buffer.getMagnitude (1, 0, 512)), -6.02f, 0.05);
    block (juce::MidiMessage::noteOff (1, 69));
    EXPECT_LT (block ({}), -100.0f);
}

// Each new rate or block size (a render, a device restart) prepares the
// processor again: it plays A4 at its pitch in full blocks of every size,
// also back at the first setting.
TEST_F (ExternalPluginTest, InstrumentIsPreparedAgainForEachRateAndBlockSize)
{
    auto sine = hosted ("Engine Test Sine");
    ASSERT_NE (sine, nullptr);
    auto* instance = sine->getAudioPluginInstance();
    ASSERT_NE (instance, nullptr);

    // The list ends with its first setting, which catches state left over from the settings in
    // between.
    const std::pair<double, int> settings[] = { { 44100.0, 512 }, { 48000.0, 2048 }, { 22050.0, 4096 },
                                                { 96000.0, 64 },  { 44100.0, 512 } };
    for (const auto& [rate, block] : settings)
    {
        SCOPED_TRACE (juce::String (rate) + " Hz, block " + juce::String (block));
        sine->prepare (rate, block);
        EXPECT_EQ (instance->getSampleRate(), rate);
        EXPECT_EQ (instance->getBlockSize(), block);

        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 69, (juce::uint8) 100), 0);
        int crossings = 0, samples = 0;
        float last = 0.0f;
        // Runs whole blocks until a quarter of a second is covered. At 44100 Hz that is 11025
        // samples, so 22 blocks of 512, or 11264 samples.
        while (samples < static_cast<int> (rate / 4))
        {
            buffer.clear();
            PluginRenderContext rc { buffer, midi, true, true };
            sine->process (rc);
            // The note-on belongs to the first block. Without this it would be sent again with
            // each one.
            midi.clear();
            for (int i = 0; i < block; ++i, ++samples)
            {
                const float v = buffer.getSample (0, i);
                // Counts sign changes, carrying the last sample over from block to block so that a
                // jump at a block edge counts too. The very first sample has nothing to compare
                // with.
                if (samples > 0 && (last < 0.0f) != (v < 0.0f))
                    ++crossings;
                last = v;
            }
        }
        // A cycle has two sign changes, so half the count over the time really played is the
        // pitch. The 1 % tolerance leaves room for a partial cycle at the end.
        EXPECT_NEAR (crossings / 2.0 / (samples / rate), 440.0, 4.4);

        // The same instance serves all settings, so the note is released before the next
        // prepare().
        midi.addEvent (juce::MidiMessage::noteOff (1, 69), 0);
        PluginRenderContext rc { buffer, midi, true, true };
        sine->process (rc);
    }
}

TEST_F (ExternalPluginTest, AnUnknownDescriptionCreatesNothing)
{
    juce::PluginDescription missing;
    missing.name = "Nothing";
    missing.pluginFormatName = "VST3";
    missing.fileOrIdentifier = vst3Home.vst3Folder().getChildFile ("Nothing.vst3").getFullPathName();
    EXPECT_EQ (edit->getPluginCache().createNewPlugin (ExternalPlugin::xmlTypeName, missing), nullptr);
}

// The processor goes when its node leaves the Edit, and comes back with its
// state when the node returns (a move between tracks).
TEST_F (ExternalPluginTest, LeavingTheEditReleasesTheProcessor)
{
    auto a = addTrack ("a");
    auto b = addTrack ("b");
    auto gain = hosted ("Engine Test Gain");
    a->getPluginList().insertPlugin (gain, 0, nullptr);
    // Set before the move, so the value has to be carried over to the processor the plug-in has
    // afterwards.
    parameterNamed (*gain, "Gain")->setParameter (0.5f);

    // Notes whether the processor still exists during the callback, where a listener may need it
    // for a last use.
    struct Listener : Plugin::RemovedFromEditListener
    {
        int calls = 0;
        bool hadProcessor = false;
        void pluginRemovedFromEdit (Plugin& p) override
        {
            ++calls;
            hadProcessor = dynamic_cast<ExternalPlugin&> (p).getAudioPluginInstance() != nullptr;
        }
    } listener;
    gain->addRemovedFromEditListener (&listener);

    // Inserting into b first takes the plug-in out of a. That counts as leaving the Edit and gives
    // one callback, although the plug-in is back by the time the call returns.
    b->getPluginList().insertPlugin (gain, 0, nullptr);
    EXPECT_EQ (listener.calls, 1);
    EXPECT_TRUE (listener.hadProcessor);
    ASSERT_NE (gain->getAudioPluginInstance(), nullptr);
    EXPECT_TRUE (gain->isInEdit());
    EXPECT_FLOAT_EQ (parameterNamed (*gain, "Gain")->getCurrentValue(), 0.5f);

    // Deleting the track takes its plug-ins along. The local pointer keeps the wrapper, but its
    // processor is gone.
    edit->deleteTrack (b.get());
    EXPECT_EQ (listener.calls, 2);
    EXPECT_FALSE (gain->isInEdit());
    EXPECT_EQ (gain->getAudioPluginInstance(), nullptr);
    // The listener is a local object destroyed before the plug-in pointer, so it has to be taken
    // off first.
    gain->removeRemovedFromEditListener (&listener);
}
