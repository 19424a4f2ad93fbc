// The decks' use of the layer, end to end: deck folders routed to their own
// output pairs on a four-channel device, folder mutes, clip gain, and the
// copies a scene clone makes (plug-ins, wave and MIDI clips). Audio is played
// through the device's own callback, or rendered offline, and measured.

#include "ClipTestSupport.h"
#include "TestDeviceType.h"

#include "engine/ClipSlot.h"
#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/EffectPlugins.h"
#include "engine/Engine.h"
#include "engine/LaunchHandle.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/MidiClip.h"
#include "engine/PluginCache.h"
#include "engine/PluginManager.h"
#include "engine/Renderer.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <set>
#include <tuple>

using namespace engine;

namespace
{
constexpr float halfSineDb = -6.02f;      // a sine at 0.5
constexpr float quarterSineDb = -12.04f;  // a sine at 0.25
constexpr float dbTolerance = 0.05f;

void pump (int ms = 30)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// Records the note-ons it is given, with the sample they land on (it counts
// the samples it has been run for).
class NoteRecorder : public Plugin
{
public:
    struct NoteOn { std::int64_t sample; int pitch; };

    using Plugin::Plugin;
    juce::String getName() const override { return "Note Recorder"; }
    juce::String getPluginType() const override { return "noteRecorder"; }

    void process (PluginRenderContext& rc) noexcept override
    {
        for (const auto metadata : rc.midi)
            if (const auto m = metadata.getMessage(); m.isNoteOn() && notes.size() < notes.capacity())
                notes.push_back ({ clock + metadata.samplePosition, m.getNoteNumber() });
        clock += rc.buffer.getNumSamples();
    }

    std::vector<NoteOn> notes = [] { std::vector<NoteOn> v; v.reserve (256); return v; }();
    std::int64_t clock = 0;
};

// Every "id" in the tree, root included.
void collectIDs (const juce::ValueTree& v, std::multiset<juce::String>& ids)
{
    if (v.hasProperty ("id"))
        ids.insert (v.getProperty ("id").toString());
    for (const auto& child : v)
        collectIDs (child, ids);
}
} // namespace

// An Edit on an engine whose audio device is a four-channel test device
// ("out:1-2", "out:3-4"), driven block by block through the engine's own
// device callback on the test's thread.
struct DeckLayerTest : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    Engine engine { "DeckLayerTests" };
    std::unique_ptr<Edit> edit;
    juce::TemporaryFile halfSine { ".wav" }, quarterSine { ".wav" }, rendered { ".wav" }, project { ".xml" };

    DeckLayerTest()
    {
        auto& dm = engine.getDeviceManager();
        dm.deviceManager.addAudioDeviceType (std::make_unique<engine_test::TestDeviceType> (
            std::vector<std::pair<juce::String, juce::StringArray>> { { "Quad", engine_test::makeChannelNames (4) } }));
        dm.initialise (0, 4);
        pump();
        engine.getPluginManager().createBuiltInType<DelayPlugin>();   // the server registers the effects
        edit = std::make_unique<Edit> (engine, juce::ValueTree());
    }

    ~DeckLayerTest() override
    {
        edit.reset();
    }

    engine_test::TestAudioDevice* device()
    {
        return dynamic_cast<engine_test::TestAudioDevice*> (engine.getDeviceManager().deviceManager.getCurrentAudioDevice());
    }

    // Four-channel output of the next `seconds` of playback.
    juce::AudioBuffer<float> play (double seconds)
    {
        auto* d = device();
        const int block = d->getCurrentBufferSizeSamples();
        const int blocks = static_cast<int> (std::ceil (seconds * d->getCurrentSampleRate() / block));
        juce::AudioBuffer<float> all (4, blocks * block), one (4, block);

        for (int b = 0; b < blocks; ++b)
        {
            d->runBlock (one.getArrayOfWritePointers(), 4, block);
            for (int ch = 0; ch < 4; ++ch)
                all.copyFrom (ch, b * block, one, ch, 0, block);
        }
        return all;
    }

    void startTransport()
    {
        auto& transport = edit->getTransport();
        transport.ensureContextAllocated (false);
        transport.setPosition (TimePosition());
        transport.play (false);
    }

    static float peakDb (const juce::AudioBuffer<float>& b, int channel)
    {
        return juce::Decibels::gainToDecibels (b.getMagnitude (channel, 0, b.getNumSamples()), -200.0f);
    }

    static bool isSilent (const juce::AudioBuffer<float>& b, int channel)
    {
        return b.getMagnitude (channel, 0, b.getNumSamples()) == 0.0f;
    }

    FolderTrack::Ptr addFolder (const juce::String& name, bool submix, Track* parent = nullptr)
    {
        auto f = edit->insertNewFolderTrack ({ parent, lastChildOf (parent) }, nullptr, submix);
        f->setName (name);
        return f;
    }

    AudioTrack::Ptr addTrack (const juce::String& name, Track* parent, const juce::String& output)
    {
        auto t = edit->insertNewAudioTrack ({ parent, lastChildOf (parent) }, nullptr, true);
        t->setName (name);
        t->getOutput().setOutputToDeviceID (output);
        return t;
    }

    Track* lastChildOf (Track* parent) const
    {
        const auto& list = parent != nullptr ? parent->getChildTracks() : edit->getTopLevelTracks();
        return list.isEmpty() ? nullptr : list.getLast().get();
    }

    void addTone (AudioTrack& t, float level)
    {
        auto p = edit->getPluginCache().createNewPlugin (ToneGeneratorPlugin::xmlTypeName, {});
        dynamic_cast<ToneGeneratorPlugin&> (*p).levelParam->setParameter (level);
        t.getPluginList().insertPlugin (p, 0, nullptr);
    }

    // Four seconds of stereo sine in 32-bit float, so levels are exact.
    juce::File sineFile (juce::TemporaryFile& temp, float level)
    {
        return cliptest::writeWav (temp.getFile(), 44100.0, 4 * 44100, 2, [level] (int i)
        {
            return level * static_cast<float> (std::sin (juce::MathConstants<double>::twoPi * 441.0 * i / 44100.0));
        }, 32);
    }

    WaveAudioClip::Ptr addTimelineClip (AudioTrack& t, const juce::File& file)
    {
        return t.insertWaveClip ("sine", file, { { TimePosition(), TimePosition::fromSeconds (4) }, {} }, false);
    }

    // The clip goes into the track's first slot, as a deck loop does.
    Clip* putInSlot (AudioTrack& t, Clip& clip)
    {
        t.getClipSlotList().ensureNumberOfSlots (1);
        t.getClipSlotList().getClipSlots()[0]->setClip (&clip);
        return t.getClipSlotList().getClipSlots()[0]->getClip();
    }

    Clip* addSlotClip (AudioTrack& t, const juce::File& file)
    {
        auto clip = addTimelineClip (t, file);
        return putInSlot (t, *clip);
    }
};

//==============================================================================
TEST_F (DeckLayerTest, EachDeckIsHeardOnItsOwnPairOnly)
{
    ASSERT_NE (device(), nullptr);
    ASSERT_EQ (device()->getNumActiveOutputs(), 4);

    // Deck A: a submix scene holding a tone track. Deck B: a plain scene
    // with a submix scene inside, holding a wave clip on the timeline.
    auto deckA = addFolder ("Deck: Deck A", false);
    auto deckB = addFolder ("Deck: Deck B", false);
    auto verse = addFolder ("Verse", true, deckA.get());
    auto chorus = addFolder ("Chorus", false, deckB.get());
    auto strings = addFolder ("Chorus strings", true, chorus.get());
    auto tone = addTrack ("tone", verse.get(), "out:1-2");
    addTone (*tone, 0.5f);
    auto wave = addTrack ("wave", strings.get(), "out:3-4");
    addTimelineClip (*wave, sineFile (quarterSine, 0.25f));
    startTransport();

    struct Case { const char* name; bool muteA, muteB; float expected[4]; };   // dB; 0 for silence
    const Case cases[] = {
        { "both decks", false, false, { halfSineDb, halfSineDb, quarterSineDb, quarterSineDb } },
        { "deck A alone", false, true, { halfSineDb, halfSineDb, 0, 0 } },
        { "deck B alone", true, false, { 0, 0, quarterSineDb, quarterSineDb } },
    };

    for (const auto& c : cases)
    {
        deckA->setMute (c.muteA);
        deckB->setMute (c.muteB);
        const auto out = play (0.5);
        for (int ch = 0; ch < 4; ++ch)
        {
            if (c.expected[ch] == 0)
                EXPECT_TRUE (isSilent (out, ch)) << c.name << ", channel " << ch + 1;
            else
                EXPECT_NEAR (peakDb (out, ch), c.expected[ch], dbTolerance) << c.name << ", channel " << ch + 1;
        }
    }
    deckA->setMute (true);
    deckB->setMute (false);

    // A disabled pair is silent; enabling the same output object again
    // brings the deck back without anyone restarting playback.
    auto* pairB = dynamic_cast<WaveOutputDevice*> (engine.getDeviceManager().findOutputDeviceForID ("out:3-4"));
    ASSERT_NE (pairB, nullptr);
    EXPECT_EQ (pairB->getLeftChannel(), 2);
    EXPECT_EQ (pairB->getRightChannel(), 3);
    pairB->setEnabled (false);
    pump();
    EXPECT_TRUE (isSilent (play (0.2), 2));
    pairB->setEnabled (true);
    pump();
    EXPECT_NEAR (peakDb (play (0.2), 2), quarterSineDb, dbTolerance);

    // Rerouting a deck's track is picked up by the graph on its own.
    wave->getOutput().setOutputToDeviceID ("out:1-2");
    pump();
    const auto rerouted = play (0.5);
    EXPECT_NEAR (peakDb (rerouted, 0), quarterSineDb, dbTolerance);
    EXPECT_NEAR (peakDb (rerouted, 1), quarterSineDb, dbTolerance);
    EXPECT_TRUE (isSilent (rerouted, 2));
    EXPECT_TRUE (isSilent (rerouted, 3));
}

TEST_F (DeckLayerTest, FolderMuteTwoLevelsUpSilencesTracksSlotClipsAndMeters)
{
    auto deckA = addFolder ("Deck: Deck A", false);
    auto deckB = addFolder ("Deck: Deck B", false);
    auto scene = addFolder ("Scene", true, deckA.get());
    auto tone = addTrack ("tone", scene.get(), "out:1-2");
    addTone (*tone, 0.5f);
    auto looper = addTrack ("loop", scene.get(), "out:1-2");
    auto* slotClip = addSlotClip (*looper, sineFile (quarterSine, 0.25f));
    auto other = addTrack ("other deck", deckB.get(), "out:3-4");
    addTone (*other, 0.5f);

    LevelMeasurer::Client toneMeter, loopMeter;
    tone->getLevelMeterPlugin()->measurer.addClient (toneMeter);
    looper->getLevelMeterPlugin()->measurer.addClient (loopMeter);

    // Reads are destructive, per side.
    auto expectMeters = [&] (float toneDb, float loopDb, const char* when)
    {
        for (int side : { 0, 1 })
        {
            EXPECT_NEAR (toneMeter.getAndClearAudioLevel (side), toneDb, dbTolerance) << when << ", side " << side;
            EXPECT_NEAR (loopMeter.getAndClearAudioLevel (side), loopDb, dbTolerance) << when << ", side " << side;
        }
    };

    startTransport();
    slotClip->getLaunchHandle()->play();
    auto out = play (0.5);
    expectMeters (halfSineDb, quarterSineDb, "playing");
    EXPECT_FALSE (isSilent (out, 0));

    deckA->setMute (true);
    out = play (0.5);
    for (int ch : { 0, 1 })
        EXPECT_TRUE (isSilent (out, ch)) << "channel " << ch + 1;
    EXPECT_NEAR (peakDb (out, 2), halfSineDb, dbTolerance);   // the other deck plays on
    expectMeters (-100.0f, -100.0f, "deck muted");

    // The tracks' own flags are untouched; only the folder is muted.
    for (auto* t : { tone.get(), looper.get() })
    {
        EXPECT_FALSE (t->isMuted (false)) << t->getName();
        EXPECT_TRUE (t->isMuted (true)) << t->getName();
    }
    EXPECT_EQ (slotClip->getLaunchHandle()->getPlayingStatus(), LaunchHandle::PlayState::playing);

    deckA->setMute (false);
    play (0.5);
    expectMeters (halfSineDb, quarterSineDb, "unmuted");
}

TEST_F (DeckLayerTest, ClipGainAppliesToTimelineAndSlotClipsAndInRenders)
{
    // -6 dB is a gain of 0.501: a sine at 0.5 comes out at -12.02 dB.
    const float minusSix = halfSineDb - 6.0f;
    const auto file = sineFile (halfSine, 0.5f);

    auto deckA = addFolder ("Deck: Deck A", false);
    auto deckB = addFolder ("Deck: Deck B", false);
    auto timelineTrack = addTrack ("timeline", addFolder ("Scene A", true, deckA.get()).get(), "out:1-2");
    auto timelineClip = addTimelineClip (*timelineTrack, file);
    auto slotTrack = addTrack ("slot", addFolder ("Scene B", true, deckB.get()).get(), "out:3-4");
    auto* slotClip = dynamic_cast<WaveAudioClip*> (addSlotClip (*slotTrack, file));
    ASSERT_NE (slotClip, nullptr);

    startTransport();
    slotClip->getLaunchHandle()->play();
    auto out = play (0.5);
    EXPECT_NEAR (peakDb (out, 0), halfSineDb, dbTolerance);
    EXPECT_NEAR (peakDb (out, 2), halfSineDb, dbTolerance);

    // Changed while playing: the graph takes the new gain by itself.
    timelineClip->setGainDB (-6.0);
    slotClip->setGainDB (-6.0);
    pump();
    out = play (0.5);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_NEAR (peakDb (out, ch), minusSix, dbTolerance) << "channel " << ch + 1;

    // An offline render of the timeline track applies it too.
    Renderer::Parameters params (*edit);
    params.destFile = rendered.getFile();
    params.time = { TimePosition(), TimePosition::fromSeconds (1) };
    params.tracksToDo.setBit (getAllTracks (*edit).indexOf (timelineTrack.get()));
    params.shouldNormaliseByRMS = false;
    params.bitDepth = 32;
    auto task = Renderer::createRenderTask (params, "clip gain");
    ASSERT_NE (task, nullptr);
    while (task->runJob() == Renderer::RenderTask::JobStatus::jobNeedsRunningAgain) {}
    ASSERT_TRUE (task->hasWrittenFile());
    auto file32 = cliptest::readWav (rendered.getFile());
    ASSERT_TRUE (file32.has_value());
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR (peakDb (file32->audio, ch), minusSix, dbTolerance) << "rendered channel " << ch + 1;
}

//==============================================================================
// The copies a scene clone makes, made here the same way.
struct CloneCopyTest : public DeckLayerTest
{
    // A clone track under a new submix folder in the deck's folder.
    AudioTrack::Ptr makeCloneTrack (FolderTrack& deck, const AudioTrack& source)
    {
        auto folder = edit->insertNewFolderTrack ({ &deck, nullptr }, nullptr, true);
        auto copy = edit->insertNewAudioTrack ({ folder.get(), nullptr }, nullptr, true);
        copy->setName ("perf_" + source.getName());
        copy->setMute (false);
        copy->setSolo (false);
        return copy;
    }

    // Each plug-in but the meters and the default volume: a deep copy of its
    // state with every id remapped, built and appended.
    void copyPlugins (const AudioTrack& source, AudioTrack& copy)
    {
        for (auto* plugin : juce::ReferenceCountedArray<Plugin> (source.getPluginList().getPlugins()))
        {
            const auto name = plugin->getName();
            if (name == "Volume & Pan" || name == "Level Meter" || name == "volume" || name == "level")
                continue;
            plugin->flushPluginStateToValueTree();
            auto tree = plugin->state.createCopy();
            EditItemID::remapIDs (tree, nullptr, *edit);
            auto made = edit->getPluginCache().createNewPlugin (tree);
            ASSERT_NE (made, nullptr) << name;
            copy.getPluginList().insertPlugin (made, -1, nullptr);
        }
    }

    WaveAudioClip* copyWaveClip (const WaveAudioClip& source, AudioTrack& copy, double loopBeats)
    {
        const auto position = source.getPosition();
        auto made = copy.insertWaveClip (source.getName(), source.getSourceFileReference().getFile(),
                                         { { TimePosition(), TimePosition() + position.getLength() }, position.getOffset() },
                                         false);
        made->setUsesProxy (false);
        made->setLoopInfo (source.getLoopInfo());
        made->setLoopRangeBeats ({ BeatPosition(), BeatPosition::fromBeats (loopBeats) });
        made->setGainDB (source.getGainDB());
        return dynamic_cast<WaveAudioClip*> (putInSlot (copy, *made));
    }

    MidiClip* copyMidiClip (const MidiClip& source, AudioTrack& copy, double loopBeats)
    {
        auto made = copy.insertMIDIClip ({ TimePosition(), TimePosition() + source.getPosition().getLength() }, nullptr);
        for (const auto& note : source.getSequence().getNotes())
            made->getSequence().addNote (note.getNoteNumber(), note.getStartBeat(), note.getLengthBeats(),
                                         note.getVelocity(), note.getColour(), nullptr);
        made->setLoopRangeBeats ({ BeatPosition(), BeatPosition::fromBeats (loopBeats) });
        return dynamic_cast<MidiClip*> (putInSlot (copy, *made));
    }

    // A save and a load as the project does them: the state as XML text in
    // a file, read back into the same Edit.
    void saveAndLoad()
    {
        edit->flushState();
        ASSERT_TRUE (project.getFile().replaceWithText (edit->state.createXml()->toString()));
        auto xml = juce::parseXML (project.getFile().loadFileAsString());
        ASSERT_NE (xml, nullptr);
        const auto loaded = juce::ValueTree::fromXml (*xml);
        ASSERT_TRUE (loaded.isValid());

        auto& transport = edit->getTransport();
        transport.stop (false, false);
        transport.freePlaybackContext();
        edit->state.removeAllChildren (nullptr);
        for (const auto& child : loaded)
            edit->state.appendChild (child.createCopy(), nullptr);
        edit->resetNextItemID();
        transport.ensureContextAllocated (false);
    }

    AudioTrack* findTrack (const juce::String& name) const
    {
        for (auto* t : getAudioTracks (*edit))
            if (t->getName() == name)
                return t;
        return nullptr;
    }

    static Clip* slotClipOf (AudioTrack& t)
    {
        auto slots = t.getClipSlotList().getClipSlots();
        return slots.isEmpty() ? nullptr : slots[0]->getClip();
    }

    using NoteData = std::tuple<int, double, double, int, int>;   // number, start, length, velocity, colour

    static std::vector<NoteData> notesOf (const MidiClip& clip)
    {
        std::vector<NoteData> notes;
        for (const auto& n : clip.getSequence().getNotes())
            notes.emplace_back (n.getNoteNumber(), n.getStartBeat().inBeats(), n.getLengthBeats().inBeats(),
                                n.getVelocity(), n.getColour());
        return notes;
    }
};

TEST_F (CloneCopyTest, ClonedChainHasFreshIdsAndPlaysTheCopiedVolume)
{
    auto deckA = addFolder ("Deck: Deck A", false);
    auto deckB = addFolder ("Deck: Deck B", false);
    auto source = addTrack ("lead", addFolder ("Verse", true, deckA.get()).get(), "out:1-2");
    auto sourceClip = addTimelineClip (*source, sineFile (halfSine, 0.5f));

    // [delay, volume-and-pan at -6 dB, level meter]; a dry delay with a
    // non-default time, so a copy that lost its state would sound different.
    auto delay = edit->getPluginCache().createNewPlugin (DelayPlugin::xmlTypeName, {});
    auto& delayPlugin = dynamic_cast<DelayPlugin&> (*delay);
    delayPlugin.mix->setParameter (0.0f);
    delayPlugin.time->setParameter (123.0f);
    source->getPluginList().insertPlugin (delay, 0, nullptr);
    source->getVolumePlugin()->setVolumeDb (-6.0f);
    ASSERT_EQ (source->getPluginList().size(), 3);

    auto copy = makeCloneTrack (*deckB, *source);
    EXPECT_EQ (copy->getClipSlotList().size(), 0);   // new tracks start without slots
    copy->getOutput().setOutputToDeviceID ("out:3-4");
    auto* copiedClip = copyWaveClip (*sourceClip, *copy, 8.0);
    ASSERT_NE (copiedClip, nullptr);
    copyPlugins (*source, *copy);

    juce::StringArray chain;
    for (auto* p : copy->getPluginList().getPlugins())
        chain.add (p->getName());
    EXPECT_EQ (chain, juce::StringArray ({ "Volume & Pan Plugin", "Level Meter", "Delay", "Volume & Pan Plugin" }));

    auto& plugins = copy->getPluginList().getPlugins();
    auto* copiedDelay = dynamic_cast<DelayPlugin*> (plugins[2].get());
    auto* copiedVolume = dynamic_cast<VolumeAndPanPlugin*> (plugins[3].get());
    ASSERT_NE (copiedDelay, nullptr);
    ASSERT_NE (copiedVolume, nullptr);
    EXPECT_EQ (copiedDelay->time->getCurrentValue(), 123.0f);
    EXPECT_EQ (copiedDelay->mix->getCurrentValue(), 0.0f);
    EXPECT_EQ (copiedVolume->getVolumeDb(), -6.0f);
    EXPECT_EQ (copy->getVolumePlugin(), plugins[0].get());   // the track's own volume comes first
    EXPECT_EQ (copy->getVolumePlugin()->getVolumeDb(), 0.0f);

    // No id appears twice anywhere in the Edit, and the copies are not the
    // sources' ids.
    std::multiset<juce::String> ids;
    collectIDs (edit->state, ids);
    for (const auto& id : ids)
        EXPECT_EQ (ids.count (id), 1u) << "id " << id;
    EXPECT_NE (copiedDelay->itemID, delay->itemID);
    EXPECT_NE (copiedVolume->itemID, source->getVolumePlugin()->itemID);
    EXPECT_EQ (edit->getPluginCache().getPluginFor (copiedDelay->itemID).get(), copiedDelay);

    // The clone's slot clip sounds through the copied chain at -6 dB, as
    // the source does on its timeline.
    startTransport();
    copiedClip->getLaunchHandle()->play();
    const auto out = play (1.0);
    EXPECT_NEAR (peakDb (out, 0), halfSineDb - 6.0f, dbTolerance);
    EXPECT_NEAR (peakDb (out, 2), halfSineDb - 6.0f, dbTolerance);
    EXPECT_NEAR (peakDb (out, 3), halfSineDb - 6.0f, dbTolerance);
}

TEST_F (CloneCopyTest, CopiedClipsKeepTheirSettingsNotesAndColoursThroughSaveAndLoad)
{
    auto deckA = addFolder ("Deck: Deck A", false);
    auto deckB = addFolder ("Deck: Deck B", false);
    auto scene = addFolder ("Verse", true, deckA.get());
    auto waveSource = addTrack ("wave", scene.get(), "out:1-2");
    auto midiSource = addTrack ("keys", scene.get(), "out:1-2");

    auto wave = addTimelineClip (*waveSource, sineFile (halfSine, 0.5f));
    wave->setPosition ({ { TimePosition::fromSeconds (1), TimePosition::fromSeconds (3.5) }, TimeDuration::fromSeconds (0.5) });
    const LoopInfo loopInfo { 93.7, 16.0, 62 };
    wave->setLoopInfo (loopInfo);
    wave->setGainDB (-6.0);

    // Notes out of order, two at one start, one past the clip's end, with
    // every field different.
    auto midi = midiSource->insertMIDIClip ({ TimePosition::fromSeconds (2), TimePosition::fromSeconds (4) }, nullptr);
    struct Note { int number; double start, length; int velocity, colour; };
    const Note notes[] = {
        { 64, 2.0, 0.5, 90, 3 }, { 60, 0.0, 1.0, 100, 0 }, { 67, 0.0, 0.25, 1, 11 },
        { 72, 1.0 / 3.0, 2.75, 127, 7 }, { 48, 6.5, 4.0, 64, 5 },
    };
    for (const auto& n : notes)
        midi->getSequence().addNote (n.number, BeatPosition::fromBeats (n.start), BeatDuration::fromBeats (n.length),
                                     n.velocity, n.colour, nullptr);
    const auto sourceNotes = notesOf (*midi);
    ASSERT_EQ (sourceNotes.size(), std::size (notes));

    auto waveCopy = makeCloneTrack (*deckB, *waveSource);
    auto midiCopy = makeCloneTrack (*deckB, *midiSource);
    waveCopy->getOutput().setOutputToDeviceID ("out:3-4");
    ASSERT_NE (copyWaveClip (*wave, *waveCopy, 8.0), nullptr);
    auto* midiCopied = copyMidiClip (*midi, *midiCopy, 8.0);
    ASSERT_NE (midiCopied, nullptr);
    EXPECT_EQ (notesOf (*midiCopied), sourceNotes);

    saveAndLoad();

    auto* loadedWaveTrack = findTrack ("perf_wave");
    auto* loadedMidiTrack = findTrack ("perf_keys");
    ASSERT_NE (loadedWaveTrack, nullptr);
    ASSERT_NE (loadedMidiTrack, nullptr);
    EXPECT_TRUE (loadedWaveTrack->getClips().isEmpty());   // slot clips only

    auto* loadedWave = dynamic_cast<WaveAudioClip*> (slotClipOf (*loadedWaveTrack));
    ASSERT_NE (loadedWave, nullptr);
    EXPECT_EQ (loadedWave->getLoopInfo(), loopInfo);
    EXPECT_EQ (loadedWave->getLoopRangeBeats().getStart().inBeats(), 0.0);
    EXPECT_EQ (loadedWave->getLoopRangeBeats().getLength().inBeats(), 8.0);
    EXPECT_EQ (loadedWave->getGainDB(), -6.0);
    EXPECT_FALSE (loadedWave->usesProxy());
    EXPECT_FALSE (loadedWave->getAutoTempo());
    EXPECT_EQ (loadedWave->getPosition().getStart().inSeconds(), 0.0);
    EXPECT_EQ (loadedWave->getPosition().getLength().inSeconds(), 2.5);
    EXPECT_EQ (loadedWave->getPosition().getOffset().inSeconds(), 0.5);

    auto* loadedMidi = dynamic_cast<MidiClip*> (slotClipOf (*loadedMidiTrack));
    ASSERT_NE (loadedMidi, nullptr);
    EXPECT_EQ (notesOf (*loadedMidi), sourceNotes);
    EXPECT_EQ (loadedMidi->getLoopRangeBeats().getLength().inBeats(), 8.0);
    EXPECT_EQ (loadedMidi->getPosition().getLength().inSeconds(), 2.0);

    auto* loadedSource = dynamic_cast<WaveAudioClip*> (findTrack ("wave")->getClips().getFirst().get());
    ASSERT_NE (loadedSource, nullptr);
    EXPECT_EQ (loadedSource->getLoopInfo(), loopInfo);
    EXPECT_EQ (loadedSource->getGainDB(), -6.0);

    // The loaded copy still plays at its gain.
    edit->getTransport().play (false);
    loadedWave->getLaunchHandle()->play();
    const auto out = play (1.0);
    EXPECT_NEAR (peakDb (out, 2), halfSineDb - 6.0f, dbTolerance);

    // A clone made after the load takes ids no loaded item has.
    auto* loadedDeckB = loadedWaveTrack->getParentTrack()->getParentTrack();
    ASSERT_NE (dynamic_cast<FolderTrack*> (loadedDeckB), nullptr);
    auto again = makeCloneTrack (*dynamic_cast<FolderTrack*> (loadedDeckB), *findTrack ("wave"));
    ASSERT_NE (copyWaveClip (*loadedSource, *again, 8.0), nullptr);
    copyPlugins (*findTrack ("wave"), *again);
    std::multiset<juce::String> ids;
    collectIDs (edit->state, ids);
    for (const auto& id : ids)
        EXPECT_EQ (ids.count (id), 1u) << "id " << id;
}

TEST_F (CloneCopyTest, CloneDeletedWhileItsDeviceRunsIsReleasedOnTheMessageThread)
{
    auto deckA = addFolder ("Deck: Deck A", false);
    auto deckB = addFolder ("Deck: Deck B", false);
    auto source = addTrack ("lead", addFolder ("Verse", true, deckA.get()).get(), "out:1-2");
    auto sourceClip = addTimelineClip (*source, sineFile (halfSine, 0.5f));
    const int releasesBefore = realtime::getReleasesInAudioBlocks();

    // Clone after clone replaces the one before while the device thread
    // plays them: the graph holding a deleted clone lives on until the
    // message thread swaps it out.
    auto* audioDevice = device();
    ASSERT_NE (audioDevice, nullptr);
    startTransport();
    audioDevice->startThread();
    for (int round = 0; round < 10; ++round)
    {
        auto copy = makeCloneTrack (*deckB, *source);
        copy->getOutput().setOutputToDeviceID ("out:3-4");
        auto* clip = copyWaveClip (*sourceClip, *copy, 8.0);
        ASSERT_NE (clip, nullptr);
        copyPlugins (*source, *copy);
        pump (5);
        clip->getLaunchHandle()->play();
        pump (5);
        edit->deleteTrack (copy->getParentTrack());
        pump (5);
    }
    pump (20);
    audioDevice->stopThread();

    EXPECT_EQ (realtime::getReleasesInAudioBlocks(), releasesBefore);
    EXPECT_EQ (deckB->getChildTracks().size(), 0);
    edit->getTransport().setPosition (TimePosition());   // the thread ran faster than real time
    const auto out = play (0.3);
    EXPECT_TRUE (isSilent (out, 2));
    EXPECT_TRUE (isSilent (out, 3));
    EXPECT_NEAR (peakDb (out, 0), halfSineDb, dbTolerance);
}

TEST_F (CloneCopyTest, MidiCopyInASlotPlaysEveryNoteOfItsLoopRangeOnEachPass)
{
    // A 16-beat clip copied with a loop range of 8 beats, launched with a
    // 16-beat loop (a 2-bar clone on a 4-bar deck): the notes of the first
    // 8 beats sound twice per pass, the later ones never.
    auto deckA = addFolder ("Deck: Deck A", false);
    auto deckB = addFolder ("Deck: Deck B", false);
    auto source = addTrack ("keys", addFolder ("Verse", true, deckA.get()).get(), "out:1-2");
    auto midi = source->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (8) }, nullptr);   // 16 beats at 120
    for (int beat : { 0, 2, 4, 6, 9, 12 })
        midi->getSequence().addNote (60 + beat, BeatPosition::fromBeats (beat), BeatDuration::fromBeats (1), 100, 0, nullptr);

    auto copy = makeCloneTrack (*deckB, *source);
    copy->getOutput().setOutputToDeviceID ("out:3-4");
    auto* copied = copyMidiClip (*midi, *copy, 8.0);
    ASSERT_NE (copied, nullptr);
    auto* recorder = cliptest::addTestPlugin<NoteRecorder> (*edit, *copy, "noteRecorder");

    startTransport();
    auto handle = copied->getLaunchHandle();
    handle->setLooping (BeatDuration::fromBeats (16));
    handle->play();
    const double rate = device()->getCurrentSampleRate();
    play (31.5 * 0.5);   // 31.5 beats: two passes, less the last half beat

    ASSERT_FALSE (recorder->notes.empty());
    const auto first = recorder->notes.front().sample;
    std::vector<std::pair<int, int>> heard;   // pitch, beat after the first note
    for (const auto& n : recorder->notes)
        heard.emplace_back (n.pitch, static_cast<int> (std::lround ((n.sample - first) / (rate / 2.0))));

    std::vector<std::pair<int, int>> expected;
    for (int pass = 0; pass < 4; ++pass)
        for (int beat : { 0, 2, 4, 6 })
            expected.emplace_back (60 + beat, 8 * pass + beat);
    EXPECT_EQ (heard, expected);
}
