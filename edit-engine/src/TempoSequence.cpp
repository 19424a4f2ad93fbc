/*
 * Converts between seconds and beats over a map of constant-tempo sections, and between time and
 * bars with one time signature for the whole sequence. The map lives in the Edit's tree, and the
 * setting objects wrap its tempo nodes. sync() rebuilds them when they no longer match the nodes,
 * so lookups and conversions run it first. Without tempo nodes, a detached default of 120 bpm
 * stands in and joins the tree when its tempo is set.
 */
#include "engine/TempoSequence.h"

#include "engine/Edit.h"
#include "engine/Identifiers.h"

#include <cmath>
#include <limits>

namespace engine
{

namespace
{
    double clampBpm (double bpm)
    {
        // Clamping cannot repair NaN, so a non-finite tempo becomes 120 before the limits are
        // applied.
        if (! std::isfinite (bpm))
            return 120.0;
        return juce::jlimit (TempoSetting::minBPM, TempoSetting::maxBPM, bpm);
    }

    juce::ValueTree makeDefaultTempo()
    {
        juce::ValueTree t (IDs::Tempo);
        t.setProperty (IDs::startBeat, 0.0, nullptr);
        t.setProperty (IDs::bpm, 120.0, nullptr);
        return t;
    }
}

TempoSetting::TempoSetting (TempoSequence& s, juce::ValueTree v) : state (std::move (v)), sequence (s) {}

double TempoSetting::getBpm() const
{
    return clampBpm (static_cast<double> (state.getProperty (IDs::bpm, 120.0)));
}

void TempoSetting::setBpm (double bpm)
{
    // The default setting has no parent, so it must join the tree first or the new tempo would not
    // be part of the Edit.
    sequence.attach (*this);
    state.setProperty (IDs::bpm, clampBpm (bpm), nullptr);
}

BeatPosition TempoSetting::getStartBeat() const
{
    return BeatPosition::fromBeats (static_cast<double> (state.getProperty (IDs::startBeat, 0.0)));
}

//==============================================================================
TempoSequence::TempoSequence (Edit& e) : edit (e) {}
TempoSequence::~TempoSequence() = default;

juce::ValueTree TempoSequence::getSequenceNode() const
{
    return edit.state.getChildWithName (IDs::TempoSequence);
}

juce::ValueTree TempoSequence::getOrCreateSequenceNode()
{
    return edit.state.getOrCreateChildWithName (IDs::TempoSequence, nullptr);
}

void TempoSequence::attach (TempoSetting& setting)
{
    // Does nothing for a node that already has a parent. When the default joins an empty sequence
    // it becomes the sole tempo node, so sync() finds a match and keeps the same object.
    if (setting.state.getParent().isValid())
        return;
    getOrCreateSequenceNode().addChild (setting.state, -1, nullptr);
}

void TempoSequence::sync()
{
    juce::Array<juce::ValueTree> nodes;
    for (auto child : getSequenceNode())
        if (child.hasType (IDs::Tempo))
            nodes.add (child);

    // Without nodes, the list is right if it holds just the detached default. Otherwise settings
    // and nodes must match one for one and in order. ValueTree's comparison tests for the same
    // node, not equal contents, so an edited tempo causes no rebuild.
    const bool same = nodes.isEmpty() ? (settings.size() == 1 && ! settings[0]->state.getParent().isValid())
                                      : [&] {
                                            if (nodes.size() != settings.size())
                                                return false;
                                            for (int i = 0; i < nodes.size(); ++i)
                                                if (settings[i]->state != nodes[i])
                                                    return false;
                                            return true;
                                        }();
    if (same)
        return;

    // Old settings are set aside, not deleted, because callers may still hold pointers from
    // getTempo or references from getTempoAt.
    while (! settings.isEmpty())
        retired.add (settings.removeAndReturn (settings.size() - 1));

    if (nodes.isEmpty())
        settings.add (new TempoSetting (*this, makeDefaultTempo()));
    else
        for (auto& n : nodes)
            settings.add (new TempoSetting (*this, n));
}

int TempoSequence::getNumTempos() const
{
    int count = 0;
    for (auto child : getSequenceNode())
        if (child.hasType (IDs::Tempo))
            ++count;
    // The default counts as one tempo, so an empty sequence reports 1, as sync() would give.
    return juce::jmax (1, count);
}

TempoSetting* TempoSequence::getTempo (int index)
{
    sync();
    return settings[index];
}

const TempoSetting& TempoSequence::getTempoAt (TimePosition t)
{
    sync();
    const auto beat = toBeats (t);
    // Starting from the first setting gives a result even for a beat before its start beat. After
    // that, the last match in list order wins.
    auto* result = settings.getFirst();
    for (auto* s : settings)
        if (s->getStartBeat() <= beat)
            result = s;
    return *result;
}

int TempoSequence::getTimeSigNumerator() const
{
    // Limited on reading as well as on writing, since the tree may hold a value that did not come
    // through setTimeSignature.
    return juce::jlimit (1, 64, static_cast<int> (getSequenceNode().getProperty (IDs::numerator, 4)));
}

int TempoSequence::getTimeSigDenominator() const
{
    return juce::jlimit (1, 64, static_cast<int> (getSequenceNode().getProperty (IDs::denominator, 4)));
}

void TempoSequence::setTimeSignature (int numerator, int denominator)
{
    auto node = getOrCreateSequenceNode();
    node.setProperty (IDs::numerator, juce::jlimit (1, 64, numerator), nullptr);
    node.setProperty (IDs::denominator, juce::jlimit (1, 64, denominator), nullptr);
}

BeatPosition TempoSequence::toBeats (TimePosition t)
{
    // Uses up the time section by section. With 120 bpm up to beat 8 and 60 bpm after it, 5 s
    // spends 4 s on the first section and 1 s on the second, giving beat 9.
    sync();
    double remaining = t.inSeconds();
    double beat = 0.0;

    // The first point holds from beat 0 whatever its start beat.
    for (int i = 0; i < settings.size(); ++i)
    {
        const double bpm = settings[i]->getBpm();
        const bool last = i + 1 == settings.size();
        // jmax gives a section zero length when the next start beat lies behind the current one,
        // so the walk does not go backwards.
        const double end = last ? beat : juce::jmax (beat, settings[i + 1]->getStartBeat().inBeats());
        const double sectionSeconds = (end - beat) * 60.0 / bpm;

        // The last section has no end and takes all the time left. A negative time is resolved in
        // the first section and gives a negative beat.
        if (last || remaining < sectionSeconds)
            return BeatPosition::fromBeats (beat + remaining * bpm / 60.0);

        remaining -= sectionSeconds;
        beat = end;
    }

    return BeatPosition::fromBeats (beat);
}

TimePosition TempoSequence::toTime (BeatPosition b)
{
    // The inverse of toBeats over the same sections: with the tempos of the example there, beat 9
    // is 8 * 60 / 120 = 4 s plus 1 * 60 / 60 = 1 s, so 5 s.
    sync();
    double seconds = 0.0;
    double beat = 0.0;
    const double target = b.inBeats();

    for (int i = 0; i < settings.size(); ++i)
    {
        const double bpm = settings[i]->getBpm();
        const bool last = i + 1 == settings.size();
        const double end = last ? target : juce::jmax (beat, settings[i + 1]->getStartBeat().inBeats());

        if (last || target < end)
            return TimePosition::fromSeconds (seconds + (target - beat) * 60.0 / bpm);

        seconds += (end - beat) * 60.0 / bpm;
        beat = end;
    }

    return TimePosition::fromSeconds (seconds);
}

BeatRange TempoSequence::toBeats (TimeRange r)
{
    return { toBeats (r.getStart()), toBeats (r.getEnd()) };
}

double TempoSequence::getBeatsPerBar() const
{
    // A beat is a quarter note whatever the denominator: 6/8 gives 6 * 4 / 8 = 3 beats.
    return getTimeSigNumerator() * 4.0 / getTimeSigDenominator();
}

BarsAndBeats TempoSequence::toBarsAndBeats (TimePosition t)
{
    // Bars count from 0, and floor carries that below zero: in 4/4, beat -1 is bar -1 with 3
    // beats.
    const double beats = toBeats (t).inBeats();
    const double perBar = getBeatsPerBar();
    // A time computed from a bar start may land a hair before it.
    const double bars = std::floor (beats / perBar + 1.0e-9);
    // Limited while still a double, because casting a value outside int's range is undefined.
    const double clampedBars = juce::jlimit (static_cast<double> (std::numeric_limits<int>::min()),
                                             static_cast<double> (std::numeric_limits<int>::max()),
                                             std::isfinite (bars) ? bars : 0.0);
    // The nudge above can choose a bar that starts just after the time; the tiny negative rest
    // then becomes 0.
    return { static_cast<int> (clampedBars), BeatDuration::fromBeats (juce::jmax (0.0, beats - clampedBars * perBar)) };
}

TimePosition TempoSequence::toTime (BarsAndBeats bb)
{
    // In 3/4, 2 bars and 1.5 beats make beat 7.5.
    return toTime (BeatPosition::fromBeats (bb.bars * getBeatsPerBar() + bb.beats.inBeats()));
}

} // namespace engine
