// The clip operations of TrackManager on a real Edit, heard through its
// playback graph.

#include "project/TrackManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/MidiClip.h"
#include "engine/TempoSequence.h"
#include "engine/WaveAudioClip.h"

#include <cmath>

namespace
{
// Records every note message with the output sample it lands on.
class RecordingPlugin : public engine::Plugin
{
public:
    // The sample counts from the first block the plugin processed, not from the start of the block
    // that carried the note.
    struct Event { std::int64_t sample; bool on; int pitch; };

    using Plugin::Plugin;
    juce::String getName() const override { return "Recorder"; }
    juce::String getPluginType() const override { return "recorder"; }

    // Each message arrives with an offset inside the current block, and adding the running clock
    // makes it absolute. With blocks of 512 samples, a note at offset 10 of the third block is
    // stored as 1024 + 10 = 1034.
    void process (engine::PluginRenderContext& rc) noexcept override
    {
        for (const auto metadata : rc.midi)
        {
            const auto m = metadata.getMessage();
            // Stopping at the reserved capacity keeps push_back from reallocating inside this
            // noexcept callback. Further notes are dropped, so a test that needs more than 256
            // events must raise the reserve.
            if (m.isNoteOnOrOff() && events.size() < events.capacity())
                events.push_back ({ clock + metadata.samplePosition, m.isNoteOn(), m.getNoteNumber() });
        }
        // This advances only after the loop, because the events above need the clock to hold the
        // sample at which their block began.
        clock += rc.buffer.getNumSamples();
    }

    // The storage is reserved when the plugin is constructed, so that process() never has to
    // allocate.
    std::vector<Event> events = [] { std::vector<Event> v; v.reserve (256); return v; }();
    std::int64_t clock = 0;
};

struct TrackManagerClipTest : public EditFixture
{
    nuvtest::TemporaryFolder folder { "nuv-clips" };
    // The manager is built on a raw pointer to the fixture's edit, so any test that replaces the
    // edit has to rebuild the manager too.
    std::unique_ptr<TrackManager> tracks = std::make_unique<TrackManager> (edit.get());

    // Drops the manager while the edit is still alive, since the base fixture is torn down only
    // after this destructor.
    ~TrackManagerClipTest() override { tracks.reset(); }

    // Adds the track through the fixture rather than the manager, sets its output explicitly, and
    // returns the item ID in the string form that the manager's methods take.
    std::string newTrack (const juce::String& name = "t")
    {
        auto t = addTrack (name);
        t->getOutput().setOutputToDeviceID ("out:1-2");
        return t->itemID.toString().toStdString();
    }

    // The lookup result is dereferenced unchecked, so pass only IDs of tracks that exist.
    engine::AudioTrack& track (const std::string& id) { return *tracks->findTrackById (id); }

    // Only builds a path inside the temporary folder and creates nothing, which lets a test name a
    // file that is missing.
    std::string file (const std::string& name) const { return (folder.path() / name).string(); }

    // The context must be allocated before it is dereferenced at the end, and the rewind comes
    // before play so that rendering starts at edit time zero.
    engine::EditPlaybackContext& startContext()
    {
        edit->getTransport().ensureContextAllocated (true);
        edit->getTransport().setPosition (engine::TimePosition());
        edit->getTransport().play (false);
        return *edit->getCurrentPlaybackContext();
    }
};

TEST_F (TrackManagerClipTest, MidiClipNotesReadBackAndLog)
{
    const auto id = newTrack();
    nuvtest::captureLogOutput();
    // An empty note list is a success that returns 0, distinct from the -1 of a failure. The clip
    // still reads back as 0 to 4 below, so the 999 passed here does not scale its times.
    EXPECT_EQ (tracks->createMidiClip (id, 0, 4, 999, {}), 0);
    // The two notes differ only in their last field, the channel, and both are kept: duplicates
    // are not merged.
    EXPECT_EQ (tracks->createMidiClip (id, 4, 8, 120, { { 0, 1, 60, 100, 5 }, { 0, 1, 60, 100, 0 } }), 2);
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Created MIDI clip with 0 notes on track " + id
                                             + "\n[TrackManager] Created MIDI clip with 2 notes on track " + id + "\n");

    auto notes = tracks->getMidiClipNotes (id);
    ASSERT_TRUE (notes.has_value());
    ASSERT_EQ (notes->size(), 2u);
    EXPECT_EQ ((*notes)[0].toJson(), nlohmann::json::parse (R"({"startTime":0.0,"endTime":4.0,"notes":[]})"));
    EXPECT_EQ ((*notes)[1].toJson()["notes"].size(), 2u);
    EXPECT_EQ ((*notes)[1].toJson()["notes"][0],
               nlohmann::json::parse (R"({"pitch":60,"startBeat":0.0,"durationBeats":1.0,"velocity":100,"channel":0})"))
        << "the channel is not stored";

    nuvtest::captureLogErrors();
    EXPECT_EQ (tracks->createMidiClip ("4242", 0, 4, 120, {}), -1);
    // The end lies before the start, so no clip is made even though the track exists, and the
    // error differs from the one for an unknown track.
    EXPECT_EQ (tracks->createMidiClip (id, 4, 2, 120, { { 0, 1, 60, 100, 0 } }), -1);
    EXPECT_FALSE (tracks->getMidiClipNotes ("4242").has_value());
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] Track not found for MIDI clip: 4242\n"
                                         "[TrackManager] Failed to create MIDI clip\n"
                                         "[TrackManager] Track not found for getMidiClipNotes: 4242\n");
}

TEST_F (TrackManagerClipTest, NotesReachTheChainOnExactSamples)
{
    for (double bpm : { 120.0, 90.0 })
    {
        SCOPED_TRACE (bpm);
        // The manager goes before the edit it points to is replaced. A fresh edit for each tempo
        // also means a fresh recorder, with its clock at zero and no events left from the previous
        // pass.
        tracks.reset();
        edit = std::make_unique<engine::Edit> (engine, juce::ValueTree());
        tracks = std::make_unique<TrackManager> (edit.get());
        edit->getTempoSequence().getTempo (0)->setBpm (bpm);
        const auto id = newTrack ("keys");
        // The recorder joins the chain before playback starts, so its clock and the transport both
        // begin at zero.
        auto* recorder = cliptest::addTestPlugin<RecordingPlugin> (*edit, track (id), "recorder");

        // Beats count from the clip's start at 1 s.
        ASSERT_EQ (tracks->createMidiClip (id, 1, 4, 0, { { 0, 1, 60, 100, 0 }, { 3.5, 0.5, 62, 90, 0 } }), 2);

        auto& context = startContext();
        const double rate = context.getSampleRate();
        OutputCapture out;
        // Rounding up covers at least 4.5 s. The last event comes latest at 90 bpm, at 1 + 4 * 60
        // / 90 = 3.67 s, so it falls inside the render at both tempos.
        out.render (context, static_cast<int> (std::ceil (4.5 * rate / 512)));

        // Beats follow the tempo set on the edit, not the 0 passed to createMidiClip. At 120 bpm
        // and 44100 Hz, beat 3.5 is 1 + 1.75 = 2.75 s, or sample 121275. Rounding avoids losing a
        // sample when the product lands just under a whole number.
        auto sampleAt = [&] (double beats) { return static_cast<std::int64_t> (std::llround ((1.0 + beats * 60.0 / bpm) * rate)); };
        const std::vector<RecordingPlugin::Event> expected = {
            { sampleAt (0), true, 60 }, { sampleAt (1), false, 60 }, { sampleAt (3.5), true, 62 }, { sampleAt (4), false, 62 }
        };
        // Fatal on purpose, because the loop below indexes the recorded events by the expected
        // count.
        ASSERT_EQ (recorder->events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
        {
            EXPECT_EQ (recorder->events[i].sample, expected[i].sample) << i;
            EXPECT_EQ (recorder->events[i].on, expected[i].on) << i;
            EXPECT_EQ (recorder->events[i].pitch, expected[i].pitch) << i;
        }
    }
}

// The audio clip is added between the two MIDI clips and overlaps the first, so clearing has to
// pick clips by kind, not by position or order.
TEST_F (TrackManagerClipTest, ClearingRemovesOnlyTheOneKind)
{
    const auto id = newTrack();
    const auto wav = cliptest::writeSine (juce::File (file ("a.wav")), 44100, 1.0, 440, 0.5f);
    tracks->createMidiClip (id, 0, 2, 120, {});
    ASSERT_TRUE (tracks->addAudioClip (id, wav.getFullPathName().toStdString(), 0).success);
    tracks->createMidiClip (id, 2, 4, 120, {});

    nuvtest::captureLogOutput();
    EXPECT_EQ (tracks->clearMidiClips (id), 2);
    EXPECT_EQ (track (id).getClips().size(), 1);
    EXPECT_EQ (tracks->clearAudioClips (id), 1);
    // Clearing a track that has none of that kind returns 0 and still logs; -1 is kept for an
    // unknown track.
    EXPECT_EQ (tracks->clearAudioClips (id), 0);
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Cleared 2 MIDI clips from track " + id
                                             + "\n[TrackManager] Cleared 1 audio clips from track " + id
                                             + "\n[TrackManager] Cleared 0 audio clips from track " + id + "\n");

    nuvtest::captureLogErrors();
    EXPECT_EQ (tracks->clearMidiClips ("4242"), -1);
    EXPECT_EQ (tracks->clearAudioClips ("4242"), -1);
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] Track not found: 4242\n[TrackManager] Track not found: 4242\n");
}

TEST_F (TrackManagerClipTest, AddAudioClipPlacesTheFileAndLogs)
{
    const auto id = newTrack();
    const auto wav = cliptest::writeSine (juce::File (file ("loop one.wav")), 44100, 2.5, 440, 0.5f);
    const auto path = wav.getFullPathName().toStdString();

    nuvtest::captureLogOutput();
    const auto result = tracks->addAudioClip (id, path, 1.0);
    ASSERT_TRUE (result.success);
    EXPECT_TRUE (result.error.empty());
    // The cast proves that a wave clip was inserted, and the null check must pass before the clip
    // is used.
    auto* clip = dynamic_cast<engine::WaveAudioClip*> (track (id).getClips()[0].get());
    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (result.clipId, clip->itemID.toString().toStdString());
    EXPECT_EQ (clip->getName(), "loop one");
    EXPECT_DOUBLE_EQ (clip->getPosition().getStart().inSeconds(), 1.0);
    EXPECT_DOUBLE_EQ (clip->getPosition().getEnd().inSeconds(), 3.5);
    // With auto tempo, proxy and time stretching all off, the source is played as it is, which the
    // tempo test further down relies on.
    EXPECT_FALSE (clip->getAutoTempo());
    EXPECT_FALSE (clip->usesProxy());
    EXPECT_EQ (clip->getTimeStretchMode(), engine::TimeStretchMode::disabled);
    // The restart line is expected even though this test never starts the transport.
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Audio file duration: 2.5s\n"
                                         "[TrackManager] Added audio clip: " + result.clipId + " from " + path + "\n"
                                         "[TrackManager]   Clip name: loop one\n"
                                         "[TrackManager]   Clip start: 1s\n"
                                         "[TrackManager]   Clip end: 3.5s\n"
                                         "[TrackManager]   Clip length: 2.5s\n"
                                         "[TrackManager] Restarted playback after adding clip\n");
}

TEST_F (TrackManagerClipTest, FailedAddAudioClipLeavesTheTrackUnchanged)
{
    const auto id = newTrack();
    juce::File text (file ("notes.txt"));
    text.replaceWithText ("not audio");
    // A ValueTree is a shared reference, so only a deep copy can show later changes to the track.
    const auto before = track (id).state.createCopy();

    struct Case { std::string trackId, path, error; };
    // The first case pairs an unknown track with a file that isn't audio and expects the track
    // error, which fixes the order of the checks. The third file exists but yields no duration.
    const std::vector<Case> cases = {
        { "4242", text.getFullPathName().toStdString(), "Track not found: 4242" },
        { id, file ("missing.wav"), "Audio file not found: " + file ("missing.wav") },
        { id, text.getFullPathName().toStdString(), "Could not determine audio file duration: " + text.getFullPathName().toStdString() },
    };
    for (const auto& c : cases)
    {
        nuvtest::captureLogErrors();
        const auto result = tracks->addAudioClip (c.trackId, c.path, 0);
        EXPECT_FALSE (result.success);
        EXPECT_TRUE (result.clipId.empty());
        EXPECT_EQ (result.error, c.error);
        EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] " + c.error + "\n");
    }
    EXPECT_TRUE (track (id).state.isEquivalentTo (before));
    EXPECT_EQ (track (id).getClips().size(), 0);
}

TEST_F (TrackManagerClipTest, AddedAudioClipPlaysAtItsOwnSpeedWhateverTheTempo)
{
    for (double bpm : { 120.0, 60.0 })
    {
        SCOPED_TRACE (bpm);
        // Removes the previous pass's clip, which would otherwise sound on top of the new one.
        tracks->deleteAllTracks();
        edit->getTempoSequence().getTempo (0)->setBpm (bpm);
        const auto id = newTrack();
        const auto wav = cliptest::writeSine (juce::File (file ("s.wav")), 44100, 1.0, 441, 0.5f, 2);
        ASSERT_TRUE (tracks->addAudioClip (id, wav.getFullPathName().toStdString(), 0).success);

        auto& context = startContext();
        OutputCapture out;
        // At 512 samples a block this gives 40960 samples, enough for the last index compared, 997
        // * 40 = 39880, and still short of the clip's end at 44100.
        out.render (context, 80);
        auto source = cliptest::readWav (wav);
        ASSERT_TRUE (source.has_value());
        // The tone repeats every 100 samples, so a step of 997 shifts the phase by 3 samples each
        // time and the 41 probes cover a whole cycle. Output and file are compared index by index,
        // so any stretching at 60 bpm would show.
        for (int i = 0; i < 40000; i += 997)
            EXPECT_NEAR (out.buffer.getSample (0, i), source->audio.getSample (0, i), 1e-6f) << i;
        EXPECT_TRUE (out.isSilent (2));
    }
}

TEST_F (TrackManagerClipTest, DiagnoseTrack)
{
    const auto fresh = tracks->createTrack ("fresh", -1);
    auto routed = tracks->diagnoseTrack (fresh);
    ASSERT_TRUE (routed.has_value());
    EXPECT_EQ (routed->pluginCount, 2);
    EXPECT_TRUE (routed->hasOutput) << "a routed track reports its output";
    EXPECT_EQ (routed->toJson()["audioClips"], nlohmann::json::array());
    // A track without clips reports a range of 0 to 0.
    EXPECT_EQ (routed->clipStartTime, 0.0);
    EXPECT_EQ (routed->clipEndTime, 0.0);

    const auto id = newTrack ("busy");
    const auto wav = cliptest::writeSine (juce::File (file ("w.wav")), 44100, 2.0, 440, 0.5f);
    // The MIDI clip spans 4 to 6 s and the audio clip, added later, 0 to 2 s. The expected range
    // of 0 to 6 is thus the earliest start and latest end over both kinds, gap included.
    tracks->createMidiClip (id, 4, 6, 120, { { 0, 1, 60, 100, 0 }, { 1, 1, 62, 100, 0 } });
    const auto clipId = tracks->addAudioClip (id, wav.getFullPathName().toStdString(), 0).clipId;

    // Capturing starts only now, so the messages from adding the clips stay out of the comparison.
    nuvtest::captureLogOutput();
    auto d = tracks->diagnoseTrack (id);
    ASSERT_TRUE (d.has_value());
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Diagnostics for track " + id + ":\n"
                                         "  - Name: busy\n  - MIDI clips: 1\n  - Audio clips: 1\n  - Total notes: 2\n"
                                         "  - Plugins: 2\n  - Clip range: 0s to 6s\n");
    const auto json = d->toJson();
    EXPECT_EQ (json["clipStartTime"], 0.0);
    EXPECT_EQ (json["clipEndTime"], 6.0);
    EXPECT_EQ (json["pluginNames"].size(), 2u);
    EXPECT_EQ (json["audioClips"][0], (nlohmann::json { { "clipId", clipId }, { "name", "w" }, { "start", 0.0 },
                                                        { "end", 2.0 }, { "length", 2.0 },
                                                        { "sourceFile", wav.getFullPathName().toStdString() },
                                                        { "sourceExists", true }, { "isMuted", false } }));

    // Without wave outputs nothing can be routed.
    engine.getDeviceManager().setChannelNamesForTesting ({});
    // Added after the channel names were emptied, and through addTrack so that no output is set by
    // hand. The diagnosis still succeeds and just reports no output.
    auto bare = addTrack ("bare");
    auto unrouted = tracks->diagnoseTrack (bare->itemID.toString().toStdString());
    ASSERT_TRUE (unrouted.has_value());
    EXPECT_FALSE (unrouted->hasOutput);

    nuvtest::captureLogErrors();
    EXPECT_FALSE (tracks->diagnoseTrack ("4242").has_value());
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] Track not found for diagnostics: 4242\n");
}
} // namespace
