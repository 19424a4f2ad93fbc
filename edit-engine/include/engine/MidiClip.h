#pragma once

#include "engine/Clip.h"

#include <vector>

namespace engine
{

// One note of a clip's sequence, read from its node.
class MidiNote
{
public:
    explicit MidiNote (const juce::ValueTree& node);

    int getNoteNumber() const { return number; }
    BeatPosition getStartBeat() const { return BeatPosition::fromBeats (start); }   // from the clip's start
    BeatDuration getLengthBeats() const { return BeatDuration::fromBeats (length); }
    BeatPosition getEndBeat() const { return BeatPosition::fromBeats (start + length); }
    int getVelocity() const { return velocity; }
    int getColour() const { return colour; }

    juce::ValueTree state;

private:
    int number = 60, velocity = 100, colour = 0;
    double start = 0.0, length = 0.0;
};

// A clip's notes, kept as "Note" children of its sequence node.
class MidiList
{
public:
    explicit MidiList (juce::ValueTree clipNode);

    // Pitch and velocity are clamped to 0..127, a negative length to 0.
    // Notes outside the clip's range and duplicates are kept.
    void addNote (int pitch, BeatPosition startBeat, BeatDuration lengthInBeats, int velocity,
                  int colourIndex, juce::UndoManager*);

    // Ordered by start beat; notes starting together keep insertion order.
    std::vector<MidiNote> getNotes() const;
    int getNumNotes() const;
    void clear (juce::UndoManager*);

private:
    juce::ValueTree getSequenceNode() const;
    juce::ValueTree clip;
};

class MidiClip : public Clip
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MidiClip>;

    MidiClip (Edit&, const juce::ValueTree&);

    MidiList& getSequence() { return sequence; }
    const MidiList& getSequence() const { return sequence; }

private:
    MidiList sequence;
};

} // namespace engine
