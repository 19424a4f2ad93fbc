/*
 * Feeds absurd times, such as infinities, NaN, reversed loops and positions far past the end, to
 * the time conversions, the transport and wave clips. Values must be held between zero and the end
 * of the timeline, and blocks must write only inside the buffers they are given. Most playback
 * tests set up a track, make sure a context exists, set the transport and render with guard zones
 * around each channel. The last test renders on a second thread while the graph is rebuilt on the
 * test's own thread.
 */
#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/WaveAudioClip.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

using namespace engine;

namespace
{
// The second row of the table below pins this at 1e9 seconds: at 192000 Hz that makes
// 192,000,000,000,000 samples.
constexpr double maxSeconds = maxTimelineSeconds;
// A finite double, but far beyond the 64-bit range of about 9.22e18, where a plain cast to an
// integer would be undefined.
constexpr double huge = 1.0e300;
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

TEST (TimelineConversions, SecondsToSamplesSaturatesAndNeverMisbehaves)
{
    // 3.0e14 s at 44100 Hz would be about 1.3e19 samples, more than an int64 holds, so the result
    // stops at the maximum. NaN becomes 0 rather than either limit.
    const struct { double seconds, rate; std::int64_t samples; } cases[] = {
        { 1.0, 44100.0, 44100 },
        { maxSeconds, 192000.0, 192'000'000'000'000 },   // the timeline end is exact
        { 3.0e14, 44100.0, int64Max },
        { 1.0e15, 48000.0, int64Max },
        { huge, 44100.0, int64Max },
        { -huge, 44100.0, int64Min },
        { std::numeric_limits<double>::infinity(), 44100.0, int64Max },
        { std::nan (""), 44100.0, 0 },
        { 1.0e-300, 44100.0, 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (secondsToSamples (c.seconds, c.rate), c.samples) << c.seconds << " s at " << c.rate;

    EXPECT_EQ (samplesToSeconds (44100, 44100.0), 1.0);
    // A rate of zero gives 0 instead of a division by zero.
    EXPECT_EQ (samplesToSeconds (44100, 0.0), 0.0);
}

//==============================================================================
struct TimelineLimitsTest : public EditFixture
{
    TransportControl& transport() { return edit->getTransport(); }

    // One block into buffers with guard zones on both sides; fails when
    // anything was written outside the block.
    static void renderGuarded (EditPlaybackContext& context, int blockSize)
    {
        constexpr int guard = 64;
        // Far above any audio level and also above the limit of 100 checked below, so a sample the
        // block failed to write is caught as well.
        constexpr float sentinel = 12345.0f;
        // For a block of 512 each channel has 640 floats: 0 to 63 in front, 64 to 575 for the
        // block and 576 to 639 behind.
        std::vector<std::vector<float>> channels (OutputCapture::numChannels,
                                                  std::vector<float> ((size_t) (blockSize + 2 * guard), sentinel));
        std::vector<float*> outputs;
        for (auto& ch : channels)
            outputs.push_back (ch.data() + guard);

        // A failed assertion below leaves only this helper, so the calling test still goes on to
        // its next block size.
        context.processBlock (outputs.data(), (int) outputs.size(), blockSize);

        for (auto& ch : channels)
        {
            for (int i = 0; i < guard; ++i)
            {
                ASSERT_EQ (ch[(size_t) i], sentinel) << "written before the buffer, block " << blockSize;
                ASSERT_EQ (ch[(size_t) (guard + blockSize + i)], sentinel) << "written after the buffer, block " << blockSize;
            }
            // Written as "less than 100 is true" because a comparison with NaN is false, so NaN
            // fails here along with wild values.
            for (int i = 0; i < blockSize; ++i)
                ASSERT_TRUE (std::abs (ch[(size_t) (guard + i)]) < 100.0f) << "block " << blockSize;
        }
    }

    EditPlaybackContext& playingContext()
    {
        // Sets up one tone track on the first output pair and a context. The transport isn't
        // started here; each test calls play() after setting its loop and position.
        auto t = addTrack ("tone");
        addTone (*t);
        t->getOutput().setOutputToDeviceID ("out:1-2");
        transport().ensureContextAllocated (false);
        return *edit->getCurrentPlaybackContext();
    }
};

TEST_F (TimelineLimitsTest, PositionAndLoopBoundsAreHeldInTheTimelineAndReadBackAsHeld)
{
    const struct { double requested, held; } positions[] = {
        { 12.5, 12.5 }, { maxSeconds, maxSeconds }, { 1.0e15, maxSeconds }, { 9.22e18, maxSeconds },
        { huge, maxSeconds }, { -3.0, 0.0 }, { -huge, 0.0 }, { std::nan (""), 0.0 },
    };
    for (const auto& p : positions)
    {
        // Read back at once with no block rendered in between, so the transport itself has to hold
        // the value, not the audio side.
        transport().setPosition (TimePosition::fromSeconds (p.requested));
        EXPECT_EQ (transport().getPosition().inSeconds(), p.held) << p.requested;
    }

    // Each end on its own: the range is neither ordered nor made non-empty.
    transport().setLoopRange ({ TimePosition::fromSeconds (-5.0), TimePosition::fromSeconds (huge) });
    EXPECT_EQ (transport().getLoopRange(), TimeRange (TimePosition(), TimePosition::fromSeconds (maxSeconds)));
    transport().setLoopRange ({ TimePosition::fromSeconds (8.0), TimePosition::fromSeconds (2.0) });
    EXPECT_EQ (transport().getLoopRange(), TimeRange (TimePosition::fromSeconds (8.0), TimePosition::fromSeconds (2.0)));

    // A loaded Edit may hold any number.
    auto node = edit->state.getOrCreateChildWithName (IDs::Transport, nullptr);
    // Written straight into the state, past the checks in setLoopRange(), so readState() has to
    // bring the values into range itself.
    node.setProperty (IDs::loopStart, -huge, nullptr);
    node.setProperty (IDs::loopEnd, 1.0e15, nullptr);
    transport().readState();
    EXPECT_EQ (transport().getLoopRange(), TimeRange (TimePosition(), TimePosition::fromSeconds (maxSeconds)));
}

// Every block returns, writes only inside the buffers it was given and
// leaves the position inside the timeline (and inside an active loop).
TEST_F (TimelineLimitsTest, BlocksStayInBoundsWhateverTheLoopRangeAndPosition)
{
    const struct { double loopStart, loopEnd, position; } cases[] = {
        { 347276.0, 954830.0, 3.0e14 },      // a long loop far away, position far beyond it
        { 347276.0, 954830.0, 9.22e18 },
        { 0.0, huge, 1.0e15 },
        { 0.0, 8.0, 1.0e15 },
        { 5.0, 5.0, 1.0 },                   // empty
        { -5.0, -1.0, 0.0 },                 // negative
        { 8.0, 2.0, 3.0 },                   // reversed
        { 1.0, 1.0 + 1.0e-6, 0.5 },          // shorter than a sample
        { 0.0, 1.0e-300, 0.0 },
        { 0.0, 1.0 / 44100.0, 0.0 },         // exactly one sample
        { maxSeconds - 0.001, huge, maxSeconds },
    };

    // One context serves all the cases, so each also starts from whatever the one before it left
    // behind.
    auto& context = playingContext();
    transport().setLooping (true);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "loop " << c.loopStart << " .. " << c.loopEnd << ", position " << c.position);
        transport().setLoopRange ({ TimePosition::fromSeconds (c.loopStart), TimePosition::fromSeconds (c.loopEnd) });
        transport().setPosition (TimePosition::fromSeconds (c.position));
        transport().play (false);

        // Uses the range as held, not as requested: an end of 1e300 reads back as the end of the
        // timeline.
        const auto loop = transport().getLoopRange();
        // A loop counts only if its ends fall on different samples. 1.0 and 1.000001 s are both
        // sample 44100, so that loop is ignored; the one-sample loop spans 0 to 1 and is active.
        const bool loopActive = secondsToSamples (loop.getEnd().inSeconds(), 44100.0)
                                > secondsToSamples (loop.getStart().inSeconds(), 44100.0);

        // Covers the smallest possible block, one that is no power of two and one longer than some
        // of the loops. Playback carries on from one size to the next.
        for (const int blockSize : { 512, 1, 1000, 2048 })
        {
            renderGuarded (context, blockSize);

            const double position = transport().getPosition().inSeconds();
            EXPECT_GE (position, 0.0);
            EXPECT_LE (position, maxSeconds);
            if (loopActive)
            {
                // The loop end is exclusive: a playhead that reaches it must already have wrapped
                // to the start. A position set far beyond the loop has to be inside it after the
                // first block.
                EXPECT_GE (position, loop.getStart().inSeconds());
                EXPECT_LT (position, loop.getEnd().inSeconds());
            }
        }
        transport().stop (false, false);
    }
}

// Wave clips placed, cut and offset anywhere: the graph reads only inside
// their decoded audio and writes only inside the block.
TEST_F (TimelineLimitsTest, WaveClipsAnywhereAreReadInsideTheirAudio)
{
    juce::TemporaryFile wav { ".wav" };
    // 0.1 s of stereo audio, 4410 frames, which is shorter than most of the clips placed below.
    const auto file = cliptest::writeSine (wav.getFile(), 44100.0, 0.1, 1000.0, 0.5f, 2);
    // Without the file there would be no audio to read, and the bounds checks would pass without
    // testing anything.
    ASSERT_TRUE (file.existsAsFile());

    // An offset is where reading starts in the file. These lie far past its end, before its start
    // and, with 0.1 s less one sample, on frame 4409, the last one.
    const struct { double start, end, offset; } clips[] = {
        { 0.0, huge, 0.0 },
        { -huge, huge, huge },
        { 0.0, 1.0, -huge },
        { 0.0, 1.0, -5.0 },
        { 0.0, 1.0, 0.1 - 1.0 / 44100.0 },   // the last source sample
        { maxSeconds - 0.05, huge, 0.0 },
        { 1.0e15, 2.0e15, 0.0 },
    };
    auto t = addTrack ("wave");
    t->getOutput().setOutputToDeviceID ("out:1-2");
    // All the clips share one track, and five of them cover time zero, so a single block there
    // mixes several odd offsets.
    for (const auto& c : clips)
        t->insertWaveClip ("sine", file, { { TimePosition::fromSeconds (c.start), TimePosition::fromSeconds (c.end) },
                                            TimeDuration::fromSeconds (c.offset) }, false);

    transport().ensureContextAllocated (false);
    auto& context = *edit->getCurrentPlaybackContext();
    transport().play (false);

    // Chosen so that blocks cross edges. From 0.99 s the one-second clips end 441 samples into the
    // first block of 512; from 0.06 s before the timeline end, the late clip starts 441 samples
    // in. 1.0e15 is held to the end itself.
    for (const double position : { 0.0, 0.05, 0.99, maxSeconds - 0.06, 1.0e15 })
    {
        SCOPED_TRACE (testing::Message() << "position " << position);
        transport().setPosition (TimePosition::fromSeconds (position));
        for (const int blockSize : { 512, 1, 2048 })
            renderGuarded (context, blockSize);
    }
}

TEST_F (TimelineLimitsTest, PlayingAtTheEndOfTheTimelineStaysThere)
{
    auto& context = playingContext();
    transport().setPosition (TimePosition::fromSeconds (maxSeconds));
    transport().play (false);

    OutputCapture o;
    o.render (context, 4);
    // Compared exactly: four blocks must not move the playhead at all.
    EXPECT_EQ (transport().getPosition().inSeconds(), maxSeconds);
    // Holding the position doesn't mute the output; the tone still sounds.
    EXPECT_FALSE (o.isSilent (0));
}

// The audio thread runs expensive blocks back to back (a one-sample loop cuts
// each block into single samples); rebuilds on the message thread still
// return, and a deferred one lands on a later message-loop turn.
TEST_F (TimelineLimitsTest, ARebuildNeverWaitsUnboundedForABusyAudioThread)
{
    // With the track from playingContext() this makes eight tones, which adds to the cost of every
    // one-sample piece.
    for (int i = 0; i < 7; ++i)
        addTone (*addTrack ("tone " + juce::String (i)));
    auto& context = playingContext();
    // With this loop a block of 4096 samples is cut into 4096 pieces.
    transport().setLoopRange ({ TimePosition(), TimePosition::fromSeconds (1.0 / 44100.0) });
    transport().setLooping (true);
    transport().play (false);

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> block (4, 4096);
        while (running.load())
        {
            context.processBlock (block.getArrayOfWritePointers(), 4, 4096);
            ++blocks;
        }
    });

    // Waits for one finished block, so the rebuilds below really compete with a busy audio thread.
    while (blocks.load() == 0)
        std::this_thread::yield();

    // The result is ignored because either outcome is allowed while the thread is running; what
    // matters is that each call returns.
    for (int i = 0; i < 20; ++i)
        context.rebuildNow();   // swaps, or gives up after a bounded wait

    running = false;
    // Joined before the message loop is pumped, so a deferred rebuild no longer has to compete
    // with rendering.
    audio.join();

    pump();   // any deferred rebuild runs here
    EXPECT_TRUE (context.isPlaybackGraphAllocated());
    // With no audio thread left to wait for, a rebuild has to succeed, so here the result is
    // checked.
    EXPECT_TRUE (context.rebuildNow());
}

} // namespace
