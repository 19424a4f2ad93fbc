#pragma once

#include "engine/Time.h"

#include <juce_core/juce_core.h>

namespace engine
{

class Edit;

// The launch grids. Notes are counted in quarter beats; triplets take 2/3
// and dotted values 3/2 of the plain note.
enum class LaunchQType
{
    none,
    eightBars, fourBars, twoBars, bar,
    half, halfT, halfD,
    quarter, quarterT, quarterD,
    eighth, eighthT, eighthD,
    sixteenth, sixteenthT, sixteenthD,
    thirtySecond, thirtySecondT, thirtySecondD,
    sixtyFourth, sixtyFourthT, sixtyFourthD
};

// The enum's own names ("eightBars", "quarterT", ...), as stored in the Edit.
juce::String getLaunchQTypeName (LaunchQType);
// Unknown names read as bar.
LaunchQType launchQTypeFromName (const juce::String&);

// The Edit's launch grid. The type lives in the Edit's root node and is
// read live, so a load replaces it; a missing or unknown value reads as
// bar. Message thread.
class LaunchQuantisation
{
public:
    explicit LaunchQuantisation (Edit&);

    LaunchQType getType() const;
    void setType (LaunchQType);   // a change of the Edit's state

    // The smallest grid point at or after b; points within 1e-6 beats of b
    // count as on the grid. The grid starts at beat 0 and follows the time
    // signature for bars; the tempo does not move it.
    BeatPosition getNext (BeatPosition b) const;

    // The grid step in beats (0 for none).
    double getStepInBeats() const;

    Edit& edit;
};

} // namespace engine
