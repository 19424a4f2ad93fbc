// The deck records, their JSON forms, and DeckClock: its setters, phase and
// grid arithmetic, and boundaries seen over a real transport driven block by
// block.

#include "decks/DeckClock.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <stdexcept>
#include <vector>

namespace
{
// Returns the keys as a sorted list, so a comparison fails on a missing key as well as on an extra
// one and does not depend on the order in which the test lists them.
std::vector<std::string> keysOf (const nlohmann::json& j)
{
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back (it.key());
    std::sort (keys.begin(), keys.end());
    return keys;
}

// Takes its list by value, so a test can pass a braced list in any readable order and have the
// copy sorted to match keysOf.
std::vector<std::string> sorted (std::vector<std::string> v)
{
    std::sort (v.begin(), v.end());
    return v;
}
} // namespace

TEST (DeckClockTest, NewClockAndItsJson)
{
    DeckClock clock ("loop-a");
    EXPECT_EQ (clock.getBPM(), 120.0);
    EXPECT_EQ (clock.getLoopBars(), 4);
    // 4 bars of 4 beats are 16 beats, and at 120 BPM a beat lasts 0.5 s, which gives 8 s. Most of
    // the times in the tests below rest on this default loop.
    EXPECT_EQ (clock.getLoopLengthSeconds(), 8.0);
    EXPECT_EQ (clock.getPhase(), 0.0);
    EXPECT_EQ (clock.getCurrentBar(), 1);
    EXPECT_EQ (clock.getCurrentBeat(), 1);
    EXPECT_EQ (clock.getLoopCount(), 0u);
    EXPECT_EQ (clock.getQuantizeMode(), QuantizeMode::bar);

    const auto json = clock.getStateSnapshot().toJson();
    EXPECT_EQ (keysOf (json), sorted ({ "bpm", "timeSigNumerator", "timeSigDenominator", "loopBars", "loopLengthSeconds",
                                        "phase", "isPlaying", "isMuted", "loopCount", "currentBar", "currentBeat" }));
    // The unsigned check is the stricter one: nlohmann's is_number_integer also accepts unsigned
    // numbers, so the time signature may be stored either way while loopCount may not be signed.
    EXPECT_TRUE (json["loopCount"].is_number_unsigned());
    EXPECT_TRUE (json["timeSigNumerator"].is_number_integer());
    EXPECT_EQ (json["isPlaying"], false);
}

TEST (DeckClockTest, RecordJsonForms)
{
    DeckInfo info;
    info.id = "loop-b";
    info.name = "Deck B";
    info.outputDeviceId = "out:3-4";
    info.quantizeMode = QuantizeMode::fourBars;
    // The ids are given out of order on purpose: the array comparison below passes only if toJson
    // keeps the order of the list.
    info.trackIds = { "1003", "1002" };
    const auto j = info.toJson();
    EXPECT_EQ (keysOf (j), sorted ({ "id", "type", "name", "outputDeviceId", "quantizeMode", "state", "trackIds" }));
    EXPECT_EQ (j["type"], "loop");
    EXPECT_EQ (j["quantizeMode"], "4bar");
    EXPECT_EQ (j["trackIds"], nlohmann::json::array ({ "1003", "1002" }));
    // The nested state has as many keys as the clock snapshot checked in the test above, so a
    // field added to that record has to be counted here too.
    EXPECT_EQ (j["state"].size(), 11u);

    DeckLoopBoundary b;
    b.deckId = "loop-a";
    b.loopCount = 3;
    b.boundaryTime = 32.0;
    b.nextBoundaryTime = 40.0;
    b.loopBars = 4;
    b.bpm = 120.0;
    // Both sides are compared as parsed values, so key order and the line break in the literal do
    // not matter, but a missing or additional field fails.
    EXPECT_EQ (b.toJson(), nlohmann::json::parse (R"({"deckId":"loop-a","loopCount":3,"boundaryTime":32.0,
        "nextBoundaryTime":40.0,"loopBars":4,"bpm":120.0})"));
}

TEST (DeckClockTest, EnumerationTexts)
{
    // The values 7 and -1 match no named mode and must read as "bar", not as an empty text.
    // DeckType handles the same situation differently and gives "unknown".
    const std::pair<int, const char*> modes[] = { { 0, "none" }, { 1, "beat" }, { 2, "bar" }, { 3, "2bar" },
                                                  { 4, "4bar" }, { 7, "bar" }, { -1, "bar" } };
    for (auto [value, text] : modes)
        EXPECT_EQ (quantizeModeToString (static_cast<QuantizeMode> (value)), text) << value;

    EXPECT_EQ (deckTypeToString (DeckType::loop), "loop");
    EXPECT_EQ (deckTypeToString (static_cast<DeckType> (3)), "unknown");
}

TEST (DeckClockTest, SettersClamp)
{
    DeckClock clock ("d");
    clock.setBPM (10);
    EXPECT_EQ (clock.getBPM(), 20.0);
    // The length follows the clamped tempo, not the requested one: at 20 BPM a beat lasts 3 s, and
    // 16 beats make 48 s. At the requested 10 BPM it would have been 96 s.
    EXPECT_EQ (clock.getLoopLengthSeconds(), 48.0);
    clock.setBPM (1000);
    EXPECT_EQ (clock.getBPM(), 960.0);
    clock.setLoopBars (0);
    EXPECT_EQ (clock.getLoopBars(), 1);
    clock.setLoopBars (100);
    EXPECT_EQ (clock.getLoopBars(), 64);
    // Both parts are out of range here, one below and one above: the numerator 0 is raised to 1
    // and the denominator 40 is lowered to 16.
    clock.setTimeSig (0, 40);
    EXPECT_EQ (clock.getState().timeSigNumerator.load(), 1);
    EXPECT_EQ (clock.getState().timeSigDenominator.load(), 16);
}

TEST (DeckClockTest, BarAndBeatFromPhase)
{
    DeckClock clock ("d");
    clock.update (0.0);
    // The phase of 0.3 over 16 beats is beat 4.8 counted from zero. Four whole beats fill bar 1,
    // so the clock stands in the first beat of bar 2, as bars and beats are reported from 1.
    clock.update (0.3 * 8.0);   // 4.8 beats in
    EXPECT_EQ (clock.getCurrentBar(), 2);
    EXPECT_EQ (clock.getCurrentBeat(), 1);
}

TEST (DeckClockTest, BoundariesOnlyWhenThePositionFallsBack)
{
    DeckClock clock ("loop-a");
    clock.setPlaying (true);
    std::vector<DeckLoopBoundary> seen;
    clock.addBoundaryCallback ([&] (const DeckLoopBoundary& b) { seen.push_back (b); });

    // The first update has no earlier position to compare with, so it cannot report a boundary.
    // The next one moves forward to 7.99, and the fall to 0.01 is what counts as the end of the
    // loop.
    EXPECT_FALSE (clock.update (0.0));
    EXPECT_FALSE (clock.update (7.99));
    EXPECT_TRUE (clock.update (0.01));
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].deckId, "loop-a");
    // The record carries the count from before the increment: the first boundary says 0 while
    // getLoopCount already gives 1 afterwards. The times are multiples of the loop length, 8 and
    // 16, and not the transport position of 0.01 that revealed the jump.
    EXPECT_EQ (seen[0].loopCount, 0u);
    EXPECT_EQ (seen[0].boundaryTime, 8.0);
    EXPECT_EQ (seen[0].nextBoundaryTime, 16.0);
    EXPECT_EQ (seen[0].loopBars, 4);
    EXPECT_EQ (seen[0].bpm, 120.0);
    EXPECT_EQ (clock.getLoopCount(), 1u);
    EXPECT_FALSE (clock.update (7.99));
    EXPECT_TRUE (clock.update (0.02));
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[1].loopCount, 1u);
    EXPECT_EQ (seen[1].boundaryTime, 16.0);

    DeckClock running ("b");
    running.setPlaying (true);
    running.addBoundaryCallback ([&] (const DeckLoopBoundary& b) { seen.push_back (b); });
    // Positions beyond the loop end keep rising here, so nothing is reported even though 9, 17 and
    // 100 lie in later loops. The phase still wraps: 100 s is 12 loops and 4 s, and 4 of 8 s is
    // 0.5.
    for (double t : { 0.0, 9.0, 17.0, 100.0 })
        EXPECT_FALSE (running.update (t));
    EXPECT_EQ (seen.size(), 2u);
    EXPECT_DOUBLE_EQ (running.getPhase(), 0.5);

    // A stopped clock counts the jump but calls nobody.
    DeckClock stopped ("c");
    stopped.addBoundaryCallback ([&] (const DeckLoopBoundary& b) { seen.push_back (b); });
    stopped.update (7.0);
    // The return value tells that the position fell back, whether or not the clock plays. The
    // playing flag decides only if the callbacks run.
    EXPECT_TRUE (stopped.update (1.0));
    EXPECT_EQ (stopped.getLoopCount(), 1u);
    EXPECT_EQ (seen.size(), 2u);

    // reset: the next update only records the position again.
    clock.reset();
    EXPECT_EQ (clock.getLoopCount(), 0u);
    EXPECT_FALSE (clock.update (7.0));
    EXPECT_TRUE (clock.update (1.0));
}

TEST (DeckClockTest, ThrowingCallbackIsLoggedAndTheNextStillCalled)
{
    DeckClock clock ("loop-a");
    clock.setPlaying (true);
    int calls = 0;
    // Starts at a value the clock cannot deliver here, so the 0 checked at the end must have been
    // written by the second callback.
    std::uint64_t countSeen = 99;
    clock.addBoundaryCallback ([&] (const DeckLoopBoundary&) { ++calls; throw std::runtime_error ("listener gone"); });
    clock.addBoundaryCallback ([&] (const DeckLoopBoundary& b) { ++calls; countSeen = b.loopCount; });

    nuvtest::captureLogErrors();
    // Notifies directly, without an update that finds a jump, so the count handed to the callbacks
    // is still 0.
    clock.notifyBoundary (8.0);
    const auto err = nuvtest::takeLogErrors();
    EXPECT_EQ (err, "[DeckClock:loop-a] Boundary callback error: listener gone\n");
    EXPECT_EQ (calls, 2);
    EXPECT_EQ (countSeen, 0u);
}

TEST (DeckClockTest, GridArithmetic)
{
    DeckClock clock ("d");
    // The time is rounded up to the next multiple of the grid step. A beat is 0.5 s, so 5.1
    // becomes 5.5; a bar is 2 s and gives 6; two bars are 4 s and four bars 8 s, which both give
    // 8.
    EXPECT_DOUBLE_EQ (clock.quantizeToNext (5.1, QuantizeMode::beat), 5.5);
    EXPECT_DOUBLE_EQ (clock.quantizeToNext (5.1, QuantizeMode::bar), 6.0);
    EXPECT_DOUBLE_EQ (clock.quantizeToNext (5.1, QuantizeMode::twoBars), 8.0);
    EXPECT_DOUBLE_EQ (clock.quantizeToNext (5.1, QuantizeMode::fourBars), 8.0);
    EXPECT_DOUBLE_EQ (clock.quantizeToNext (6.0, QuantizeMode::bar), 6.0);
    EXPECT_DOUBLE_EQ (clock.quantizeToNext (5.1, QuantizeMode::none), 5.1);
    // An unknown mode leaves the time alone, like none. This differs from quantizeModeToString,
    // where an unknown value reads as "bar".
    EXPECT_DOUBLE_EQ (clock.quantizeToNext (5.1, static_cast<QuantizeMode> (9)), 5.1);

    EXPECT_EQ (clock.getNextBoundaryTime (0.0), 8.0);
    // A time exactly on a boundary yields the following one, 16, whereas quantizeToNext leaves a
    // time that is already on the grid where it is. A negative time counts as the first loop and
    // gives 8, not 0.
    EXPECT_EQ (clock.getNextBoundaryTime (8.0), 16.0);
    EXPECT_EQ (clock.getNextBoundaryTime (-3.0), 8.0);
    EXPECT_EQ (clock.getTimeToNextBoundary (5.0), 3.0);
    EXPECT_GT (clock.getNextBoundaryTime (1e300), 0.0);   // clamped, never wrapped to 0

    clock.update (0.0);
    // The tolerance applies at both ends of the loop: position 0 has just passed a boundary and
    // 7.99 is about to reach one, while 4.0 lies in the middle.
    EXPECT_TRUE (clock.isAtBoundary (0.01));
    clock.update (4.0);
    EXPECT_FALSE (clock.isAtBoundary (0.01));
    clock.update (7.99);
    EXPECT_TRUE (clock.isAtBoundary (0.01));
}

//==============================================================================
// A clock updated after every block with the position of a real transport.
struct DeckClockTransportTest : public ::testing::Test
{
    // Declared first so that it is destroyed last: the engine and the Edit below need JUCE's
    // message manager for as long as they live.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "DeckClockTests" };
    std::unique_ptr<engine::Edit> edit;
    DeckClock clock { "loop-a" };
    std::vector<DeckLoopBoundary> seen;
    std::vector<double> phaseErrors;

    DeckClockTransportTest()
    {
        engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2" });
        edit = std::make_unique<engine::Edit> (engine, juce::ValueTree());
        clock.addBoundaryCallback ([this] (const DeckLoopBoundary& b) { seen.push_back (b); });
        // run() dereferences the current playback context without a check, so the context has to
        // exist before a test drives it.
        edit->getTransport().ensureContextAllocated (false);
    }

    ~DeckClockTransportTest() override { edit.reset(); }

    // Drives the context like the device does, updating the clock after each block.
    void run (double seconds)
    {
        auto& context = *edit->getCurrentPlaybackContext();
        juce::AudioBuffer<float> block (2, 512);
        // The number of blocks is cut to a whole number: 20 s at 44100 Hz gives 1722 blocks of 512
        // samples, or about 19.99 s. Tests must not expect the exact end position.
        const int blocks = int (seconds * 44100.0 / 512.0);
        for (int i = 0; i < blocks; ++i)
        {
            context.processBlock (block.getArrayOfWritePointers(), 2, 512);
            const double t = edit->getTransport().getPosition().inSeconds();
            clock.update (t);
            // The expected phase is worked out independently from the transport position and
            // assumes the default loop of 8 s, so a test that changes tempo or bars cannot use
            // these errors.
            phaseErrors.push_back (std::abs (clock.getPhase() - std::fmod (t, 8.0) / 8.0));
        }
    }

    // Needs at least one block from run() first, as the largest element of an empty list cannot be
    // dereferenced.
    double worstPhaseError() const { return *std::max_element (phaseErrors.begin(), phaseErrors.end()); }
};

TEST_F (DeckClockTransportTest, OneBoundaryPerLoopJump)
{
    auto& transport = edit->getTransport();
    transport.setLoopRange ({ engine::TimePosition::fromSeconds (0.0), engine::TimePosition::fromSeconds (8.0) });
    transport.setLooping (true);
    clock.setPlaying (true);
    transport.play (false);

    run (20.0);
    // In nearly 20 s the transport jumps back at 8 s and at 16 s, and stands close to 4 s when the
    // run ends.
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (seen[0].loopCount, 0u);
    EXPECT_EQ (seen[0].boundaryTime, 8.0);
    EXPECT_EQ (seen[0].nextBoundaryTime, 16.0);
    EXPECT_EQ (seen[1].loopCount, 1u);
    EXPECT_EQ (seen[1].boundaryTime, 16.0);
    EXPECT_EQ (seen[1].nextBoundaryTime, 24.0);
    EXPECT_LT (worstPhaseError(), 1e-9);

    // A forward jump reports nothing.
    transport.setPosition (engine::TimePosition::fromSeconds (6.0));
    run (0.5);
    EXPECT_EQ (seen.size(), 2u);

    // Stopped: the jump is counted, nobody is called.
    clock.setPlaying (false);
    // The transport stands near 6.5 s, so two more seconds carry it over the loop end once. That
    // is the third jump in the count, while seen stays at two.
    run (2.0);
    EXPECT_EQ (seen.size(), 2u);
    EXPECT_EQ (clock.getLoopCount(), 3u);
}

TEST_F (DeckClockTransportTest, WithoutTheLoopThePhaseWrapsAndNoBoundaryComes)
{
    clock.setPlaying (true);
    edit->getTransport().play (false);
    run (20.0);
    EXPECT_TRUE (seen.empty());
    EXPECT_EQ (clock.getLoopCount(), 0u);
    // Shows that the transport really ran on past two loop lengths. Without this, a transport that
    // stood still would also pass the checks for no boundary.
    EXPECT_GT (edit->getTransport().getPosition().inSeconds(), 19.0);
    EXPECT_LT (worstPhaseError(), 1e-9);
}
