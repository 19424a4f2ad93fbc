#pragma once

#include "engine/Time.h"

#include <juce_data_structures/juce_data_structures.h>

namespace engine
{

class Edit;
class TempoSequence;

// A position as whole bars from the start (bar 0 first) and the beats into
// that bar. One beat is a quarter note.
struct BarsAndBeats
{
    int bars = 0;
    BeatDuration beats;
};

// One tempo point: a BPM (20..300) from a start beat on.
class TempoSetting
{
public:
    TempoSetting (TempoSequence&, juce::ValueTree);

    static constexpr double minBPM = 20.0, maxBPM = 300.0;

    double getBpm() const;
    void setBpm (double);   // clamped to 20..300
    BeatPosition getStartBeat() const;

    juce::ValueTree state;

private:
    TempoSequence& sequence;
};

// The Edit's tempo points and time signature. Tempo is constant between
// points. Nodes that are missing read as 120 BPM and 4/4, and are created
// on the first change.
class TempoSequence
{
public:
    explicit TempoSequence (Edit&);
    ~TempoSequence();

    int getNumTempos() const;   // at least 1
    TempoSetting* getTempo (int index);
    const TempoSetting& getTempoAt (TimePosition);

    int getTimeSigNumerator() const;
    int getTimeSigDenominator() const;
    void setTimeSignature (int numerator, int denominator);

    BeatPosition toBeats (TimePosition);
    TimePosition toTime (BeatPosition);
    BeatRange toBeats (TimeRange);

    // Bars follow the one time signature from beat 0.
    double getBeatsPerBar() const;
    BarsAndBeats toBarsAndBeats (TimePosition);
    TimePosition toTime (BarsAndBeats);

    Edit& getEdit() const { return edit; }

    // Destroys the settings replaced since the last call (see
    // Edit::releaseRetiredObjects).
    void releaseRetiredSettings() { retired.clear(); }

private:
    friend class TempoSetting;
    juce::ValueTree getSequenceNode() const;
    juce::ValueTree getOrCreateSequenceNode();
    void attach (TempoSetting&);
    void sync();

    Edit& edit;
    juce::OwnedArray<TempoSetting> settings;
    juce::OwnedArray<TempoSetting> retired;   // handed out earlier; valid until released
};

} // namespace engine
