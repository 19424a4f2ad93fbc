#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace engine
{

// Strong types for time in seconds and musical time in beats, so that the two
// are never mixed by accident.
struct TimeDuration
{
    double seconds = 0.0;
    static constexpr TimeDuration fromSeconds (double s) { return { s }; }
    constexpr double inSeconds() const { return seconds; }
    constexpr auto operator<=> (const TimeDuration&) const = default;
};

struct TimePosition
{
    double seconds = 0.0;
    static constexpr TimePosition fromSeconds (double s) { return { s }; }
    constexpr double inSeconds() const { return seconds; }
    constexpr auto operator<=> (const TimePosition&) const = default;
};

constexpr TimeDuration operator- (TimePosition a, TimePosition b) { return { a.seconds - b.seconds }; }
constexpr TimePosition operator+ (TimePosition a, TimeDuration d) { return { a.seconds + d.seconds }; }
constexpr TimePosition operator- (TimePosition a, TimeDuration d) { return { a.seconds - d.seconds }; }
constexpr TimeDuration operator+ (TimeDuration a, TimeDuration b) { return { a.seconds + b.seconds }; }

struct BeatDuration
{
    double beats = 0.0;
    static constexpr BeatDuration fromBeats (double b) { return { b }; }
    constexpr double inBeats() const { return beats; }
    constexpr auto operator<=> (const BeatDuration&) const = default;
};

struct BeatPosition
{
    double beats = 0.0;
    static constexpr BeatPosition fromBeats (double b) { return { b }; }
    constexpr double inBeats() const { return beats; }
    constexpr auto operator<=> (const BeatPosition&) const = default;
};

constexpr BeatDuration operator- (BeatPosition a, BeatPosition b) { return { a.beats - b.beats }; }
constexpr BeatPosition operator+ (BeatPosition a, BeatDuration d) { return { a.beats + d.beats }; }
constexpr BeatPosition operator- (BeatPosition a, BeatDuration d) { return { a.beats - d.beats }; }
constexpr BeatDuration operator+ (BeatDuration a, BeatDuration b) { return { a.beats + b.beats }; }

// Half-open ranges: contains (x) means start <= x < end.
template <typename Position, typename Duration>
struct Range
{
    Position start {}, end {};

    constexpr Range() = default;
    constexpr Range (Position s, Position e) : start (s), end (e) {}
    constexpr Range (Position s, Duration length) : start (s), end (s + length) {}

    constexpr Position getStart() const { return start; }
    constexpr Position getEnd() const { return end; }
    constexpr Duration getLength() const { return end - start; }
    constexpr bool contains (Position x) const { return start <= x && x < end; }
    constexpr bool isEmpty() const { return ! (start < end); }
    constexpr bool operator== (const Range&) const = default;
};

using TimeRange = Range<TimePosition, TimeDuration>;
using BeatRange = Range<BeatPosition, BeatDuration>;

// The span of timeline the transport works in: positions and loop bounds
// are held in [0, maxTimelineSeconds]. At any rate up to 1 MHz that is
// below 2^53 samples, so seconds and samples convert exactly and sample
// arithmetic on it never overflows.
inline constexpr double maxTimelineSeconds = 1.0e9;

// Any value into that span; NaN becomes 0.
constexpr TimePosition clampToTimeline (TimePosition t) noexcept
{
    const double s = t.inSeconds();
    if (! (s > 0.0))
        return {};
    return TimePosition::fromSeconds (s < maxTimelineSeconds ? s : maxTimelineSeconds);
}

// Seconds to the nearest sample, saturating: a result beyond the int64 range
// gives its nearest end, NaN gives 0, so the conversion is never undefined.
inline std::int64_t secondsToSamples (double seconds, double sampleRate) noexcept
{
    constexpr double twoTo63 = 9223372036854775808.0;
    const double samples = seconds * sampleRate;

    if (std::isnan (samples))
        return 0;
    if (samples >= twoTo63)
        return std::numeric_limits<std::int64_t>::max();
    if (samples <= -twoTo63)
        return std::numeric_limits<std::int64_t>::min();
    return std::llround (samples);
}

// 0 for a rate that is not positive.
inline double samplesToSeconds (std::int64_t samples, double sampleRate) noexcept
{
    return sampleRate > 0.0 ? static_cast<double> (samples) / sampleRate : 0.0;
}

// A beat count that only ever grows, for launch timing.
struct MonotonicBeat
{
    BeatPosition v;
};

} // namespace engine
