// ClipLauncherAdapter on a real engine::Edit with outputs "out:1-2" and
// "out:3-4": "Deck: Deck A" holds two audio tracks and "Deck: Deck B" one,
// each with a wave clip on its timeline. Playback is driven block by block
// through the playback context, as the device would drive it, so loop
// counts come from the launch handles' played ranges.

#include "decks/ClipLauncherAdapter.h"
#include "decks/ClipLauncherPositions.h"
#include "tests/support/LogCapture.h"

#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/ClipSlot.h"
#include "engine/LaunchHandle.h"
#include "engine/MidiClip.h"
#include "engine/OutputDevice.h"
#include "engine/WaveAudioClip.h"

#include <cmath>

namespace
{
// 512 / 44100 is about 0.01161 s, and 120 BPM gives two beats a second, so a block is about
// 0.02322 beats. A 16-beat loop therefore ends inside block 690: 689 blocks reach 15.9986 beats,
// 690 reach 16.0218.
constexpr double blockBeats = 512.0 / 44100.0 * 2.0;   // one 512-sample block at 120 BPM

bool contains (const std::string& text, const std::string& part)
{
    return text.find (part) != std::string::npos;
}

// Sets up the decks, a listening adapter and a playback context for each test. The tests alternate
// between calling the adapter, rendering blocks and reading the log, the events or the launch
// handles. The boundary listener refers to this object and appends to events.
struct ClipLauncherTest : public EditFixture
{
    juce::TemporaryFile toneFile { ".wav" };
    engine::FolderTrack::Ptr deckA, deckB;
    engine::AudioTrack::Ptr a1, a2, b1;
    std::unique_ptr<ClipLauncherAdapter> adapter;
    std::vector<ClipLauncherBoundaryEvent> events;

    ClipLauncherTest()
    {
        // The file has to exist before the tracks are made, since each of them gets a clip that
        // refers to it.
        cliptest::writeSine (toneFile.getFile(), 44100.0, 20.0, 440.0, 0.25f);
        deckA = addFolderAtEnd ("Deck: Deck A");
        a1 = addToneTrack ("A1", *deckA);
        a2 = addToneTrack ("A2", *deckA);
        deckB = addFolderAtEnd ("Deck: Deck B");
        b1 = addToneTrack ("B1", *deckB);

        // Both streams are captured before the adapter is built, so its start-up lines do not
        // reach the console. The takeOut() at the end drops them, and a test begins with an empty
        // log.
        nuvtest::captureLogOutput();
        nuvtest::captureLogErrors();
        adapter = std::make_unique<ClipLauncherAdapter> (*edit, engine);
        // This listener gets the first id, which is why listeners added inside a test are numbered
        // from 2.
        adapter->addBoundaryListener ([this] (const ClipLauncherBoundaryEvent& e) { events.push_back (e); });
        edit->getTransport().ensureContextAllocated (false);
        takeOut();
    }

    ~ClipLauncherTest() override
    {
        // The adapter logs when it is destroyed, so it goes while the capture is still on and
        // while the fixture's Edit and engine still exist. The last two calls then end both
        // captures without starting new ones.
        adapter.reset();
        nuvtest::takeLogOutput();
        nuvtest::takeLogErrors();
    }

    engine::FolderTrack::Ptr addFolderAtEnd (const juce::String& name)
    {
        // Inserting after the last top-level track keeps creation order and track order the same;
        // with no tracks yet there is nothing to insert after. The test with two folders of one
        // name relies on the newer one coming later.
        const auto& top = edit->getTopLevelTracks();
        auto f = edit->insertNewFolderTrack ({ nullptr, top.isEmpty() ? nullptr : top.getLast().get() }, nullptr, false);
        f->setName (name);
        return f;
    }

    engine::AudioTrack::Ptr addToneTrack (const juce::String& name, engine::Track& folder)
    {
        // The output is set explicitly, so a later change of routing can be told apart from a
        // default. The clip starts at zero and covers 20 s of the timeline, from where a launch
        // moves it into a slot.
        auto t = addTrack (name, &folder);
        t->getOutput().setOutputToDeviceID ("out:1-2");
        t->insertWaveClip (name, toneFile.getFile(), { { engine::TimePosition(), engine::TimePosition::fromSeconds (20) }, {} }, false);
        return t;
    }

    // What was logged since the last call, each stream on its own.
    static std::string takeOut()
    {
        // Taking the text is followed at once by a new capture, so calls can follow one another
        // and each sees just the lines since the one before.
        auto text = nuvtest::takeLogOutput();
        nuvtest::captureLogOutput();
        return text;
    }

    static std::string takeErr()
    {
        auto text = nuvtest::takeLogErrors();
        nuvtest::captureLogErrors();
        return text;
    }

    // Needs an allocated context, because the pointer is dereferenced as it is. A test that frees
    // the context must allocate it again before it renders or asks for a sync point.
    engine::EditPlaybackContext& context() { return *edit->getCurrentPlaybackContext(); }

    // Renders n blocks after taking in the latest slot and routing changes.
    OutputCapture render (int numBlocks)
    {
        context().rebuildNow();
        OutputCapture out;
        out.render (context(), numBlocks);
        return out;
    }

    // One block at a time until the handle has played past the given beat,
    // calling update() after each block when asked.
    int renderUntil (engine::LaunchHandle& handle, double beats, bool withUpdates)
    {
        context().rebuildNow();
        // The rendered audio is thrown away; what matters here is that the handle moves on. The
        // result is the number of blocks it took.
        juce::AudioBuffer<float> block (OutputCapture::numChannels, 512);
        int count = 0;
        // A handle standing exactly on the beat gets one more block, so on return it lies past it.
        // One that has not played yet reports -1 and keeps the loop going; the limit of 100000
        // blocks ends it if the handle never gets there.
        while (playedBeats (handle) <= beats && count < 100000)
        {
            context().processBlock (block.getArrayOfWritePointers(), OutputCapture::numChannels, 512);
            // Stands in for the timer: boundary events and the change to a queued scene come from
            // update(), not from rendering. Passing false lets loops go by unnoticed.
            if (withUpdates)
                adapter->update();
            ++count;
        }
        return count;
    }

    static double playedBeats (const engine::LaunchHandle& handle)
    {
        // The end of the range keeps growing over the loops (past 16, then past 32 for a 16-beat
        // loop) instead of wrapping. Without a range the result is -1, which lies below every beat
        // the tests wait for.
        const auto range = handle.getPlayedRange();
        return range ? range->getEnd().inBeats() : -1.0;
    }

    static engine::Clip* slotClip (engine::AudioTrack& t, int index = 0)
    {
        // Null stands for two cases, a slot that does not exist and a slot without a clip, so
        // callers need not create slots before they ask.
        const auto slots = t.getClipSlotList().getClipSlots();
        return index < slots.size() ? slots[index]->getClip() : nullptr;
    }

    static std::shared_ptr<engine::LaunchHandle> handleOf (engine::AudioTrack& t)
    {
        // The shared pointer lets a test hold on to the handle across further launches and stops.
        // A track with nothing in slot 0 gives null.
        auto* clip = slotClip (t);
        return clip != nullptr ? clip->getLaunchHandle() : nullptr;
    }

    engine::WaveOutputDevice* output (int index) { return engine.getDeviceManager().getWaveOutDevice (index); }
    static std::string outputOf (engine::AudioTrack& t) { return t.getOutput().getOutputDeviceID().toStdString(); }

    static nlohmann::json defaultState()
    {
        // What a deck reports before anything was launched on it, and also what an unknown deck id
        // gets. The nullptr entries become JSON null, so a deck without a scene still has both
        // scene keys.
        return { { "playingSceneId", nullptr }, { "queuedSceneId", nullptr }, { "phase", 0.0 }, { "currentBar", 1 },
                 { "currentBeat", 1 }, { "isPlaying", false }, { "loopCount", 0 }, { "bpm", 120.0 }, { "loopBars", 4 } };
    }
};
} // namespace

TEST_F (ClipLauncherTest, LifecycleDefaultStatesAndTempo)
{
    // A second adapter on the same Edit, built and destroyed at once. Comparing its output exactly
    // shows that neither step logs anything beyond these three lines, in this order.
    auto other = std::make_unique<ClipLauncherAdapter> (*edit, engine);
    other.reset();
    EXPECT_EQ (takeOut(), "[ClipLauncherAdapter] Initializing clip launcher adapter\n"
                          "[ClipLauncherAdapter] Initialized with 3 decks\n"
                          "[ClipLauncherAdapter] Destroying clip launcher adapter\n");

    const auto all = adapter->getAllStatesJson();
    ASSERT_EQ (all.size(), 3u);
    for (const char* id : { "loop-a", "loop-b", "transition" })
        EXPECT_EQ (all.at (id), defaultState()) << id;

    // An unknown deck reports the defaults whatever the Edit's tempo.
    adapter->setBPM (90.0);
    // The new tempo shows up in the known deck's state, while the unknown one keeps 120.
    EXPECT_EQ (adapter->getBPM(), 90.0);
    EXPECT_EQ (adapter->getStateJson ("loop-a")["bpm"], 90.0);
    EXPECT_EQ (adapter->getStateJson ("nope"), defaultState());
    adapter->setBPM (1000.0);   // the engine's limit
    // The getter gives back the tempo the Edit ended up with, 300, not the 1000 that was passed.
    EXPECT_EQ (adapter->getBPM(), 300.0);
}

TEST_F (ClipLauncherTest, LaunchFillsSlotZeroAndLoopsSixteenBeats)
{
    // The stopped transport matters: it makes the launch reset to position 0 and play at once
    // instead of waiting for a launch point.
    auto& transport = edit->getTransport();
    ASSERT_FALSE (transport.isPlaying());
    EXPECT_TRUE (adapter->launchScene ("s1", "loop-a"));
    // The lines are looked up one by one, because the launch logs others between them. The order
    // among them is therefore not checked here.
    const auto out = takeOut();
    for (const char* line : { "[ClipLauncherAdapter] launchScene: sceneId=s1, deckId=loop-a\n",
                              "[ClipLauncherAdapter] Current deck state - activeSceneId: '', launchHandles: 0\n",
                              "[ClipLauncherAdapter] Track 'A1' has 0 slots\n",
                              "[ClipLauncherAdapter] Track 'A1' needs preparation (slot 0 missing or empty)\n",
                              "[ClipLauncherAdapter] Added wave clip 'A1' to slot 0 on track A1\n",
                              "[ClipLauncherAdapter] Added wave clip 'A2' to slot 0 on track A2\n",
                              "[ClipLauncherAdapter] Scene s1 prepared for launch on deck loop-a with 2 clips\n",
                              "[ClipLauncherAdapter] Audio clip (no modifications):\n  - Name: A1\n",
                              "  - AutoTempo: OFF\n  - Offset: 0s\n",
                              "[ClipLauncherAdapter] Setting looping to 16 beats\n",
                              "[ClipLauncherAdapter] Playing immediately (transport was reset to 0)\n",
                              "[ClipLauncherAdapter] Launched clip: A2\n" })
        EXPECT_TRUE (contains (out, line)) << line;

    // Both clips moved into slot 0 and play there at once; deck B is untouched.
    EXPECT_TRUE (a1->getClips().isEmpty());
    EXPECT_TRUE (a2->getClips().isEmpty());
    // Deck B's clip is still on its timeline, so a launch prepares the tracks of its own deck and
    // leaves the rest alone.
    EXPECT_EQ (b1->getClips().size(), 1);
    for (auto* t : { a1.get(), a2.get() })
    {
        // The handles already report playing although no block has been rendered since the launch.
        // The loop length of 16 beats is the default 4 bars of 4 beats.
        auto handle = handleOf (*t);
        ASSERT_NE (handle, nullptr);
        EXPECT_EQ (handle->getPlayingStatus(), engine::LaunchHandle::PlayState::playing);
        EXPECT_EQ (handle->getLoopLength(), engine::BeatDuration::fromBeats (16.0));
    }
    EXPECT_TRUE (transport.isPlaying());

    // With nothing playing before, the scene becomes the active one directly and does not pass
    // through the queue.
    EXPECT_EQ (adapter->getStateJson ("loop-a")["playingSceneId"], "s1");
    EXPECT_EQ (adapter->getStateJson ("loop-a")["queuedSceneId"], nullptr);
    EXPECT_EQ (adapter->getStateJson ("loop-a")["isPlaying"], true);

    // 20 blocks are about 0.464 beats, so the phase expected below is 0.464 / 16, about 0.029.
    const auto audio = render (20);
    // Each tone is written with a level of 0.25, so a peak above 0.4 needs both tracks sounding
    // together. Channels count from 0 here: 0 is the first output and 2 the third, where this deck
    // must not be heard.
    EXPECT_GT (audio.buffer.getMagnitude (0, 0, audio.buffer.getNumSamples()), 0.4f);   // both tones on 1-2
    EXPECT_TRUE (audio.isSilent (2));
    auto handle = handleOf (*a1);
    EXPECT_NEAR (playedBeats (*handle), 20 * blockBeats, 1e-6);
    // Kept for the end of the test, where the state after the repeated launch must equal it in
    // every field.
    const auto state = adapter->getStateJson ("loop-a");
    EXPECT_NEAR (state["phase"].get<double>(), 20 * blockBeats / 16.0, 1e-6);

    // The same scene again: nothing restarts.
    EXPECT_TRUE (adapter->launchScene ("s1", "loop-a"));
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] Scene s1 already playing, ignoring\n"));
    // The same handle stands where it stood: a restart would have put it back to the beginning or
    // replaced the clip it belongs to.
    EXPECT_NEAR (playedBeats (*handle), 20 * blockBeats, 1e-6);
    EXPECT_EQ (adapter->getStateJson ("loop-a"), state);
}

TEST_F (ClipLauncherTest, QueuedSceneBecomesActiveOnTheNextUpdate)
{
    ASSERT_TRUE (adapter->launchScene ("s1", "loop-a"));
    render (10);
    adapter->update();

    // A launch succeeds even though the scene only waits: true means accepted, not playing. Until
    // the change the state names both scenes, s1 as playing and s2 as queued.
    EXPECT_TRUE (adapter->launchScene ("s2", "loop-a"));
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] Scene s2 queued (current: s1)\n"));
    auto state = adapter->getStateJson ("loop-a");
    EXPECT_EQ (state["playingSceneId"], "s1");
    EXPECT_EQ (state["queuedSceneId"], "s2");

    // Without a timer step it stays queued, however long it sounds.
    render (300);
    // 310 blocks in all are about 7.2 beats, so a bar line has gone by, and yet the state has not
    // changed. The sound and the reported scene move separately.
    EXPECT_EQ (adapter->getStateJson ("loop-a")["queuedSceneId"], "s2");

    // One step is enough to promote the queued scene, and it clears the queue in the same go.
    adapter->update();
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] Queued scene s2 is now active on deck loop-a\n"));
    state = adapter->getStateJson ("loop-a");
    EXPECT_EQ (state["playingSceneId"], "s2");
    EXPECT_EQ (state["queuedSceneId"], nullptr);
    EXPECT_EQ (state["loopCount"], 0);
    // At about 7.2 beats the 16-beat loop has not ended once, so neither the launch nor the change
    // of scene may produce an event.
    EXPECT_TRUE (events.empty());
}

TEST_F (ClipLauncherTest, FirstBoundaryAfterALaunchCarriesLoopCountOne)
{
    // Both listeners write to one list, which shows who was called and in which order.
    std::vector<int> order;
    const int second = adapter->addBoundaryListener ([&] (const ClipLauncherBoundaryEvent&) { order.push_back (2); });
    const int third = adapter->addBoundaryListener ([&] (const ClipLauncherBoundaryEvent&) { order.push_back (3); });
    EXPECT_EQ (second, 2);
    EXPECT_EQ (third, 3);

    ASSERT_TRUE (adapter->launchScene ("s1", "loop-a"));
    auto handle = handleOf (*a1);
    // Stops at the first block past 15.977 beats, which is block 689 at 15.9986. That is still
    // short of the boundary, so no event may have come although update() ran after every block.
    renderUntil (*handle, 16.0 - blockBeats, true);
    EXPECT_TRUE (events.empty());
    renderUntil (*handle, 16.0, true);   // the block that crosses beat 16

    ASSERT_EQ (events.size(), 1u);
    // One loop is 16 beats of 0.5 s, so the first boundary lies at 8 s and the next at 16 s. The
    // times are those of the boundary itself, not of the block in which it was noticed, hence the
    // exact values.
    const auto& e = events[0];
    EXPECT_EQ (e.deckId, "loop-a");
    EXPECT_EQ (e.loopCount, 1);
    EXPECT_DOUBLE_EQ (e.boundaryTime, 8.0);
    EXPECT_DOUBLE_EQ (e.nextBoundaryTime, 16.0);
    EXPECT_EQ (e.loopBars, 4);
    EXPECT_EQ (e.bpm, 120.0);
    EXPECT_EQ (order, (std::vector<int> { 2, 3 }));
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] Emitting boundary event: deckId=loop-a, loopCount=1\n"));

    // Removing the second listener must leave the others in place, and an id that was never given
    // out is ignored. The next boundary then reaches the fixture's listener and the third one,
    // which adds a single 3 to the list.
    adapter->removeBoundaryListener (second);
    adapter->removeBoundaryListener (42);
    renderUntil (*handle, 32.0, true);
    EXPECT_EQ (events.size(), 2u);
    EXPECT_EQ (events[1].loopCount, 2);
    EXPECT_EQ (order, (std::vector<int> { 2, 3, 3 }));
}

TEST_F (ClipLauncherTest, CountJumpGivesOneEventAndALongerLoopWaitsForTheLastCount)
{
    // Set before the launch, because the launch gives the clips their loop length: 1 bar makes 4
    // beats instead of 16.
    adapter->setLoopBars ("loop-a", 1);   // loops of 4 beats, 2 s
    ASSERT_TRUE (adapter->launchScene ("s1", "loop-a"));
    auto handle = handleOf (*a1);
    EXPECT_EQ (handle->getLoopLength(), engine::BeatDuration::fromBeats (4.0));

    // Three loops pass without an update. The next one finds a count of 3 where it last knew 0 and
    // reports just the latest boundary, 3 x 2 s = 6 s, instead of catching up with three events.
    renderUntil (*handle, 12.0, false);
    adapter->update();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].loopCount, 3);
    EXPECT_DOUBLE_EQ (events[0].boundaryTime, 6.0);
    EXPECT_DOUBLE_EQ (events[0].nextBoundaryTime, 8.0);
    EXPECT_EQ (events[0].loopBars, 1);

    // Two bars: the count falls to 1 and stays quiet until it passes 3.
    adapter->setLoopBars ("loop-a", 2);
    // The count is worked out again from the beats played: a little over 12 beats hold one whole
    // loop of 8. The last count announced is still 3.
    EXPECT_EQ (adapter->getStateJson ("loop-a")["loopCount"], 1);
    // Just past 24 beats the count is 24 / 8 = 3, equal to the last one announced, so nothing is
    // sent.
    renderUntil (*handle, 24.0, true);
    EXPECT_EQ (events.size(), 1u);
    // Past 32 beats the count reaches 4 and events start again. The boundary is 4 loops of 4 s, so
    // 16 s, and the next one follows at 20 s.
    renderUntil (*handle, 32.0, true);
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[1].loopCount, 4);
    EXPECT_DOUBLE_EQ (events[1].boundaryTime, 16.0);
    EXPECT_DOUBLE_EQ (events[1].nextBoundaryTime, 20.0);
}

TEST_F (ClipLauncherTest, LoopBarsBelowOneBecomeOne)
{
    ASSERT_TRUE (adapter->launchScene ("s1", "loop-a"));
    // 30 blocks are about 0.697 beats, well inside one bar, so the phase below is simply 0.697 /
    // 4, about 0.174.
    render (30);
    for (int bars : { 0, -5 })
    {
        // Zero and negative lengths are raised to 1. The phase divides by the loop length, so a
        // length of 0 would make it infinite or undefined; the check for a finite value guards
        // that.
        adapter->setLoopBars ("loop-a", bars);
        const auto state = adapter->getStateJson ("loop-a");
        EXPECT_EQ (state["loopBars"], 1);
        const double phase = state["phase"];
        EXPECT_TRUE (std::isfinite (phase));
        EXPECT_NEAR (phase, 30 * blockBeats / 4.0, 1e-6);
    }
    // An unknown deck is passed over without an error line and without being created: asking for
    // it afterwards still gives the default of 4.
    adapter->setLoopBars ("nope", 8);   // ignored
    EXPECT_EQ (takeErr(), "");
    EXPECT_EQ (adapter->getStateJson ("nope")["loopBars"], 4);
}

TEST_F (ClipLauncherTest, StopSceneStopsTheTransportAndClearsOnlyThatDeck)
{
    // The transport is shared by the decks, so stopping one has an effect on the others, which the
    // next lines pin down.
    auto& transport = edit->getTransport();
    ASSERT_TRUE (adapter->launchScene ("s1", "loop-a"));
    render (10);
    takeOut();

    // Deck B plays nothing, yet stopping it halts the transport and sends it back to 0. Deck A
    // keeps its scene in its own state, so playingSceneId alone does not tell whether sound is
    // running.
    EXPECT_TRUE (adapter->stopScene ("loop-b", true));
    auto out = takeOut();
    // The flag is written as 1 because a stream prints a bool as a number. It is logged but does
    // not delay the stop: the next line expected is an immediate one.
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] stopScene: deckId=loop-b, quantized=1\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Immediate stop at beat: "));
    // Two lines in one string, so here they must also follow each other directly.
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Stopped 0 clips on deck: loop-b\n"
                                "[ClipLauncherAdapter] Stopped transport and reset to position 0\n"));
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_EQ (transport.getPosition().inSeconds(), 0.0);
    EXPECT_EQ (adapter->getStateJson ("loop-a")["playingSceneId"], "s1");
    EXPECT_EQ (adapter->getStateJson ("loop-b")["playingSceneId"], nullptr);

    // Deck A's clips are stopped now, although the transport was halted already. Their loop range
    // is back to 0 to 0, and the handles report stopped without another block being rendered.
    EXPECT_TRUE (adapter->stopScene ("loop-a", false));
    out = takeOut();
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Stopping clip - played range: 0 to "));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Stopped clip: A1\n[ClipLauncherAdapter] Audio clip after stop:\n"
                                "  - Loop range (beats): 0 to 0\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Stopped 2 clips on deck: loop-a\n"));
    const auto state = adapter->getStateJson ("loop-a");
    EXPECT_EQ (state["isPlaying"], false);
    EXPECT_EQ (state["playingSceneId"], nullptr);
    EXPECT_EQ (handleOf (*a1)->getPlayingStatus(), engine::LaunchHandle::PlayState::stopped);

    // An unknown deck makes both calls return false and log the same error, so the text is
    // expected twice.
    EXPECT_FALSE (adapter->stopScene ("nope", true));
    EXPECT_FALSE (adapter->launchScene ("s1", "nope"));
    EXPECT_EQ (takeErr(), "[ClipLauncherAdapter] Unknown deck: nope\n[ClipLauncherAdapter] Unknown deck: nope\n");

    // Without a playback context the stop happens at once, for every deck.
    transport.freePlaybackContext();
    // stopAll runs through stopScene for every deck, including transition, which has no tracks.
    // With no context there is no sync point to stop at, and that must not keep the stop from
    // happening.
    adapter->stopAll (false);
    out = takeOut();
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] stopAll: quantized=0\n[ClipLauncherAdapter] stopScene: deckId=loop-a, quantized=0\n"
                                "[ClipLauncherAdapter] No sync point available, stopping immediately\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] stopScene: deckId=transition, quantized=0\n"));
}

TEST_F (ClipLauncherTest, LaunchStopsTheOtherSlotsAtTheNextLaunchPoint)
{
    edit->getTransport().play (false);
    // The transport must be running here. After a launch from standstill there would be no bar
    // line ahead to queue the other clip's stop for.
    render (30);   // a sync point inside the first bar
    // Two slots, of which the first stays empty: the launch can fill it from the timeline while
    // the second holds the clip that is already playing.
    a1->getClipSlotList().ensureNumberOfSlots (2);
    auto* other = a1->insertWaveClip ("other", toneFile.getFile(), { { engine::TimePosition(), engine::TimePosition::fromSeconds (20) }, {} }, false).get();
    // Puts the clip in the second slot, so it no longer competes with A1 on the timeline when the
    // launch looks for a clip for the first slot.
    a1->getClipSlotList().getClipSlots()[1]->setClip (other);
    auto otherHandle = other->getLaunchHandle();
    // Without a position the clip starts at once; the block after it lets the handle take that in
    // and report playing.
    otherHandle->play (std::nullopt);
    render (1);

    ASSERT_TRUE (adapter->launchScene ("s1", "loop-a"));
    // The launch picked A1 from the timeline for slot 0. The two clips then overlap: the new one
    // plays already, while the old one still plays and has its stop queued for the next launch
    // point.
    EXPECT_EQ (slotClip (*a1)->getName(), "A1");
    EXPECT_EQ (otherHandle->getPlayingStatus(), engine::LaunchHandle::PlayState::playing);
    EXPECT_EQ (otherHandle->getQueuedStatus(), engine::LaunchHandle::PlayState::stopped);
    EXPECT_EQ (handleOf (*a1)->getPlayingStatus(), engine::LaunchHandle::PlayState::playing);

    // 200 blocks are about 4.64 beats, more than a 4-beat bar, so a bar line is crossed wherever
    // in the bar this began.
    render (200);   // past the next bar
    EXPECT_EQ (otherHandle->getPlayingStatus(), engine::LaunchHandle::PlayState::stopped);
}

TEST_F (ClipLauncherTest, OutputChannelPairRoutesTheDeckAndItSoundsOnThreeAndFourOnly)
{
    // Switched off beforehand to show that choosing a channel pair also enables the output it
    // matches.
    output (1)->setEnabled (false);
    // Channel numbers count from 1 here, while the rendered buffer counts from 0: pair 3-4 is
    // checked below as channels 2 and 3.
    adapter->setOutputChannelPair ("loop-a", 3, 4);
    auto out = takeOut();
    for (const char* line : { "[ClipLauncherAdapter] Set output channel pair for loop-a: 3-4\n",
                              "[ClipLauncherAdapter] Deck loop-a output channels: 3-4\n",
                              "[ClipLauncherAdapter] Found matching device: Out 3 + Out 4\n",
                              "[ClipLauncherAdapter] Routed track A1 to Out 3 + Out 4\n",
                              "[ClipLauncherAdapter] Routed track A2 to Out 3 + Out 4\n" })
        EXPECT_TRUE (contains (out, line)) << line;
    EXPECT_TRUE (output (1)->isEnabled());
    // Both tracks of the deck have moved, while deck B's track still has the output the fixture
    // gave it.
    EXPECT_EQ (outputOf (*a1), "out:3-4");
    EXPECT_EQ (outputOf (*a2), "out:3-4");
    EXPECT_EQ (outputOf (*b1), "out:1-2");

    b1->getClips()[0]->removeFromParent();   // deck B stays quiet on 1-2
    ASSERT_TRUE (adapter->launchScene ("s1", "loop-a"));
    const auto audio = render (40);
    EXPECT_TRUE (audio.isSilent (0));
    EXPECT_TRUE (audio.isSilent (1));
    EXPECT_GT (audio.buffer.getMagnitude (2, 0, audio.buffer.getNumSamples()), 0.4f);
    EXPECT_GT (audio.buffer.getMagnitude (3, 0, audio.buffer.getNumSamples()), 0.4f);

    takeOut();
    // Goes through the decks again and repeats the full routing for those with a pair. Decks B and
    // transition were never given one, so they are skipped and their tracks left as they are.
    adapter->reapplyAllOutputRouting();
    out = takeOut();
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Re-applying output routing for all decks\n"
                                "[ClipLauncherAdapter] Re-applying routing for loop-a: channels 3-4\n"
                                "[ClipLauncherAdapter] Set output channel pair for loop-a: 3-4\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Skipping loop-b - no routing configured\n"
                                "[ClipLauncherAdapter] Skipping transition - no routing configured\n"));

    // No output with that pair: the default one.
    adapter->setOutputChannelPair ("loop-b", 7, 8);
    EXPECT_EQ (takeErr(), "[ClipLauncherAdapter] No WaveOutputDevice found for channels 7-8, using default\n");
    // The track was on 1-2 before the call, so this alone would not show that the default was
    // applied. The track is therefore moved to 3-4 next and the call repeated, which has to bring
    // it back.
    EXPECT_EQ (outputOf (*b1), "out:1-2");
    b1->getOutput().setOutputToDeviceID ("out:3-4");
    adapter->setOutputChannelPair ("loop-b", 7, 8);
    EXPECT_EQ (outputOf (*b1), "out:1-2");
    takeErr();

    // No output at all: the tracks keep theirs.
    output (0)->setEnabled (false);
    output (1)->setEnabled (false);
    adapter->setOutputChannelPair ("loop-b", 5, 6);
    // Both fallbacks are reported, first the missing pair and then the missing default, and the
    // track's output stays as it was.
    EXPECT_EQ (takeErr(), "[ClipLauncherAdapter] No WaveOutputDevice found for channels 5-6, using default\n"
                          "[ClipLauncherAdapter] No audio output device available\n");
    EXPECT_EQ (outputOf (*b1), "out:1-2");

    adapter->setOutputChannelPair ("nope", 1, 2);
    EXPECT_EQ (takeErr(), "[ClipLauncherAdapter] setOutputChannelPair: Unknown deck nope\n");

    // A deck without tracks keeps the pair for later.
    takeOut();
    // The pair is accepted although no folder exists for this deck yet; the missing tracks are
    // logged on standard output and not as an error.
    adapter->setOutputChannelPair ("transition", 1, 2);
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] No tracks found for deck transition\n"));
    adapter->getTracksForDeck ("transition");
    EXPECT_FALSE (contains (takeOut(), "output channels"));   // no folder: nothing listed

    // The pairs belong to the adapter and are not read back from the Edit: a new adapter finds
    // none configured, although the tracks still have the outputs chosen above.
    ClipLauncherAdapter fresh (*edit, engine);
    takeOut();
    fresh.reapplyAllOutputRouting();
    EXPECT_EQ (takeOut(), "[ClipLauncherAdapter] Re-applying output routing for all decks\n"
                          "[ClipLauncherAdapter] Skipping loop-a - no routing configured\n"
                          "[ClipLauncherAdapter] Skipping loop-b - no routing configured\n"
                          "[ClipLauncherAdapter] Skipping transition - no routing configured\n");
}

TEST_F (ClipLauncherTest, DeckFoldersByNameOrThroughTheResolver)
{
    // The nested folder goes inside deck A, after A2, so its track comes last among the deck's
    // tracks.
    auto nested = edit->insertNewFolderTrack ({ deckA.get(), a2.get() }, nullptr, false);
    auto deep = addTrack ("deep", nested.get());
    // A second folder with deck B's name, placed at the end of the Edit and holding one track of
    // its own, so the track names tell which folder was chosen.
    auto laterB = addFolderAtEnd ("Deck: Deck B");
    auto b2 = addTrack ("B2", laterB.get());
    takeOut();

    // Turns the tracks into their names, so that an expectation covers the set and the order at
    // once.
    const auto names = [] (const std::vector<engine::AudioTrack*>& tracks)
    {
        std::vector<std::string> n;
        for (auto* t : tracks)
            n.push_back (t->getName().toStdString());
        return n;
    };

    // A track inside a nested folder belongs to the deck as well, after the two that lie in the
    // deck's folder directly.
    EXPECT_EQ (names (adapter->getTracksForDeck ("loop-a")), (std::vector<std::string> { "A1", "A2", "deep" }));
    const auto out = takeOut();
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Looking for folder track: Deck: Deck A\n"
                                "[ClipLauncherAdapter] Available folder tracks:\n"
                                "  - \"Deck: Deck A\"\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Found folder track: Deck: Deck A\n"
                                "[ClipLauncherAdapter]   Track \"A1\" belongs to deck loop-a\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Found 3 tracks for deck: loop-a\n"
                                "[ClipLauncherAdapter] Deck loop-a has NO output channel configured!\n"));

    // Two folders of one name: the later one, unless the deck names its own.
    EXPECT_EQ (names (adapter->getTracksForDeck ("loop-b")), (std::vector<std::string> { "B2" }));
    // The resolver captures this pointer by reference, so changing it later changes the resolver's
    // answer without setting a new one.
    engine::FolderTrack* resolved = deckB.get();
    adapter->setFolderResolver ([&] (const std::string& id) { return id == "loop-b" ? resolved : nullptr; });
    EXPECT_EQ (names (adapter->getTracksForDeck ("loop-b")), (std::vector<std::string> { "B1" }));
    // The resolver gives null for this deck, so it is still found by its folder name.
    EXPECT_EQ (names (adapter->getTracksForDeck ("loop-a")), (std::vector<std::string> { "A1", "A2", "deep" }));
    // From here the resolver has no answer for deck B either, and the search by name takes over
    // again with the later folder.
    resolved = nullptr;
    EXPECT_EQ (names (adapter->getTracksForDeck ("loop-b")), (std::vector<std::string> { "B2" }));

    takeOut();
    EXPECT_TRUE (adapter->getTracksForDeck ("transition").empty());
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] NO FOLDER TRACK FOUND for deck: transition (expected: \"Deck: Transition\")\n"));
    // An id outside the three known decks is looked up as the prefix followed by the id itself, so
    // "extra" finds this folder.
    auto custom = addFolderAtEnd ("Deck: extra");
    addTrack ("E", custom.get());
    EXPECT_EQ (names (adapter->getTracksForDeck ("extra")), (std::vector<std::string> { "E" }));

    // A known deck without tracks makes the launch fail with an error, unlike the lookup above,
    // which just returns an empty list.
    EXPECT_FALSE (adapter->launchScene ("s1", "transition"));
    EXPECT_EQ (takeErr(), "[ClipLauncherAdapter] No tracks for deck: transition\n");
}

TEST_F (ClipLauncherTest, FillingSlots)
{
    // 150 lies beyond the accepted 0 to 99 and is replaced by slot 0. Both tracks of the deck get
    // their clip there, and the list grows to one slot, not to 151.
    EXPECT_EQ (adapter->ensureClipSlotsForDeck ("loop-a", 150), 2);
    EXPECT_EQ (takeErr(), "[ClipLauncherAdapter] REJECTED: sceneIndex 150 is out of reasonable range (0-99). "
                          "This is likely an engine ID, not a slot index. Using slot 0 instead.\n");
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] ensureClipSlotsForDeck complete: added 2 clips to slots\n"));
    EXPECT_EQ (a1->getClipSlotList().size(), 1);
    EXPECT_EQ (slotClip (*a2)->getName(), "A2");

    // Nothing is moved this time, yet the result is again 2: slots that already hold a clip are
    // counted along with newly filled ones.
    EXPECT_EQ (adapter->ensureClipSlotsForDeck ("loop-a", 0), 2);
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] Slot 0 on track A1 already has clip: A1\n"));

    // Nothing left on the timelines for another slot; the lists still grow.
    EXPECT_EQ (adapter->ensureClipSlotsForDeck ("loop-a", 2), 0);
    // Asking for slot 2 makes a list of three, slots 0 to 2. The result of 0 says that none of the
    // new slots got a clip.
    EXPECT_EQ (a1->getClipSlotList().size(), 3);

    // A MIDI clip counts too.
    auto b2 = addTrack ("B2", deckB.get());
    b2->insertMIDIClip ({ engine::TimePosition(), engine::TimePosition::fromSeconds (2) }, nullptr);
    takeOut();
    // B1 brings a wave clip and B2 a MIDI clip, which gives the two clips in the log.
    EXPECT_TRUE (adapter->prepareSceneForLaunch ("s1", "loop-b"));
    auto out = takeOut();
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Added MIDI clip 'MIDI Clip' to slot 0 on track B2\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] Scene s1 prepared for launch on deck loop-b with 2 clips\n"));

    // With no tracks there is nothing to prepare; the call returns false and says why on standard
    // output.
    EXPECT_FALSE (adapter->prepareSceneForLaunch ("s9", "transition"));
    out = takeOut();
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] No tracks found for deck: transition\n"));
    EXPECT_TRUE (contains (out, "[ClipLauncherAdapter] No clips found to prepare for scene s9\n"));
}

TEST_F (ClipLauncherTest, SceneIdToSlotIndexTable)
{
    struct Case { const char* text; int slot; const char* line; };
    // Numbers from 0 to 99 are used as they are. 100 is the first one too large, and -3 ends in
    // slot 0 through the same branch. The whole text must be a number: "12abc" is not read as 12.
    const Case cases[] = {
        { "7", 7, "sceneIdToSlotIndex: using small int 7" },
        { "0", 0, "sceneIdToSlotIndex: using small int 0" },
        { "99", 99, "sceneIdToSlotIndex: using small int 99" },
        { "100", 0, "sceneIdToSlotIndex: int too large (100 >= 100), using slot 0" },
        { "-3", 0, "sceneIdToSlotIndex: int too large (-3 >= 100), using slot 0" },
        { "abc", 0, "sceneIdToSlotIndex: not a number, using slot 0" },
        { "12abc", 0, "sceneIdToSlotIndex: not a number, using slot 0" },
        { "", 0, "sceneIdToSlotIndex: not a number, using slot 0" },
    };
    for (const auto& c : cases)
    {
        // The log is read after each row, so the line expected for one id cannot come from
        // another.
        EXPECT_EQ (adapter->sceneIdToSlotIndex (c.text), c.slot) << c.text;
        const auto out = takeOut();
        EXPECT_TRUE (contains (out, std::string ("[ClipLauncherAdapter] sceneIdToSlotIndex called with: ") + c.text + "\n")) << c.text;
        EXPECT_TRUE (contains (out, std::string ("[ClipLauncherAdapter] ") + c.line + "\n")) << out;
    }
}

TEST_F (ClipLauncherTest, QuantisationNamesBothWays)
{
    using engine::LaunchQType;
    struct Case { const char* name; LaunchQType type; const char* reported; };
    // Several lengths have two names going in but one coming out: "fourBar" and "fourBars" both
    // set four bars, and both are reported as "fourBars". Names outside the set give a bar, and
    // case counts, so "Bar" gets there as an unknown name.
    const Case cases[] = {
        { "none", LaunchQType::none, "none" },
        { "eightBars", LaunchQType::eightBars, "eightBars" },
        { "eightBar", LaunchQType::eightBars, "eightBars" },
        { "fourBars", LaunchQType::fourBars, "fourBars" },
        { "fourBar", LaunchQType::fourBars, "fourBars" },
        { "twoBars", LaunchQType::twoBars, "twoBars" },
        { "twoBar", LaunchQType::twoBars, "twoBars" },
        { "bar", LaunchQType::bar, "bar" },
        { "half", LaunchQType::half, "half" },
        { "quarter", LaunchQType::quarter, "quarter" },
        { "eighth", LaunchQType::eighth, "eighth" },
        { "sixteenth", LaunchQType::sixteenth, "sixteenth" },
        { "2bar", LaunchQType::bar, "bar" },   // the deck clocks' names are another set
        { "4bar", LaunchQType::bar, "bar" },
        { "beat", LaunchQType::bar, "bar" },
        { "Bar", LaunchQType::bar, "bar" },
        { "", LaunchQType::bar, "bar" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (adapter->stringToLaunchQType (c.name), c.type) << c.name;
        // Starting from none shows that an unknown name really sets a bar and does not just leave
        // the old value. Clearing the changed mark after this step leaves the call under test as
        // the one that can set it again.
        adapter->setQuantisation ("none");
        edit->resetChangedStatus();
        adapter->setQuantisation (c.name);
        EXPECT_EQ (edit->getLaunchQuantisation().getType(), c.type) << c.name;
        EXPECT_EQ (adapter->getQuantisation(), c.reported) << c.name;
    }
    // Looks at the last row, which goes from none to a bar: the change must mark the Edit as
    // unsaved.
    EXPECT_TRUE (edit->hasChangedSinceSaved());
    EXPECT_TRUE (contains (takeOut(), "[ClipLauncherAdapter] setQuantisation: sixteenth\n"));

    // Lengths the adapter has no name for. They can be in the Edit without having come through
    // setQuantisation, and they are reported as a bar.
    for (auto type : { LaunchQType::quarterT, LaunchQType::halfD, LaunchQType::thirtySecond, LaunchQType::sixtyFourthT })
    {
        edit->getLaunchQuantisation().setType (type);   // as a loaded project may hold it
        EXPECT_EQ (adapter->getQuantisation(), "bar");
    }
}

TEST_F (ClipLauncherTest, LaunchAndStopPositions)
{
    auto& transport = edit->getTransport();
    transport.freePlaybackContext();
    // Without a context the launch position is beat 0, and the same holds for a context that has
    // not processed a block yet.
    EXPECT_EQ (adapter->getLaunchPosition().v.inBeats(), 0.0);   // no context
    transport.ensureContextAllocated (false);
    EXPECT_EQ (adapter->getLaunchPosition().v.inBeats(), 0.0);   // no sync point yet

    // 30 blocks into the first bar: the next bar line is beat 4.
    adapter->setQuantisation ("bar");
    transport.play (false);
    // The sync point is that of the last block's start, 30 blocks or about 0.697 beats in. The
    // next bar line is then beat 4 and the next quarter beat 1.
    render (31);
    EXPECT_NEAR (adapter->getLaunchPosition().v.inBeats(), 4.0, 1e-9);
    EXPECT_NEAR (adapter->getStopPosition().v.inBeats(), 4.0, 1e-9);
    adapter->setQuantisation ("quarter");
    EXPECT_NEAR (adapter->getLaunchPosition().v.inBeats(), 1.0, 1e-9);

    // Looping over the first two beats: the next bar line lies past the
    // loop end, so the launch waits for the loop start.
    adapter->setQuantisation ("bar");
    transport.setPosition (engine::TimePosition());
    // One second at 120 BPM is two beats, so the loop is shorter than a 4-beat bar and holds no
    // bar line but its own start.
    transport.setLoopRange ({ engine::TimePosition(), engine::TimePosition::fromSeconds (1.0) });
    transport.setLooping (true);
    render (11);
    // Two beats are read from the sync point: the position within the loop, and a count that goes
    // on rising when the transport jumps back. The launch position is given in the second.
    const auto sync = context().getSyncPoint();
    ASSERT_TRUE (sync.has_value());
    // The sum below is valid just while the position lies before the loop end at beat 2.
    ASSERT_LT (sync->beat.inBeats(), 2.0);
    // The wait is the rest of the loop added to the rising count: at beat 0.25 of the loop, for
    // example, the launch lies 1.75 beats ahead.
    EXPECT_NEAR (adapter->getLaunchPosition().v.inBeats(), sync->monotonicBeat.v.inBeats() + (2.0 - sync->beat.inBeats()), 1e-9);

    // A bar lasts 2 s at 120 BPM, so 5.1 s lies in the bar that began at 4 s. A time exactly on a
    // bar line belongs to the bar it starts.
    EXPECT_NEAR (cliplauncher::getStartTimeOfBar (transport, engine::TimePosition::fromSeconds (5.1)).inSeconds(), 4.0, 1e-9);
    EXPECT_NEAR (cliplauncher::getStartTimeOfBar (transport, engine::TimePosition::fromSeconds (4.0)).inSeconds(), 4.0, 1e-9);
    adapter->setBPM (90.0);
    // At 90 BPM a bar lasts 4 x 60 / 90 = 8/3 s, about 2.67 s. 5.1 s is then still inside the
    // second bar, which starts at 8/3 s.
    EXPECT_NEAR (cliplauncher::getStartTimeOfBar (transport, engine::TimePosition::fromSeconds (5.1)).inSeconds(), 8.0 / 3.0, 1e-9);
}

TEST_F (ClipLauncherTest, LaunchOffsetTable)
{
    using engine::LaunchQType;
    // beat is the sync beat, loop the optional start and end in beats, and offset how far the
    // launch lies from the sync beat.
    struct Case { LaunchQType type; double beat; std::optional<std::pair<double, double>> loop; double offset; };
    // Without a loop the offset leads to the next launch point: quarter at 2.2 gives 3 - 2.2 =
    // 0.8. Points before 0 are passed over: none at -0.0025 takes three steps of 0.001 to reach
    // 0.0005. In a loop from 1 to 7, bar at 5 finds no line before the end, so it adds the
    // remaining 2 beats and the 3 from 1 to 4.
    const Case cases[] = {
        { LaunchQType::bar, 1.0, {}, 3.0 },
        { LaunchQType::bar, 4.0, {}, 0.0 },
        { LaunchQType::none, 2.5, {}, 0.0 },
        { LaunchQType::quarter, 2.2, {}, 0.8 },
        { LaunchQType::bar, -4.5, {}, 4.5 },          // -4 lies before the start: stepped over to 0
        { LaunchQType::none, -0.0025, {}, 0.003 },    // 0.001-beat steps up to the first point at or after 0
        { LaunchQType::bar, 2.0, std::pair (0.0, 8.0), 2.0 },
        { LaunchQType::bar, 6.0, std::pair (0.0, 8.0), 2.0 },   // wraps to the loop start, itself a bar line
        { LaunchQType::bar, 5.0, std::pair (1.0, 7.0), 5.0 },   // the rest of the pass, then 1 to 4
        { LaunchQType::bar, 2.0, std::pair (1.0, 3.0), 1.0 },   // no bar line inside: the loop start
        { LaunchQType::bar, 9.0, std::pair (0.0, 8.0), -9.0 },  // outside the loop: from the sync beat to the first point
    };
    auto& q = edit->getLaunchQuantisation();
    for (const auto& c : cases)
    {
        q.setType (c.type);
        // Stays empty for rows without a loop, which is how the function is told that the
        // transport is not looping.
        std::optional<engine::BeatRange> range;
        if (c.loop)
            range = engine::BeatRange (engine::BeatPosition::fromBeats (c.loop->first), engine::BeatPosition::fromBeats (c.loop->second));
        // The tolerance absorbs the rounding of values such as 0.8 and 0.003, which have no exact
        // binary form. The type and the beat are printed on failure to identify the row.
        EXPECT_NEAR (cliplauncher::getLaunchOffset (q, engine::BeatPosition::fromBeats (c.beat), range).inBeats(), c.offset, 1e-9)
            << static_cast<int> (c.type) << " at " << c.beat;
    }
}
