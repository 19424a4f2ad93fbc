/*
 * Checks MIDI and wave clips from the edit model through to rendered output. Each playback test
 * builds a track, routes it to a device, inserts clips, then starts a context and renders blocks
 * into a capture. MIDI results are read from a plug-in that logs note events by sample, and audio
 * results are measured in the captured buffer. Tracks and clips should be set up before
 * startContext, which builds the graph and rewinds to zero; later changes are made on purpose to
 * test live updates.
 */
#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/AudioFile.h"
#include "engine/MidiClip.h"
#include "engine/WaveAudioClip.h"

#include <cmath>

using namespace engine;
using cliptest::writeSine;

namespace
{
    // Records every note message with the output sample it lands on: the
    // plug-in counts the samples it has been run for.
    class RecordingPlugin : public Plugin
    {
    public:
        // The sample counts from the first block processed, not along the timeline, so it keeps
        // rising when the transport loops.
        struct Event { std::int64_t sample; bool on; int pitch; };

        explicit RecordingPlugin (const PluginCreationInfo& info) : Plugin (info) {}
        juce::String getName() const override { return "Recorder"; }
        juce::String getPluginType() const override { return "recorder"; }

        void process (PluginRenderContext& rc) noexcept override
        {
            for (const auto metadata : rc.midi)
            {
                const auto m = metadata.getMessage();
                // The capacity check keeps push_back from allocating inside the noexcept process
                // call; events beyond the reserved 1024 are dropped.
                if (m.isNoteOnOrOff() && events.size() < events.capacity())
                    events.push_back ({ clock + metadata.samplePosition, m.isNoteOn(), m.getNoteNumber() });
            }
            // Advanced after the events are logged, because their positions are relative to the
            // start of the block. With 512-sample blocks, an event at offset 10 of the second
            // block is logged at 522.
            clock += rc.buffer.getNumSamples();
        }

        std::vector<Event> events = [] { std::vector<Event> v; v.reserve (1024); return v; }();
        std::int64_t clock = 0;
    };
}

struct ClipPlaybackTest : public EditFixture
{
    juce::TemporaryFile tempA { ".wav" }, tempB { ".wav" };

    // Forces a new context so that the graph reflects the edit as it is now. The later play call
    // finds that context in place and does not build another, so the returned reference stays
    // valid.
    EditPlaybackContext& startContext()
    {
        edit->getTransport().ensureContextAllocated (true);
        edit->getTransport().setPosition (TimePosition());
        edit->getTransport().play (false);
        return *edit->getCurrentPlaybackContext();
    }

    RecordingPlugin* addRecorder (AudioTrack& t)
    {
        return cliptest::addTestPlugin<RecordingPlugin> (*edit, t, "recorder");
    }
};

TEST_F (ClipPlaybackTest, MidiClipModel)
{
    auto t = addTrack ("keys");
    auto clip = t->insertMIDIClip ({ TimePosition::fromSeconds (0), TimePosition::fromSeconds (4) }, nullptr);
    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (clip->getName(), "MIDI Clip");
    EXPECT_EQ (clip->getPosition().getEnd().inSeconds(), 4.0);
    EXPECT_EQ (clip->getPosition().getOffset().inSeconds(), 0.0);

    auto& seq = clip->getSequence();
    // The notes are added out of time order, so the checks below also show that the sequence sorts
    // them by start beat.
    seq.addNote (64, BeatPosition::fromBeats (2), BeatDuration::fromBeats (1), 100, 0, nullptr);
    // Every value but the start and colour is out of range: pitch 200 is expected to become 127,
    // velocity -5 to become 0 and length -1 to become 0.
    seq.addNote (200, BeatPosition::fromBeats (0), BeatDuration::fromBeats (-1), -5, 3, nullptr);
    seq.addNote (60, BeatPosition::fromBeats (2), BeatDuration::fromBeats (1), 90, 0, nullptr);   // same start
    seq.addNote (60, BeatPosition::fromBeats (20), BeatDuration::fromBeats (1), 90, 0, nullptr);  // past the end: kept

    auto notes = seq.getNotes();
    ASSERT_EQ (seq.getNumNotes(), 4);
    // The clamped note was added second but starts at beat 0, so it comes first.
    EXPECT_EQ (notes[0].getNoteNumber(), 127);
    EXPECT_EQ (notes[0].getVelocity(), 0);
    EXPECT_EQ (notes[0].getLengthBeats().inBeats(), 0.0);
    EXPECT_EQ (notes[0].getColour(), 3);
    EXPECT_EQ (notes[1].getNoteNumber(), 64);   // ties keep insertion order
    EXPECT_EQ (notes[2].getNoteNumber(), 60);
    EXPECT_EQ (notes[3].getStartBeat().inBeats(), 20.0);

    // A range that ends before it starts is refused with null and adds no clip, which is why the
    // count below is two.
    EXPECT_EQ (t->insertMIDIClip ({ TimePosition::fromSeconds (2), TimePosition::fromSeconds (1) }, nullptr), nullptr);
    EXPECT_NE (dynamic_cast<MidiClip*> (t->insertNewClip (ClipType::midi, { TimePosition(), TimePosition::fromSeconds (1) }, nullptr).get()), nullptr);
    ASSERT_EQ (t->getClips().size(), 2);
    EXPECT_EQ (t->getClips()[0], clip.get());   // insertion order

    // Saved and loaded with the Edit, ids kept.
    auto copy = std::make_unique<Edit> (engine, edit->state.createCopy());
    // The copy holds separate objects, so tracks and clips are matched by ID and not by pointer.
    auto loaded = dynamic_cast<AudioTrack*> (copy->findTrackForID (t->itemID).get());
    ASSERT_NE (loaded, nullptr);
    ASSERT_EQ (loaded->getClips().size(), 2);
    EXPECT_EQ (loaded->getClips()[0]->itemID, clip->itemID);
    EXPECT_EQ (dynamic_cast<MidiClip*> (loaded->getClips()[0].get())->getSequence().getNumNotes(), 4);

    clip->removeFromParent();
    EXPECT_EQ (t->getClips().size(), 1);
    // The test's own pointer keeps the removed clip alive, so it can still be asked for its track.
    EXPECT_EQ (clip->getClipTrack(), nullptr);

    edit->deleteTrack (t.get());
    // The track object outlives its deletion from the edit in the same way, and must then refuse
    // new clips.
    EXPECT_EQ (t->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (1) }, nullptr), nullptr);
}

TEST_F (ClipPlaybackTest, MidiNotesReachTheChainOnExactSamples)
{
    struct Ev { double seconds; bool on; int pitch; };
    struct Case
    {
        // Compared with "stop" further down to add the late note-off, so renaming that case
        // changes the test.
        const char* name;
        double bpm;
        double loopEndSeconds;   // 0: no loop
        double stopAtSeconds;    // 0: plays to the end of the render
        std::vector<Ev> expected;
    };

    // Converts beats to seconds at a fixed tempo: beat 3.5 is 1.75 s at 120 BPM and about 2.33 s
    // at 90 BPM.
    auto at = [] (double bpm, double beats) { return beats * 60.0 / bpm; };

    // Clip 0..4 s; notes at beat 0 (1 beat), beat 3.5 (0.5 beats) and one
    // starting 0.5 s before the clip end, cut by it.
    const std::vector<Case> cases = {
        { "120 BPM", 120, 0, 0, { { 0, true, 60 }, { at (120, 1), false, 60 }, { at (120, 3.5), true, 62 },
                                  { at (120, 4), false, 62 }, { 3.5, true, 64 }, { 4.0, false, 64 } } },
        { "90 BPM", 90, 0, 0, { { 0, true, 60 }, { at (90, 1), false, 60 }, { at (90, 3.5), true, 62 },
                                { at (90, 4), false, 62 }, { 3.5, true, 64 }, { 4.0, false, 64 } } },
        // The loop ends inside the second note: off at the wrap, then the
        // first note again.
        { "loop wrap", 120, 1.9, 2.5, { { 0, true, 60 }, { 0.5, false, 60 }, { 1.75, true, 62 },
                                       { 1.9, false, 62 }, { 1.9, true, 60 }, { 2.4, false, 60 } } },
        // Stopped inside the second note: its note-off comes in the next block.
        { "stop", 120, 0, 1.8, { { 0, true, 60 }, { 0.5, false, 60 }, { 1.75, true, 62 } } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case starts from an empty edit, so no clip, loop or tempo carries over from the one
        // before.
        edit = std::make_unique<Edit> (engine, juce::ValueTree());
        edit->getTempoSequence().getTempo (0)->setBpm (c.bpm);
        auto t = addTrack ("keys");
        t->getOutput().setOutputToDeviceID ("out:1-2");
        auto* recorder = addRecorder (*t);

        auto clip = t->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (4) }, nullptr);
        // The beat that falls at 3.5 s: 7 at 120 BPM and 5.25 at 90 BPM. The note placed there is
        // 8 beats long, so the clip end at 4 s has to cut it.
        const double lastBeat = 3.5 * c.bpm / 60.0;
        clip->getSequence().addNote (60, BeatPosition::fromBeats (0), BeatDuration::fromBeats (1), 100, 0, nullptr);
        clip->getSequence().addNote (62, BeatPosition::fromBeats (3.5), BeatDuration::fromBeats (0.5), 100, 0, nullptr);
        clip->getSequence().addNote (64, BeatPosition::fromBeats (lastBeat), BeatDuration::fromBeats (8), 100, 0, nullptr);

        if (c.loopEndSeconds > 0)
        {
            edit->getTransport().setLoopRange ({ TimePosition(), TimePosition::fromSeconds (c.loopEndSeconds) });
            edit->getTransport().setLooping (true);
        }

        auto& context = startContext();
        const int blockSize = 512;
        const double rate = context.getSampleRate();
        // Without a stop time, 4.5 s leaves room for the last note-off at 4 s.
        const double renderSeconds = c.stopAtSeconds > 0 ? c.stopAtSeconds : 4.5;
        // Rounded up to whole blocks, so a stop falls on a block boundary slightly after the
        // requested time. At 44.1 kHz, 1.8 s becomes 156 blocks, or 79872 samples.
        const int blocks = static_cast<int> (std::ceil (renderSeconds * rate / blockSize));

        OutputCapture out;
        out.render (context, blocks, blockSize);
        std::int64_t stopSample = -1;
        // The loop case also stops here, at about 2.5 s. Its repeated first note ended at 2.4 s
        // and the next note is not due until 3.65 s, so nothing is held and no extra note-off is
        // expected.
        if (c.stopAtSeconds > 0)
        {
            edit->getTransport().stop (false, false);
            // The first sample after the blocks rendered so far, which is where the pending
            // note-off should land.
            stopSample = static_cast<std::int64_t> (blocks) * blockSize;
            // Rendering has to go on after the stop, since the note-off is only sent while blocks
            // are processed.
            out.render (context, 2, blockSize);
        }

        auto expected = c.expected;
        // The negative time is a marker that the comparison below replaces with stopSample.
        if (c.name == std::string ("stop"))
            expected.push_back ({ -1, false, 62 });

        // Has to end the test on a mismatch, because the loop below indexes both lists together.
        ASSERT_EQ (recorder->events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            // Rounded to the nearest sample, so at 44.1 kHz the wrap at 1.9 s is expected at
            // exactly 83790.
            const auto want = expected[i].seconds < 0 ? stopSample : static_cast<std::int64_t> (std::llround (expected[i].seconds * rate));
            EXPECT_EQ (recorder->events[i].sample, want) << "event " << i;
            EXPECT_EQ (recorder->events[i].on, expected[i].on) << "event " << i;
            EXPECT_EQ (recorder->events[i].pitch, expected[i].pitch) << "event " << i;
        }

        int balance = 0;
        for (auto& e : recorder->events)
            balance += e.on ? 1 : -1;
        EXPECT_EQ (balance, 0) << "every note-on is paired with a note-off";
    }
}

TEST_F (ClipPlaybackTest, NoteStartingBeforeTheClipOrAfterAJumpIsNotPlayed)
{
    auto t = addTrack ("keys");
    t->getOutput().setOutputToDeviceID ("out:1-2");
    auto* recorder = addRecorder (*t);
    auto clip = t->insertMIDIClip ({ TimePosition::fromSeconds (1), TimePosition::fromSeconds (3) }, nullptr);
    // Starts one beat before the clip but reaches into it; it must not be started late at the
    // clip's edge.
    clip->getSequence().addNote (50, BeatPosition::fromBeats (-1), BeatDuration::fromBeats (4), 100, 0, nullptr);
    clip->getSequence().addNote (60, BeatPosition::fromBeats (0), BeatDuration::fromBeats (2), 100, 0, nullptr);

    auto& context = startContext();
    // Has to follow startContext, which rewinds to zero.
    edit->getTransport().setPosition (TimePosition::fromSeconds (1.5));   // inside the second note
    OutputCapture out;
    out.render (context, 200);
    // Both notes began before the jump target, so neither a note-on nor a stray note-off should
    // appear.
    EXPECT_TRUE (recorder->events.empty());
}

TEST_F (ClipPlaybackTest, WaveClipRenderedAndMeasured)
{
    // A 1 s 48 kHz 1 kHz sine at 0.5, placed at 1 s, played from 0.25 s in a
    // 44.1 kHz graph: 0.75 s of tone, then silence to the clip end at 2 s.
    const auto file = writeSine (tempA.getFile(), 48000.0, 1.0, 1000.0, 0.5f);
    ASSERT_TRUE (file.existsAsFile());

    AudioFile audioFile (engine, file);
    EXPECT_NEAR (audioFile.getLength(), 1.0, 1e-9);
    EXPECT_EQ (audioFile.getSampleRate(), 48000.0);
    EXPECT_EQ (audioFile.getNumChannels(), 1);
    // An unreadable file reports a length of zero rather than failing.
    EXPECT_EQ (AudioFile (engine, juce::File ("/nonexistent/x.wav")).getLength(), 0.0);

    auto t = addTrack ("wave");
    t->getOutput().setOutputToDeviceID ("out:1-2");
    auto clip = t->insertWaveClip ("sine", file, { { TimePosition::fromSeconds (1), TimePosition::fromSeconds (2) },
                                                    TimeDuration::fromSeconds (0.25) }, false);
    ASSERT_NE (clip, nullptr);
    EXPECT_FALSE (clip->getAutoTempo());
    EXPECT_EQ (clip->getSourceFileReference().getFile(), file);

    auto& context = startContext();
    const double rate = context.getSampleRate();
    // Rewinds the running transport and renders 2.5 s into a fresh capture, so every measurement
    // covers the same stretch of timeline, half a second past the clip end.
    auto measure = [&]
    {
        edit->getTransport().setPosition (TimePosition());
        OutputCapture out;
        out.render (context, static_cast<int> (2.5 * rate / 512));
        return out;
    };

    auto out = measure();
    const auto& b = out.buffer;
    // The clip starts at 1 s and skips 0.25 s of a 1 s file, so the tone ends at 1.75 s; at 44.1
    // kHz that is samples 44100 to 77175.
    const int toneStart = static_cast<int> (rate), toneEnd = static_cast<int> (1.75 * rate);
    EXPECT_EQ (b.getMagnitude (0, 0, toneStart), 0.0f);
    // Leaves out 100 samples at each end of the tone, so only its steady part is measured.
    EXPECT_NEAR (b.getMagnitude (0, toneStart + 100, toneEnd - toneStart - 200), 0.5f, 0.01f);
    EXPECT_NEAR (b.getMagnitude (1, toneStart + 100, toneEnd - toneStart - 200), 0.5f, 0.01f);   // mono on both sides
    // Allows 16 samples of slack after the tone, then demands exact silence.
    EXPECT_EQ (b.getMagnitude (0, toneEnd + 16, b.getNumSamples() - toneEnd - 16), 0.0f);
    // Channel index 2 is the third output, outside the pair the track is routed to.
    EXPECT_TRUE (out.isSilent (2));

    // Frequency from the rising zero crossings over half a second.
    const int from = static_cast<int> (1.1 * rate), to = static_cast<int> (1.6 * rate);
    int crossings = 0;
    // A rise from below zero to zero or above marks one cycle: 1000 Hz over 0.5 s gives 500, give
    // or take one depending on where the window cuts the wave.
    for (int i = from; i < to; ++i)
        if (b.getSample (0, i - 1) < 0.0f && b.getSample (0, i) >= 0.0f)
            ++crossings;
    EXPECT_NEAR (crossings, 500, 1);

    // Overlapping clips sum.
    auto second = t->insertWaveClip ("sine", file, { { TimePosition::fromSeconds (1), TimePosition::fromSeconds (2) },
                                                      TimeDuration::fromSeconds (0.25) }, false);
    EXPECT_EQ (t->getClips().size(), 2);
    pump();
    // Both clips play the same part of the file in phase, so their peaks add up: 0.5 + 0.5 = 1.0.
    EXPECT_NEAR (measure().buffer.getMagnitude (0, toneStart + 100, toneEnd - toneStart - 200), 1.0f, 0.02f);

    // Muted clips are silent, read live.
    clip->setMuted (true);
    // No pump() follows the muting, unlike the insertions, so the change has to reach the running
    // graph without one.
    second->setMuted (true);
    EXPECT_TRUE (clip->isMuted());
    EXPECT_TRUE (measure().isSilent (0));

    // A missing file gives a clip that plays silence.
    clip->removeFromParent();
    second->removeFromParent();
    auto missing = t->insertWaveClip ("gone", juce::File ("/nonexistent/gone.wav"),
                                      { { TimePosition(), TimePosition::fromSeconds (2) }, {} }, false);
    // Inserting must succeed although the file does not exist; only the playback is empty.
    ASSERT_NE (missing, nullptr);
    pump();
    EXPECT_TRUE (measure().isSilent (0));
}

TEST_F (ClipPlaybackTest, WaveClipPlaysAtItsOwnSpeedWhateverTheTempo)
{
    const auto file = writeSine (tempB.getFile(), 44100.0, 1.0, 441.0, 0.5f, 2);
    auto t = addTrack ("wave");
    t->getOutput().setOutputToDeviceID ("out:1-2");
    t->insertWaveClip ("sine", file, { { TimePosition(), TimePosition::fromSeconds (1) }, {} }, false);
    // Changed after the clip was inserted, to show that without auto-tempo the tempo does not
    // alter playback speed.
    edit->getTempoSequence().getTempo (0)->setBpm (60);

    auto& context = startContext();
    OutputCapture out;
    // These blocks have to cover the 40000 samples compared below, which stay inside the file's
    // 44100.
    out.render (context, 80);
    // Same rate, unity gain through volume-and-pan: the very samples of the file.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    juce::AudioBuffer<float> source (2, 40000);
    reader->read (&source, 0, 40000, 0, true, true);
    // The sine repeats every 100 samples, so a step of 1000 would hit the same phase each time;
    // 997 moves through different parts of the wave.
    for (int i = 0; i < 40000; i += 997)
        EXPECT_NEAR (out.buffer.getSample (0, i), source.getSample (0, i), 1e-6f) << i;
}

TEST_F (ClipPlaybackTest, ClipGainAppliesOnTheTimelineAndItsSettingsSurviveSaveAndLoad)
{
    const auto file = writeSine (tempA.getFile(), 44100.0, 1.0, 1000.0, 0.5f);
    auto t = addTrack ("wave");
    t->getOutput().setOutputToDeviceID ("out:1-2");
    auto clip = t->insertWaveClip ("sine", file, { { TimePosition(), TimePosition::fromSeconds (1) }, TimeDuration() }, false);
    ASSERT_NE (clip, nullptr);
    // Checks the defaults first, so the values found after loading must come from the setters
    // below.
    EXPECT_EQ (clip->getGainDB(), 0.0);
    EXPECT_EQ (clip->getLoopInfo(), LoopInfo());

    clip->setGainDB (-6.0);
    clip->setLoopInfo ({ 128.0, 16.0, 62 });
    clip->setLoopRangeBeats ({ BeatPosition(), BeatPosition::fromBeats (8) });

    auto& context = startContext();
    edit->getTransport().setPosition (TimePosition());
    OutputCapture out;
    // Rendering 0.9 s stays within the 1 s clip, and at 44.1 kHz its 77 blocks give 39424 samples,
    // enough for the window measured next.
    out.render (context, static_cast<int> (0.9 * context.getSampleRate() / 512));
    const auto level = juce::Decibels::gainToDecibels (out.buffer.getMagnitude (0, 1000, 20000));
    EXPECT_NEAR (level, -6.02 - 6.0, 0.05);   // a 0.5 sine, then -6 dB

    // A copy of the Edit's state is what a save and a load carry.
    Edit loaded (engine, edit->state.createCopy());
    // The loaded edit must outlive the raw clip pointer taken from it below.
    auto tracks = getAudioTracks (loaded);
    ASSERT_EQ (tracks.size(), 1);
    ASSERT_EQ (tracks[0]->getClips().size(), 1);
    auto* copy = dynamic_cast<WaveAudioClip*> (tracks[0]->getClips()[0].get());
    ASSERT_NE (copy, nullptr);
    EXPECT_EQ (copy->getGainDB(), -6.0);
    EXPECT_EQ (copy->getLoopInfo(), (LoopInfo { 128.0, 16.0, 62 }));
    EXPECT_EQ (copy->getLoopRangeBeats().getLength().inBeats(), 8.0);
}
