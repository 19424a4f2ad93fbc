#pragma once

#include "engine/Time.h"

#include <optional>

namespace engine
{
class Edit;
class LaunchQuantisation;
class TransportControl;
} // namespace engine

// The clip launcher's position arithmetic. Internal to the launcher: only
// its own source and its tests include this. Message thread.
namespace cliplauncher
{
// The start of the bar that contains t, by the Edit's tempo sequence.
engine::TimePosition getStartTimeOfBar (engine::TransportControl&, engine::TimePosition t);

// The monotonic beat of the next launch point after the latest sync point;
// beat 0 without a playback context or a sync point.
engine::MonotonicBeat getLaunchPositionImpl (engine::Edit&, const engine::LaunchQuantisation&);

// Beats from syncBeat to the next launch point at or after it, stepping over
// points before beat 0 and wrapping into the loop when that point lies at or
// past the loop's end.
engine::BeatDuration getLaunchOffset (const engine::LaunchQuantisation&, engine::BeatPosition syncBeat,
                                      std::optional<engine::BeatRange> loopRange);
} // namespace cliplauncher
