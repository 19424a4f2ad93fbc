/*
 * Turns a transport position in seconds into a loop phase, a bar and beat and a count of completed
 * loops, and converts the deck value types to JSON. Tempo, numerator and bar count feed one stored
 * loop length, which their setters recompute and the timing methods read. update drives the clock:
 * it stores the phase, compares the position with the previous one and, at a boundary, calls the
 * registered callbacks if the deck is playing. The boundary and grid queries leave the state
 * alone.
 */
#include "decks/DeckClock.h"

#include "support/Log.h"

#include <algorithm>
#include <cmath>
#include <exception>

std::string deckTypeToString (DeckType type)
{
    return type == DeckType::loop ? "loop" : "unknown";
}

std::string quantizeModeToString (QuantizeMode mode)
{
    switch (mode)
    {
        case QuantizeMode::none:     return "none";
        case QuantizeMode::beat:     return "beat";
        case QuantizeMode::bar:      return "bar";
        case QuantizeMode::twoBars:  return "2bar";
        case QuantizeMode::fourBars: return "4bar";
    }
    return "bar";
}

// Four bars of 4 beats at 120 bpm give 16 x 0.5 = 8.0 seconds. The denominator takes no part: bpm
// counts the beats of the numerator.
void DeckState::recalculateLoopLength()
{
    const double tempo = bpm.load();
    if (tempo > 0.0)
        loopLengthSeconds.store (double (loopBars.load() * timeSigNumerator.load()) * (60.0 / tempo));
}

int DeckState::getCurrentBar() const
{
    // Phase 0.4 of 4 bars is 1.6, truncated to 1, so bar 2.
    return int (std::trunc (phase.load() * loopBars.load())) + 1;
}

int DeckState::getCurrentBeat() const
{
    const int numerator = timeSigNumerator.load();
    // Phase 0.4 of 4 bars with 4 beats each is 6.4 beats; the remainder within the bar is 2.4, so
    // beat 3.
    return int (std::trunc (std::fmod (phase.load() * loopBars.load() * numerator, double (numerator)))) + 1;
}

DeckStateSnapshot DeckStateSnapshot::fromState (const DeckState& state)
{
    DeckStateSnapshot s;
    s.bpm = state.bpm.load();
    s.timeSigNumerator = state.timeSigNumerator.load();
    s.timeSigDenominator = state.timeSigDenominator.load();
    s.loopBars = state.loopBars.load();
    s.loopLengthSeconds = state.loopLengthSeconds.load();
    s.phase = state.phase.load();
    s.isPlaying = state.isPlaying.load();
    s.isMuted = state.isMuted.load();
    s.loopCount = state.loopCount.load();
    // Bar and beat load the phase again, so they can come from a later moment than the phase
    // copied above.
    s.currentBar = state.getCurrentBar();
    s.currentBeat = state.getCurrentBeat();
    return s;
}

nlohmann::json DeckStateSnapshot::toJson() const
{
    return { { "bpm", bpm },
             { "timeSigNumerator", timeSigNumerator },
             { "timeSigDenominator", timeSigDenominator },
             { "loopBars", loopBars },
             { "loopLengthSeconds", loopLengthSeconds },
             { "phase", phase },
             { "isPlaying", isPlaying },
             { "isMuted", isMuted },
             { "loopCount", loopCount },
             { "currentBar", currentBar },
             { "currentBeat", currentBeat } };
}

nlohmann::json DeckInfo::toJson() const
{
    // Starting from array() makes a deck without tracks give an empty list; a default json value
    // would stay null.
    auto ids = nlohmann::json::array();
    for (const auto& t : trackIds)
        ids.push_back (t);

    return { { "id", id },
             { "type", deckTypeToString (type) },
             { "name", name },
             { "outputDeviceId", outputDeviceId },
             { "quantizeMode", quantizeModeToString (quantizeMode) },
             { "state", state.toJson() },
             { "trackIds", ids } };
}

nlohmann::json DeckLoopBoundary::toJson() const
{
    return { { "deckId", deckId },
             { "loopCount", loopCount },
             { "boundaryTime", boundaryTime },
             { "nextBoundaryTime", nextBoundaryTime },
             { "loopBars", loopBars },
             { "bpm", bpm } };
}

DeckClock::DeckClock (std::string id) : deckId (std::move (id))
{
    state.recalculateLoopLength();
}

void DeckClock::setBPM (double bpm)
{
    // The stored phase is not rescaled to the new tempo; it follows the new loop length at the
    // next update.
    state.bpm.store (std::clamp (bpm, 20.0, 960.0));
    state.recalculateLoopLength();
}

void DeckClock::setTimeSig (int numerator, int denominator)
{
    state.timeSigNumerator.store (std::clamp (numerator, 1, 16));
    state.timeSigDenominator.store (std::clamp (denominator, 1, 16));
    state.recalculateLoopLength();
}

void DeckClock::setLoopBars (int bars)
{
    state.loopBars.store (std::clamp (bars, 1, 64));
    state.recalculateLoopLength();
}

void DeckClock::setQuantizeMode (QuantizeMode mode) { quantizeMode.store (mode); }
void DeckClock::setPlaying (bool playing) { state.isPlaying.store (playing); }
void DeckClock::setMuted (bool muted) { state.isMuted.store (muted); }

bool DeckClock::update (double t)
{
    const double length = state.loopLengthSeconds.load();
    if (length <= 0.0)
        return false;

    // A position before zero counts as the start of the loop.
    t = std::max (t, 0.0);
    double r = std::fmod (t, length);
    if (r < 0.0)
        r += length;
    // At 10 seconds in an 8-second loop the remainder is 2, so the phase is 0.25. It is stored
    // before the callbacks run, so they see the new position.
    state.phase.store (r / length);

    // With no earlier position to compare, the first one cannot be mistaken for a jump back.
    if (firstUpdate)
    {
        firstUpdate = false;
        lastTime = t;
        return false;
    }

    bool boundary = false;
    // In an 8-second loop, going from 7.9 to 0.1 is a change of -7.8, below -4, and counts. A step
    // back of 1 second does not, nor does running on from 7.9 to 8.1.
    if (t - lastTime < -length / 2.0)
    {
        // The count grows even while the deck is stopped; only the callbacks
        // wait for it to play.
        const auto count = state.loopCount.load();
        // notifyBoundary reads loopCount itself, so it has to run before the new count is stored.
        // The first boundary of an 8-second loop then reports count 0 and time 8.0.
        if (state.isPlaying.load())
            notifyBoundary (double (count + 1) * length);
        state.loopCount.store (count + 1);
        boundary = true;
    }

    lastTime = t;
    return boundary;
}

void DeckClock::notifyBoundary (double boundaryTime)
{
    DeckLoopBoundary boundary;
    boundary.deckId = deckId;
    boundary.loopCount = state.loopCount.load();
    boundary.boundaryTime = boundaryTime;
    boundary.nextBoundaryTime = boundaryTime + state.loopLengthSeconds.load();
    boundary.loopBars = state.loopBars.load();
    boundary.bpm = state.bpm.load();

    // Callbacks run in the order they were added. They must not add or clear callbacks themselves,
    // since changing the vector would invalidate this loop's iterators.
    for (auto& callback : boundaryCallbacks)
    {
        try
        {
            callback (boundary);
        }
        catch (const std::exception& e)
        {
            // After a std::exception is logged the remaining callbacks still run, and update goes
            // on to store its count and position.
            serverlog::error ("[DeckClock:", deckId, "] Boundary callback error: ", e.what());
        }
    }
}

void DeckClock::reset()
{
    state.phase.store (0.0);
    state.loopCount.store (0);
    lastTime = 0.0;
    // Makes the next update only record its position, so a return to the start after a reset is
    // not counted as a loop.
    firstUpdate = true;
}

bool DeckClock::isAtBoundary (double tolerance) const
{
    const double phase = state.phase.load();
    // The tolerance is a fraction of the loop, not seconds: 0.01 of an 8-second loop covers 0.08
    // seconds on either side. Both comparisons are strict, so a tolerance of 0 matches nothing.
    return phase < tolerance || phase > 1.0 - tolerance;
}

double DeckClock::getNextBoundaryTime (double t) const
{
    const double length = state.loopLengthSeconds.load();
    if (length <= 0.0)
        return t;

    // Clamped before the unsigned conversion: a negative time counts as 0,
    // a huge one as the largest count.
    const double loops = std::trunc (t / length);
    std::uint64_t n = 0;
    if (loops >= 18446744073709551615.0)
        n = UINT64_MAX;
    else if (loops > 0.0)
        n = std::uint64_t (loops);
    // With an 8-second loop, 10 gives 16. A time exactly on a boundary gives the one after it: 8
    // also gives 16.
    return (double (n) + 1.0) * length;
}

double DeckClock::getTimeToNextBoundary (double t) const
{
    // Exactly on a boundary this is a full loop length, not 0.
    return getNextBoundaryTime (t) - t;
}

// The grid starts at time 0, and the mode is the argument, not the clock's own quantizeMode.
double DeckClock::quantizeToNext (double t, QuantizeMode mode) const
{
    if (mode == QuantizeMode::none)
        return t;

    const double bpm = state.bpm.load();
    if (state.loopLengthSeconds.load() <= 0.0 || bpm <= 0.0)
        return t;

    const double beat = 60.0 / bpm;
    const double bar = beat * state.timeSigNumerator.load();
    double unit = 0.0;
    switch (mode)
    {
        case QuantizeMode::beat:     unit = beat; break;
        case QuantizeMode::bar:      unit = bar; break;
        case QuantizeMode::twoBars:  unit = 2.0 * bar; break;
        case QuantizeMode::fourBars: unit = 4.0 * bar; break;
        default:                     return t;
    }
    // At 120 bpm with 4 beats to the bar, a bar lasts 2 seconds: 2.1 / 2 rounds up to 2 bars, so
    // 4.0. A time already on the grid, such as 4.0, stays there.
    return std::ceil (t / unit) * unit;
}

void DeckClock::addBoundaryCallback (BoundaryCallback callback)
{
    boundaryCallbacks.push_back (std::move (callback));
}

// This also drops the callback that Deck adds in its constructor, so its onLoopBoundary is no
// longer called by the clock.
void DeckClock::clearBoundaryCallbacks() { boundaryCallbacks.clear(); }
