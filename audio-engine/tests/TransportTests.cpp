// Transport on a real engine::Edit (no audio device: the context gets no
// blocks, so positions only move when set).

#include "Transport.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

namespace
{
// The members depend on their order: JUCE is started before the engine, the engine exists before
// its Edit, and the Transport is handed a plain pointer to that Edit. Destruction runs in reverse,
// so the Transport goes before the Edit it points to.
struct TransportTest : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "TransportTests" };
    std::unique_ptr<engine::Edit> edit = engine::Edit::createSingleTrackEdit (engine);
    Transport transport { edit.get() };
};

TEST_F (TransportTest, TempoIsClampedTwiceAndTheLogShowsTheValuePassed)
{
    // The log shows the value after a first limit of 20 to 960, the Edit holds it after a second
    // one of 20 to 300. So 1000 is logged as 960 and stored as 300, while 960 passes the first
    // limit unchanged and is still stored as 300.
    const struct
    {
        double requested;
        const char* logged;
        double stored;
    } cases[] = {
        { 10.0, "20", 20.0 },
        { 20.0, "20", 20.0 },
        { 90.5, "90.5", 90.5 },
        { 300.0, "300", 300.0 },
        { 960.0, "960", 300.0 },
        { 1000.0, "960", 300.0 },
    };

    for (const auto& c : cases)
    {
        // Capturing starts anew for each row, so the exact comparison sees the line of one call
        // and nothing from the row before.
        testing::internal::CaptureStdout();
        EXPECT_TRUE (transport.setBPM (c.requested));
        EXPECT_EQ (testing::internal::GetCapturedStdout(), std::string ("[Transport] Set BPM: ") + c.logged + "\n");
        EXPECT_DOUBLE_EQ (transport.getBPM(), c.stored) << c.requested;
        EXPECT_DOUBLE_EQ (edit->getTempoSequence().getTempo (0)->getBpm(), c.stored);
    }
}

TEST_F (TransportTest, StateReportsPausedOnlyWhenStoppedAwayFromZero)
{
    // The Edit is put in 3/8 while the expected state below still says 4/4: the reported time
    // signature does not follow the Edit's.
    edit->getTempoSequence().setTimeSignature (3, 8);

    // The JSON library keeps object keys sorted, so the dumped text has a fixed order and can be
    // compared whole.
    auto state = transport.getState();
    EXPECT_EQ (state.dump(), R"({"bpm":120.0,"isPaused":false,"isPlaying":false,"isRecording":false,"looping":false,)"
                             R"("position":0.0,"timeSignatureDenominator":4,"timeSignatureNumerator":4})");

    // Playing comes first, then the move to 2.5 s. With no blocks arriving the position stays
    // exactly there, so the value read after stopping is the one set here.
    ASSERT_TRUE (transport.play());
    ASSERT_TRUE (transport.setPosition (2.5));
    state = transport.getState();
    EXPECT_TRUE (state["isPlaying"].get<bool>());
    EXPECT_FALSE (state["isPaused"].get<bool>()) << "playing is not paused";

    ASSERT_TRUE (transport.stop());
    state = transport.getState();
    EXPECT_FALSE (state["isPlaying"].get<bool>());
    EXPECT_TRUE (state["isPaused"].get<bool>());
    EXPECT_DOUBLE_EQ (state["position"].get<double>(), 2.5) << "stop keeps the position";

    // Stopped at zero counts as stopped, not paused; the position alone makes the difference here.
    transport.setPosition (0.0);
    EXPECT_FALSE (transport.getState()["isPaused"].get<bool>());
}

TEST_F (TransportTest, PlayLogsTheStateAroundStarting)
{
    // The whole output is compared, so an added, missing or reordered log line fails the test. The
    // context is still null at the moment play looks at it.
    testing::internal::CaptureStdout();
    EXPECT_TRUE (transport.play());
    EXPECT_EQ (testing::internal::GetCapturedStdout(),
               "[Transport] Before play - isPlaying: false\n"
               "[Transport] Before play - position: 0s\n"
               "[Transport] Edit shouldPlay: true\n"
               "[Transport] PlaybackContext: null\n"
               "[Transport] After play - isPlaying: true\n"
               "[Transport] Play\n");
    EXPECT_TRUE (transport.isPlaying());
    EXPECT_FALSE (transport.isRecording());
}

TEST_F (TransportTest, LoopRangeIsStoredAsGiven)
{
    // The start lies after the end on purpose: the pair must reach the Edit as 5 and 2, neither
    // swapped nor rejected.
    testing::internal::CaptureStdout();
    EXPECT_TRUE (transport.setLoopRange (5.0, 2.0));
    EXPECT_TRUE (transport.setLooping (true));
    EXPECT_EQ (testing::internal::GetCapturedStdout(),
               "[Transport] Set loop range: 5s - 2s\n[Transport] Set looping: true\n");

    const auto range = edit->getTransport().getLoopRange();
    EXPECT_DOUBLE_EQ (range.getStart().inSeconds(), 5.0);
    EXPECT_DOUBLE_EQ (range.getEnd().inSeconds(), 2.0);
    EXPECT_TRUE (transport.isLooping());

    EXPECT_TRUE (transport.setLooping (false));
    EXPECT_FALSE (transport.isLooping());
}

TEST_F (TransportTest, PrepareAllocatesAFreedContextAndReportsTheGraph)
{
    // Allocating first and then freeing gives the same starting point whatever the fixture left
    // behind: a transport that has no context.
    edit->getTransport().ensureContextAllocated (false);
    edit->getTransport().freePlaybackContext();
    ASSERT_FALSE (transport.isGraphReady());

    testing::internal::CaptureStdout();
    EXPECT_TRUE (transport.prepare());
    EXPECT_EQ (testing::internal::GetCapturedStdout(),
               "[Transport] Preparing audio graph for playback...\n"
               "[Transport] Edit shouldPlay: true\n"
               "[Transport] Warning: No playback context available\n"
               "[Transport] Attempting to allocate context...\n"
               "[Transport] Context allocated successfully\n"
               "[Transport] Calling prepareForPlaying at position 0s\n"
               "[Transport] Audio graph prepared and ready for instant playback\n"
               "[Transport] isPlaybackGraphAllocated: true\n");
    EXPECT_TRUE (transport.isGraphReady());

    // With a context already there, prepare just re-prepares it.
    testing::internal::CaptureStdout();
    EXPECT_TRUE (transport.prepare());
    EXPECT_EQ (testing::internal::GetCapturedStdout().find ("No playback context"), std::string::npos);
}

TEST (TransportWithoutEdit, EveryOperationReturnsItsFallback)
{
    // Capturing starts before construction because the constructor itself logs the first of the
    // two expected lines. The other comes from prepare(); the remaining calls fail silently.
    testing::internal::CaptureStdout();
    Transport transport (nullptr);
    EXPECT_FALSE (transport.play());
    EXPECT_FALSE (transport.stop());
    EXPECT_FALSE (transport.setPosition (1.0));
    EXPECT_FALSE (transport.setBPM (100.0));
    EXPECT_FALSE (transport.setLoopRange (0.0, 1.0));
    EXPECT_FALSE (transport.setLooping (true));
    EXPECT_FALSE (transport.prepare());
    EXPECT_EQ (testing::internal::GetCapturedStdout(),
               "[Transport] Warning: No Edit provided\n[Transport] prepare() failed: m_edit is null\n");

    // The getters have fallbacks too: position 0, the usual 120 BPM, and false for every flag.
    EXPECT_DOUBLE_EQ (transport.getPosition(), 0.0);
    EXPECT_DOUBLE_EQ (transport.getBPM(), 120.0);
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_FALSE (transport.isRecording());
    EXPECT_FALSE (transport.isLooping());
    EXPECT_FALSE (transport.isGraphReady());
}
} // namespace
