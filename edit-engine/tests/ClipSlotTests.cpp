#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/ClipSlot.h"
#include "engine/LaunchHandle.h"
#include "engine/MidiClip.h"
#include "engine/WaveAudioClip.h"

#include <chrono>
#include <thread>

using namespace engine;

namespace
{
    // Drives a handle like the audio thread does, with a fake block clock.
    struct BlockClock
    {
        explicit BlockClock (LaunchHandle& h) : handle (h) {}

        LaunchHandle& handle;
        double beatsPerBlock = 0.25, mono = 0.0;
        bool transportPlaying = true;
        double defaultLoop = 16.0;
        std::vector<LaunchHandle::Segment> lastSegments;

        void blocks (int k)
        {
            for (int i = 0; i < k; ++i)
            {
                const double m0 = mono, m1 = transportPlaying ? mono + beatsPerBlock : mono;
                LaunchHandle::Segment s[LaunchHandle::maxSegments];
                const int n = handle.advance (m0, m1, transportPlaying, defaultLoop, s);
                lastSegments.assign (s, s + n);
                mono = m1;
            }
        }
    };

    double rangeEnd (const LaunchHandle& h) { return h.getPlayedRange()->getEnd().inBeats(); }
}

TEST (LaunchHandleTest, PlayAdvanceRestartAndStop)
{
    LaunchHandle h;
    BlockClock clock { h };
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::stopped);
    EXPECT_FALSE (h.getPlayedRange().has_value());

    // Never advanced (no playback): a stop at a later beat cannot wait.
    h.play (std::nullopt);
    h.stop (MonotonicBeat { BeatPosition::fromBeats (100) });
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::stopped);

    h.play (std::nullopt);
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::playing);
    EXPECT_FALSE (h.getPlayedRange().has_value());   // until the next block
    clock.blocks (1);
    EXPECT_EQ (rangeEnd (h), 0.25);
    clock.blocks (7);
    EXPECT_EQ (rangeEnd (h), 2.0);                   // beats played

    // A restart mid-run: no range, then [0, b) after one block.
    h.play (std::nullopt);
    EXPECT_FALSE (h.getPlayedRange().has_value());
    clock.blocks (1);
    EXPECT_EQ (h.getPlayedRange()->getStart().inBeats(), 0.0);
    EXPECT_EQ (rangeEnd (h), 0.25);

    // A stopped transport freezes the range; the handle stays playing.
    clock.transportPlaying = false;
    clock.blocks (4);
    EXPECT_EQ (rangeEnd (h), 0.25);
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::playing);
    clock.transportPlaying = true;

    // stop(now) is synchronous.
    h.stop (MonotonicBeat { BeatPosition::fromBeats (clock.mono - clock.beatsPerBlock) });
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::stopped);
    EXPECT_FALSE (h.getQueuedStatus().has_value());

    // stop(future) stops inside the block where the beat is reached.
    h.play (std::nullopt);
    clock.blocks (1);
    const double stopBeat = clock.mono + 1.1;   // inside the 5th block from here
    h.stop (MonotonicBeat { BeatPosition::fromBeats (stopBeat) });
    EXPECT_EQ (h.getQueuedStatus(), LaunchHandle::PlayState::stopped);
    clock.blocks (4);
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::playing);
    clock.blocks (1);
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::stopped);
    EXPECT_FALSE (h.getQueuedStatus().has_value());
    EXPECT_NEAR (rangeEnd (h), 0.25 + 1.1, 1e-12);   // played up to the stop beat
    ASSERT_EQ (clock.lastSegments.size(), 1u);
    EXPECT_NEAR (clock.lastSegments[0].length, 0.1, 1e-12);

    // The loop length wraps the segments, the range does not wrap.
    h.setLooping (BeatDuration::fromBeats (1.0));
    h.play (std::nullopt);
    clock.beatsPerBlock = 0.75;
    clock.blocks (2);
    EXPECT_EQ (rangeEnd (h), 1.5);
    ASSERT_EQ (clock.lastSegments.size(), 2u);
    EXPECT_EQ (clock.lastSegments[0].start, 0.75);
    EXPECT_EQ (clock.lastSegments[0].length, 0.25);
    EXPECT_EQ (clock.lastSegments[1].start, 0.0);
    EXPECT_EQ (clock.lastSegments[1].length, 0.5);
    EXPECT_EQ (clock.lastSegments[1].blockOffsetBeats, 0.25);
}

TEST (LaunchHandleTest, RestartDuringABlockLeavesNoStaleRange)
{
    // Restarts on this thread against an audio thread advancing the handle:
    // right after every restart the range is none or starts a new run, never
    // the old run's count.
    LaunchHandle h;
    h.play (std::nullopt);
    std::atomic<bool> running { true };
    std::thread audio ([&]
    {
        double mono = 0.0;
        LaunchHandle::Segment s[LaunchHandle::maxSegments];
        while (running)
        {
            h.advance (mono, mono + 0.01, true, 4.0, s);
            mono += 0.01;
        }
    });

    int stale = 0;
    for (int i = 0; i < 2000; ++i)
    {
        while (h.getPlayedRange().has_value() && rangeEnd (h) < 0.5)
            std::this_thread::yield();
        const auto before = std::chrono::steady_clock::now();
        h.play (std::nullopt);
        const auto r = h.getPlayedRange();
        // A test thread held off the processor between the two calls lets
        // the new run itself get that far; only an unbroken look counts.
        if (std::chrono::steady_clock::now() - before > std::chrono::microseconds (200))
            continue;
        if (r && r->getEnd().inBeats() >= 0.5)
            ++stale;
    }
    running = false;
    audio.join();
    EXPECT_EQ (stale, 0);
    EXPECT_EQ (h.getPlayingStatus(), LaunchHandle::PlayState::playing);
}

using ClipSlotTest = EditFixture;

TEST_F (ClipSlotTest, SlotsMoveClipsAndKeepHandles)
{
    auto t = addTrack ("deck track");
    auto& slots = t->getClipSlotList();
    EXPECT_EQ (slots.size(), 0);   // new tracks have none

    slots.ensureNumberOfSlots (2);
    slots.ensureNumberOfSlots (1);   // never shrinks
    ASSERT_EQ (slots.size(), 2);

    auto clip = t->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (2) }, nullptr);
    clip->getSequence().addNote (60, {}, BeatDuration::fromBeats (1), 100, 0, nullptr);
    const auto id = clip->itemID;
    auto handle = clip->getLaunchHandle();
    EXPECT_EQ (clip->getLaunchHandle(), handle);

    slots.getClipSlots()[0]->setClip (clip.get());
    EXPECT_TRUE (t->getClips().isEmpty());
    EXPECT_EQ (slots.getClipSlots()[0]->getClip(), clip.get());
    EXPECT_EQ (clip->itemID, id);
    EXPECT_EQ (clip->getLaunchHandle(), handle);
    EXPECT_EQ (clip->getClipSlot(), slots.getClipSlots()[0]);

    // Slot to slot keeps a playing handle playing.
    handle->play (std::nullopt);
    slots.getClipSlots()[1]->setClip (clip.get());
    EXPECT_EQ (slots.getClipSlots()[0]->getClip(), nullptr);
    EXPECT_EQ (handle->getPlayingStatus(), LaunchHandle::PlayState::playing);

    // A new occupant deletes the previous one, whose handle stops.
    auto other = t->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (1) }, nullptr);
    slots.getClipSlots()[1]->setClip (other.get());
    EXPECT_EQ (slots.getClipSlots()[1]->getClip(), other.get());
    EXPECT_FALSE (clip->isLive());
    EXPECT_EQ (handle->getPlayingStatus(), LaunchHandle::PlayState::stopped);

    // Trimming deletes the clips of removed slots.
    slots.setNumberOfSlots (12);
    auto third = t->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (1) }, nullptr);
    slots.getClipSlots()[11]->setClip (third.get());
    auto thirdHandle = third->getLaunchHandle();
    thirdHandle->play (std::nullopt);
    slots.setNumberOfSlots (10);
    EXPECT_EQ (slots.size(), 10);
    EXPECT_FALSE (third->isLive());
    EXPECT_EQ (thirdHandle->getPlayingStatus(), LaunchHandle::PlayState::stopped);

    // Saved and loaded with the track.
    Edit loaded (engine, edit->state.createCopy());
    auto* lt = dynamic_cast<AudioTrack*> (loaded.findTrackForID (t->itemID).get());
    ASSERT_NE (lt, nullptr);
    ASSERT_EQ (lt->getClipSlotList().size(), 10);
    auto* loadedClip = lt->getClipSlotList().getClipSlots()[1]->getClip();
    ASSERT_NE (loadedClip, nullptr);
    EXPECT_EQ (loadedClip->itemID, other->itemID);
    EXPECT_EQ (dynamic_cast<MidiClip*> (loadedClip)->getSequence().getNumNotes(), 0);
    EXPECT_TRUE (lt->getClips().isEmpty());

    // Deleting the track stops the handles of its slot clips.
    auto otherHandle = other->getLaunchHandle();
    otherHandle->play (std::nullopt);
    edit->deleteTrack (t.get());
    EXPECT_EQ (otherHandle->getPlayingStatus(), LaunchHandle::PlayState::stopped);

    EXPECT_EQ (edit->getSceneList().getNumScenes(), 0);
}
