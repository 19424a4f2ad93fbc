/*
 * Checks the timing a playback context publishes with each block and the sound of clips launched
 * from slots. Most tests render by hand: they make sure a context exists, fetch it, start the
 * transport and then capture a number of 512-sample blocks. Changes to the transport or to a
 * launch handle are made between renders and judged by the next capture. Only the waiting test
 * runs a thread of its own, because there the caller blocks until a block is processed elsewhere.
 */
#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/ClipSlot.h"
#include "engine/LaunchHandle.h"
#include "engine/WaveAudioClip.h"

#include <atomic>
#include <thread>

using namespace engine;

struct SyncPointTest : public EditFixture
{
    // The context is allocated before it is dereferenced. Passing false serves for ordinary use; a
    // test that forces a new context with true has to call this again, since its old pointer no
    // longer counts.
    EditPlaybackContext& context()
    {
        edit->getTransport().ensureContextAllocated (false);
        return *edit->getCurrentPlaybackContext();
    }

    // Renders n blocks and drops the audio, for tests that only need the context to move on.
    static void blocks (EditPlaybackContext& c, int n)
    {
        OutputCapture out;
        out.render (c, n);
    }
};

TEST_F (SyncPointTest, PublishedEveryBlockAndMonotonic)
{
    auto& transport = edit->getTransport();
    auto* c = &context();
    EXPECT_FALSE (c->getSyncPoint().has_value());   // before the first block

    blocks (*c, 1);   // stopped: published, nothing advances
    auto p = c->getSyncPoint();
    ASSERT_TRUE (p.has_value());
    EXPECT_EQ (p->sequence, 1u);
    EXPECT_EQ (p->monotonicBeat.v.inBeats(), 0.0);

    // 120 BPM: a 512-sample block is 512 / 44100 * 2 beats.
    const double blockBeats = 512.0 / 44100.0 * 2.0;
    // The loop is 0.1 s, or 0.2 beats and 4410 samples. The 20 blocks below cover 10240 samples,
    // so the playhead wraps twice.
    transport.setLoopRange ({ TimePosition(), TimePosition::fromSeconds (0.1) });
    transport.setLooping (true);
    transport.play (false);

    // Kept outside the lambda, so each later call also checks that the count went on from where
    // the previous one ended, across jumps, stops and a new context.
    double last = 0.0;
    auto checkAdvances = [&] (int n)
    {
        for (int i = 0; i < n; ++i)
        {
            blocks (*c, 1);
            // The transport reports the count at the end of the block just rendered, so it grows
            // by about 0.02322 beats each time.
            const double now = transport.getMonotonicBeat().v.inBeats();
            EXPECT_NEAR (now - last, blockBeats, 1e-9);
            last = now;
        }
    };

    checkAdvances (20);   // several loop wraps
    EXPECT_LT (c->getSyncPoint()->beat.inBeats(), 0.2 + 1e-9);   // the playhead wraps, the count does not
    // The sync point describes the start of the latest block, one block behind the transport: 19
    // blocks against 20 here.
    EXPECT_NEAR (c->getSyncPoint()->monotonicBeat.v.inBeats(), last - blockBeats, 1e-9);

    transport.setLooping (false);
    transport.setPosition (TimePosition::fromSeconds (30));
    checkAdvances (3);
    // After three blocks from 30 s, the sync point holds the start of the third, which is two
    // blocks on, about 30.0232 s.
    EXPECT_NEAR (c->getSyncPoint()->time.inSeconds(), 30.0 + 2 * 512 / 44100.0, 1e-9);

    transport.stop (false, false);
    blocks (*c, 3);
    // Compared exactly: stopped blocks must add nothing at all, not even a rounding error.
    EXPECT_EQ (transport.getMonotonicBeat().v.inBeats(), last);

    // A new context keeps the count.
    transport.ensureContextAllocated (true);
    // The new context has published nothing yet, but the count read through the transport still
    // continues from last.
    c = &context();
    EXPECT_FALSE (c->getSyncPoint().has_value());
    transport.play (false);
    checkAdvances (2);
}

TEST_F (SyncPointTest, BlockUntilSyncPointChange)
{
    auto& transport = edit->getTransport();
    auto& c = context();
    transport.play (false);

    // Without a device nothing processes: the wait ends at its bound.
    transport.setPosition (TimePosition::fromSeconds (4));
    EXPECT_FALSE (c.blockUntilSyncPointChange());

    // With an audio thread running, it returns once the reposition shows.
    std::atomic<bool> running { true };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (4, 512);
        while (running)
        {
            c.processBlock (block.getArrayOfWritePointers(), 4, 512);
            // A block holds about 11.6 ms of audio but is followed by a sleep of only 1 ms, so the
            // playhead can run much faster than real time.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    // The jumps go forward, back and forward again, so a stale position fails one of the two
    // bounds: one left near 8 s is too late for 2 s, and one left near 2 s is too early for 16 s.
    for (double seconds : { 8.0, 2.0, 16.0 })
    {
        transport.setPosition (TimePosition::fromSeconds (seconds));
        EXPECT_TRUE (c.blockUntilSyncPointChange());
        auto p = c.getSyncPoint();
        EXPECT_GE (p->time.inSeconds(), seconds);
        // The thread keeps playing between the return and the read. One second leaves room for
        // about 86 blocks.
        EXPECT_LT (p->time.inSeconds(), seconds + 1.0);
    }

    running = false;
    // The thread uses the context by reference, so it has to end before the fixture is torn down.
    audio.join();
}

struct SlotAudioTest : public EditFixture
{
    // Members rather than locals, because juce::TemporaryFile deletes its file when destroyed and
    // the clips need theirs for the whole test.
    juce::TemporaryFile clicks { ".wav" }, tone { ".wav" };

    // Clicks of one sample every 0.25 s over 2 s.
    juce::File clickFile()
    {
        // 88200 samples at 44100 Hz make 2 s. Every 11025th one is a click, so there are eight, at
        // 0, 11025 and so on up to 77175.
        return cliptest::writeWav (clicks.getFile(), 44100.0, 88200, 1,
                                   [] (int i) { return i % 11025 == 0 ? 0.5f : 0.0f; });
    }

    AudioTrack::Ptr deckTrack (const juce::String& folderName, const juce::String& output, const juce::File& file)
    {
        auto folder = addFolder (folderName, false);
        auto t = addTrack ("t", folder.get());
        t->getOutput().setOutputToDeviceID (output);
        // The clip starts out on the timeline and is then given to the slot, which takes it off
        // the track's own clip list. The slot has to exist before it can be indexed.
        auto clip = t->insertWaveClip ("clicks", file, { { TimePosition(), TimePosition::fromSeconds (2) }, {} }, false);
        t->getClipSlotList().ensureNumberOfSlots (1);
        t->getClipSlotList().getClipSlots()[0]->setClip (clip.get());
        return t;
    }

    // Sample indexes louder than 0.25, half the height of a click. A sounding tone of amplitude
    // 0.5 would add thousands of entries, so the number of hits also reveals unwanted audio.
    static std::vector<int> clickPositions (const juce::AudioBuffer<float>& b, int channel)
    {
        std::vector<int> at;
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (std::abs (b.getSample (channel, i)) > 0.25f)
                at.push_back (i);
        return at;
    }
};

TEST_F (SlotAudioTest, SlotClipsSoundThroughTheirHandlesOnTheirDecksPair)
{
    const auto file = clickFile();
    auto a = deckTrack ("Deck: Deck A", "out:1-2", file);
    auto b = deckTrack ("Deck: Deck B", "out:3-4", file);
    auto* clipA = a->getClipSlotList().getClipSlots()[0]->getClip();
    auto* clipB = b->getClipSlotList().getClipSlots()[0]->getClip();
    EXPECT_TRUE (a->getClips().isEmpty());

    auto& transport = edit->getTransport();
    transport.ensureContextAllocated (false);
    auto& c = *edit->getCurrentPlaybackContext();
    transport.play (false);

    // Nothing launched: silent (the clips left the timeline).
    OutputCapture out;
    out.render (c, 20);
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_TRUE (out.isSilent (ch));

    clipA->getLaunchHandle()->play (std::nullopt);
    // 40 blocks are 20480 samples, about 0.46 s, which is enough for a click. Each render replaces
    // the previous capture, so the checks see only these blocks.
    out.render (c, 40);
    EXPECT_FALSE (out.isSilent (0));
    EXPECT_FALSE (out.isSilent (1));
    EXPECT_TRUE (out.isSilent (2));
    EXPECT_TRUE (out.isSilent (3));

    clipB->getLaunchHandle()->play (std::nullopt);
    out.render (c, 40);
    EXPECT_FALSE (out.isSilent (2));

    // A folder mute silences its slot clips.
    b->getParentTrack()->setMute (true);
    out.render (c, 40);
    EXPECT_FALSE (out.isSilent (0));
    EXPECT_TRUE (out.isSilent (2));
    b->getParentTrack()->setMute (false);

    // A loop of one beat at 120 BPM repeats the first two clicks every 0.5 s,
    // whatever the transport loop does.
    clipB->getLaunchHandle()->stop (std::nullopt);
    // 0.3 s is no multiple of the click spacing. If the slot followed this loop, clicks at 0.25 s
    // and 0.3 s would lie 2205 samples apart and fail the check below.
    transport.setLoopRange ({ TimePosition(), TimePosition::fromSeconds (0.3) });
    transport.setLooping (true);
    clipA->getLaunchHandle()->setLooping (BeatDuration::fromBeats (1));
    clipA->getLaunchHandle()->play (std::nullopt);
    out.render (c, 200);   // about 2.3 s

    const auto at = clickPositions (out.buffer, 0);
    // Stops the test if there are too few clicks, because the spacing loop would pass on an empty
    // list. 102400 samples have room for ten.
    ASSERT_GE (at.size(), 8u);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_EQ (at[i] - at[i - 1], 11025) << i;   // 0.25 s apart: 0, 0.25, then again at 0.5 ...
    EXPECT_TRUE (out.isSilent (2));
}

TEST_F (SlotAudioTest, TimelineIsSilentWhileAHandlePlays)
{
    const auto file = clickFile();
    auto a = deckTrack ("Deck: Deck A", "out:1-2", file);
    const auto toneFile = cliptest::writeSine (tone.getFile(), 44100.0, 4.0, 440.0, 0.5f);
    // This clip stays on the timeline of the same track, beside the slot clip, so the two compete
    // for one output.
    a->insertWaveClip ("tone", toneFile, { { TimePosition(), TimePosition::fromSeconds (4) }, {} }, false);
    auto handle = a->getClipSlotList().getClipSlots()[0]->getClip()->getLaunchHandle();

    auto& transport = edit->getTransport();
    transport.ensureContextAllocated (false);
    auto& c = *edit->getCurrentPlaybackContext();
    transport.play (false);

    OutputCapture out;
    out.render (c, 10);
    EXPECT_NEAR (out.buffer.getMagnitude (0, 0, out.buffer.getNumSamples()), 0.5f, 0.01f);   // the timeline tone

    handle->play (std::nullopt);
    out.render (c, 40);
    const auto at = clickPositions (out.buffer, 0);
    EXPECT_EQ (at.size(), 2u);   // clicks at 0 and 0.25 s
    float between = 0.0f;
    // The range leaves out the clicks at 0 and 11025, so whatever is found in it would come from
    // the tone.
    for (int i = 10; i < 11000; ++i)
        between = std::max (between, std::abs (out.buffer.getSample (0, i)));
    EXPECT_EQ (between, 0.0f);   // no tone

    // Slots disabled (as in a render): the timeline plays again.
    a->setClipSlotsEnabled (false);
    out.render (c, 10);
    EXPECT_NEAR (out.buffer.getMagnitude (0, 0, out.buffer.getNumSamples()), 0.5f, 0.01f);
}
