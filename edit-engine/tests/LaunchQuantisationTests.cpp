/*
 * Checks the launch grid and the conversions between time, beats and bars that it relies on. The
 * grid type is stored by name in the Edit's state tree, and getNext() combines it with the current
 * time signature to find the first grid point at or after a beat. The tests cover the stored name,
 * a table of grid points, and round trips from seconds to bars and back at several tempos. Beats
 * are quarter notes throughout, whatever the signature's denominator.
 */
#include "EditTestSupport.h"

#include "engine/LaunchQuantisation.h"

using namespace engine;

using LaunchGridTest = EditFixture;

TEST_F (LaunchGridTest, TypeLivesInTheEditState)
{
    auto& q = edit->getLaunchQuantisation();
    EXPECT_EQ (q.getType(), LaunchQType::bar);   // a new Edit

    // Clears the flag first, so that a change reported below can only come from setType.
    edit->resetChangedStatus();
    q.setType (LaunchQType::quarterT);
    EXPECT_TRUE (edit->hasChangedSinceSaved());
    EXPECT_EQ (q.getType(), LaunchQType::quarterT);

    // A second Edit built from a copy of the tree shows that the type is saved with the state and
    // not held in the object alone.
    Edit loaded (engine, edit->state.createCopy());
    EXPECT_EQ (loaded.getLaunchQuantisation().getType(), LaunchQType::quarterT);

    // Writes to the tree directly while q stays the same object, so its answer must follow the
    // property. An unknown name and a missing one both fall back to bar.
    edit->state.setProperty (IDs::launchQType, "nonsense", nullptr);
    EXPECT_EQ (q.getType(), LaunchQType::bar);
    edit->state.removeProperty (IDs::launchQType, nullptr);
    EXPECT_EQ (q.getType(), LaunchQType::bar);

    // Walks the enum by number, which relies on sixtyFourthD being the last value. A type added
    // after it would go untested.
    for (int i = 0; i <= static_cast<int> (LaunchQType::sixtyFourthD); ++i)
    {
        const auto t = static_cast<LaunchQType> (i);
        EXPECT_EQ (launchQTypeFromName (getLaunchQTypeName (t)), t) << getLaunchQTypeName (t);
    }
}

TEST_F (LaunchGridTest, NextGridPointTable)
{
    struct Case { LaunchQType type; int numerator, denominator; double beat, next; };
    // Each result is the lowest multiple of the grid length not below the beat. A 6/8 bar is 6 * 4
    // / 8 = 3 beats, a triplet is 2/3 and a dotted length 3/2 of the plain one. For sixtyFourthT
    // the step is 0.0625 * 2/3, about 0.0417, so 0.1 lies past the second point and goes to the
    // third, 0.125. Negative beats also round up: -5 goes to -4.
    const Case cases[] = {
        { LaunchQType::none, 4, 4, 3.3, 3.3 },
        { LaunchQType::bar, 4, 4, 0.0, 0.0 },
        { LaunchQType::bar, 4, 4, 0.1, 4.0 },
        { LaunchQType::bar, 4, 4, 4.0, 4.0 },
        { LaunchQType::bar, 4, 4, 4.0000005, 4.0 },   // within the tolerance: on the grid
        { LaunchQType::bar, 4, 4, 3.9999995, 4.0 },
        { LaunchQType::bar, 4, 4, 4.00001, 8.0 },
        { LaunchQType::bar, 4, 4, -0.5, 0.0 },
        { LaunchQType::bar, 4, 4, -5.0, -4.0 },
        { LaunchQType::twoBars, 4, 4, 1.0, 8.0 },
        { LaunchQType::fourBars, 4, 4, 1.0, 16.0 },
        { LaunchQType::eightBars, 4, 4, 1.0, 32.0 },
        { LaunchQType::bar, 3, 4, 1.0, 3.0 },
        { LaunchQType::bar, 3, 4, 3.5, 6.0 },
        { LaunchQType::twoBars, 3, 4, 6.5, 12.0 },
        { LaunchQType::bar, 6, 8, 1.0, 3.0 },
        { LaunchQType::half, 4, 4, 0.5, 2.0 },
        { LaunchQType::halfT, 4, 4, 0.5, 4.0 / 3.0 },
        { LaunchQType::halfD, 4, 4, 0.5, 3.0 },
        { LaunchQType::quarter, 4, 4, 0.5, 1.0 },
        { LaunchQType::quarter, 3, 4, 2.2, 3.0 },
        { LaunchQType::quarterT, 4, 4, 0.7, 4.0 / 3.0 },
        { LaunchQType::quarterD, 4, 4, 0.5, 1.5 },
        { LaunchQType::eighth, 4, 4, 0.3, 0.5 },
        { LaunchQType::eighthT, 4, 4, 0.3, 1.0 / 3.0 },
        { LaunchQType::eighthD, 4, 4, 0.3, 0.75 },
        { LaunchQType::sixteenth, 4, 4, 0.3, 0.5 },
        { LaunchQType::sixteenthT, 4, 4, 0.1, 1.0 / 6.0 },
        { LaunchQType::sixteenthD, 4, 4, 0.1, 0.375 },
        { LaunchQType::thirtySecond, 4, 4, 0.1, 0.125 },
        { LaunchQType::thirtySecondT, 4, 4, 0.1, 0.125 * 2.0 / 3.0 * 2.0 },
        { LaunchQType::thirtySecondD, 4, 4, 0.1, 0.1875 },
        { LaunchQType::sixtyFourth, 4, 4, 0.1, 0.125 },
        { LaunchQType::sixtyFourthT, 4, 4, 0.1, 0.0625 * 2.0 / 3.0 * 3.0 },
        { LaunchQType::sixtyFourthD, 4, 4, 0.1, 0.09375 * 2.0 },
        { LaunchQType::quarter, 4, 4, -1.5, -1.0 },
    };

    auto& q = edit->getLaunchQuantisation();
    edit->getTempoSequence().getTempo (0)->setBpm (90);   // the tempo does not move the grid

    for (auto& c : cases)
    {
        // One Edit serves all rows, so both the signature and the type are set again for each.
        edit->getTempoSequence().setTimeSignature (c.numerator, c.denominator);
        q.setType (c.type);
        // The 1e-9 margin is finer than the grid's own tolerance, so 4.0000005 must come back as
        // 4.0 and not as the beat passed in.
        EXPECT_NEAR (q.getNext (BeatPosition::fromBeats (c.beat)).inBeats(), c.next, 1e-9)
            << getLaunchQTypeName (c.type) << " " << c.numerator << "/" << c.denominator << " at " << c.beat;
    }

    // The adapter's loop steps past a point by 0.001 beats and must move on.
    q.setType (LaunchQType::bar);
    edit->getTempoSequence().setTimeSignature (4, 4);
    // -3.999 is past the point at -4, so the next bar line is 0. Returning -4 again would keep
    // such a loop in place.
    EXPECT_EQ (q.getNext (BeatPosition::fromBeats (-4.0 + 0.001)).inBeats(), 0.0);
}

TEST_F (LaunchGridTest, BarsAndBeatsRoundTrips)
{
    auto& tempo = edit->getTempoSequence();

    // 5.1 s at 120 BPM in 4/4: bar 2 plus 2.2 beats; the bar starts at 4 s.
    auto bb = tempo.toBarsAndBeats (TimePosition::fromSeconds (5.1));
    // Bars count from 0. At 2 beats a second, 5.1 s is beat 10.2, and bar 2 starts at beat 8,
    // which leaves 2.2.
    EXPECT_EQ (bb.bars, 2);
    EXPECT_NEAR (bb.beats.inBeats(), 2.2, 1e-9);
    EXPECT_NEAR (tempo.toTime (BarsAndBeats { bb.bars, {} }).inSeconds(), 4.0, 1e-12);

    auto range = tempo.toBeats (TimeRange (TimePosition::fromSeconds (1), TimePosition::fromSeconds (3)));
    EXPECT_EQ (range.getStart().inBeats(), 2.0);
    EXPECT_EQ (range.getEnd().inBeats(), 6.0);

    for (double bpm : { 120.0, 90.0 })
    {
        for (auto sig : { std::pair { 4, 4 }, std::pair { 3, 4 } })
        {
            tempo.getTempo (0)->setBpm (bpm);
            tempo.setTimeSignature (sig.first, sig.second);
            // Read after the signature is set, because it is the upper limit for the beats in this
            // pass.
            const double perBar = tempo.getBeatsPerBar();

            for (double seconds : { 0.0, 0.25, 2.0, 5.1, 8.0, 61.3, 3600.0 })
            {
                const auto t = TimePosition::fromSeconds (seconds);
                const auto b = tempo.toBarsAndBeats (t);
                // A time on a bar line belongs to the bar it starts: 2 s at 120 BPM in 4/4 is bar
                // 1 with 0 beats, not bar 0 with 4.
                EXPECT_GE (b.beats.inBeats(), 0.0);
                EXPECT_LT (b.beats.inBeats(), perBar);
                EXPECT_NEAR (tempo.toTime (b).inSeconds(), seconds, 1e-9) << bpm << " BPM at " << seconds;
            }

            for (int bar : { 0, 1, 7, 1000 })
            {
                // Rounding must not drop a bar line into the bar before. Bar 7 in 3/4 at 90 BPM
                // starts at 21 beats, or 14 s, and a hair less would read as bar 6 with almost 3
                // beats.
                const auto b = tempo.toBarsAndBeats (tempo.toTime (BarsAndBeats { bar, {} }));
                EXPECT_EQ (b.bars, bar) << bpm << " BPM bar " << bar;
                EXPECT_NEAR (b.beats.inBeats(), 0.0, 1e-9);
            }
        }
    }
}
