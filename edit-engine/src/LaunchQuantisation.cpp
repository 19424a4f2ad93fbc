/*
 * Turns the launch grid chosen for an edit into beat positions. The choice is kept by name in the
 * edit's state and looked up in a fixed table on each call, so nothing is cached here and a change
 * takes effect at the next call. A table entry gives either bars or quarter beats; that becomes a
 * step in beats, and positions are rounded up to a multiple of it.
 */
#include "engine/LaunchQuantisation.h"

#include "engine/Edit.h"
#include "engine/Identifiers.h"

#include <array>
#include <cmath>

namespace engine
{

namespace
{
    struct TypeInfo { LaunchQType type; const char* name; double bars; double quarterBeats; };

    // Either a bar count or a note length in quarter beats.
    constexpr std::array<TypeInfo, 23> types { {
        { LaunchQType::none, "none", 0, 0 },
        { LaunchQType::eightBars, "eightBars", 8, 0 },
        { LaunchQType::fourBars, "fourBars", 4, 0 },
        { LaunchQType::twoBars, "twoBars", 2, 0 },
        { LaunchQType::bar, "bar", 1, 0 },
        { LaunchQType::half, "half", 0, 2.0 },
        { LaunchQType::halfT, "halfT", 0, 2.0 * 2.0 / 3.0 },
        { LaunchQType::halfD, "halfD", 0, 2.0 * 1.5 },
        { LaunchQType::quarter, "quarter", 0, 1.0 },
        { LaunchQType::quarterT, "quarterT", 0, 1.0 * 2.0 / 3.0 },
        { LaunchQType::quarterD, "quarterD", 0, 1.0 * 1.5 },
        { LaunchQType::eighth, "eighth", 0, 0.5 },
        { LaunchQType::eighthT, "eighthT", 0, 0.5 * 2.0 / 3.0 },
        { LaunchQType::eighthD, "eighthD", 0, 0.5 * 1.5 },
        { LaunchQType::sixteenth, "sixteenth", 0, 0.25 },
        { LaunchQType::sixteenthT, "sixteenthT", 0, 0.25 * 2.0 / 3.0 },
        { LaunchQType::sixteenthD, "sixteenthD", 0, 0.25 * 1.5 },
        { LaunchQType::thirtySecond, "thirtySecond", 0, 0.125 },
        { LaunchQType::thirtySecondT, "thirtySecondT", 0, 0.125 * 2.0 / 3.0 },
        { LaunchQType::thirtySecondD, "thirtySecondD", 0, 0.125 * 1.5 },
        { LaunchQType::sixtyFourth, "sixtyFourth", 0, 0.0625 },
        { LaunchQType::sixtyFourthT, "sixtyFourthT", 0, 0.0625 * 2.0 / 3.0 },
        { LaunchQType::sixtyFourthD, "sixtyFourthD", 0, 0.0625 * 1.5 },
    } };

    const TypeInfo& infoFor (LaunchQType t)
    {
        for (auto& i : types)
            if (i.type == t)
                return i;
        // Index 4 is the bar entry, the same fallback as in launchQTypeFromName(), so keep it
        // there when the table changes.
        return types[4];
    }

    constexpr double onGridTolerance = 1.0e-6;
}

juce::String getLaunchQTypeName (LaunchQType t)
{
    return infoFor (t).name;
}

LaunchQType launchQTypeFromName (const juce::String& name)
{
    for (auto& i : types)
        if (name == i.name)
            return i.type;
    // A missing or unknown name ends up as one bar.
    return LaunchQType::bar;
}

LaunchQuantisation::LaunchQuantisation (Edit& e) : edit (e) {}

LaunchQType LaunchQuantisation::getType() const
{
    return launchQTypeFromName (edit.state.getProperty (IDs::launchQType).toString());
}

void LaunchQuantisation::setType (LaunchQType t)
{
    // No undo manager is passed, so the change cannot be undone.
    edit.state.setProperty (IDs::launchQType, getLaunchQTypeName (t), nullptr);
}

double LaunchQuantisation::getStepInBeats() const
{
    const auto& info = infoFor (getType());
    if (info.bars > 0)
    {
        auto& tempo = edit.getTempoSequence();
        // A bar in quarter beats: 6/8 gives 6 * 4 / 8 = 3, so two bars are 6.
        return info.bars * tempo.getTimeSigNumerator() * 4.0 / tempo.getTimeSigDenominator();
    }
    return info.quarterBeats;
}

BeatPosition LaunchQuantisation::getNext (BeatPosition b) const
{
    const double step = getStepInBeats();
    const double beat = b.inBeats();
    // A step of 0 comes from the none type and means no quantising.
    if (step <= 0 || ! std::isfinite (beat))
        return b;

    // Catches positions that rounding error left just past the grid. With a step of 4, beat
    // 8.0000001 gives 8 here, where ceil alone would give 12; beat 5 falls through and gives 8.
    const double nearest = std::round (beat / step) * step;
    if (std::abs (nearest - beat) <= onGridTolerance)
        return BeatPosition::fromBeats (nearest);

    return BeatPosition::fromBeats (std::ceil (beat / step) * step);
}

} // namespace engine
