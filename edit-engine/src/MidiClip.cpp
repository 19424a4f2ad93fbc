/*
 * Stores a MIDI clip's notes as child nodes of the clip's state tree and reads them back as note
 * objects. The sequence node is made when a note is first added; the readers treat its absence as
 * an empty list.
 */
#include "engine/MidiClip.h"

#include "engine/Identifiers.h"

#include <algorithm>

namespace engine
{

// Properties that are missing read as pitch 60, velocity 100 and a zero-length note at beat 0.
MidiNote::MidiNote (const juce::ValueTree& node)
    : state (node),
      number (node.getProperty (IDs::pitch, 60)),
      velocity (node.getProperty (IDs::velocity, 100)),
      colour (node.getProperty (IDs::colour, 0)),
      start (node.getProperty (IDs::startBeat, 0.0)),
      length (node.getProperty (IDs::lengthBeats, 0.0))
{
}

//==============================================================================
MidiList::MidiList (juce::ValueTree clipNode) : clip (std::move (clipNode)) {}

juce::ValueTree MidiList::getSequenceNode() const
{
    return clip.getChildWithName (IDs::MidiSequence);
}

void MidiList::addNote (int pitch, BeatPosition startBeat, BeatDuration lengthInBeats, int velocity,
                        int colourIndex, juce::UndoManager* um)
{
    // A start that is not finite becomes 0; a negative one is kept.
    const double start = std::isfinite (startBeat.inBeats()) ? startBeat.inBeats() : 0.0;
    const double length = std::isfinite (lengthInBeats.inBeats()) ? juce::jmax (0.0, lengthInBeats.inBeats()) : 0.0;

    juce::ValueTree note (IDs::Note);
    // The node is not in the tree yet, so its properties need no undo steps; the append below
    // records the note as a whole.
    note.setProperty (IDs::pitch, juce::jlimit (0, 127, pitch), nullptr);
    note.setProperty (IDs::startBeat, start, nullptr);
    note.setProperty (IDs::lengthBeats, length, nullptr);
    note.setProperty (IDs::velocity, juce::jlimit (0, 127, velocity), nullptr);
    note.setProperty (IDs::colour, colourIndex, nullptr);
    clip.getOrCreateChildWithName (IDs::MidiSequence, um).appendChild (note, um);
}

std::vector<MidiNote> MidiList::getNotes() const
{
    std::vector<MidiNote> notes;
    for (auto child : getSequenceNode())
        if (child.hasType (IDs::Note))
            notes.emplace_back (child);

    // Children need not lie in time order. A stable sort keeps their stored order for notes
    // sharing a start beat.
    std::stable_sort (notes.begin(), notes.end(),
                      [] (const MidiNote& a, const MidiNote& b) { return a.getStartBeat() < b.getStartBeat(); });
    return notes;
}

int MidiList::getNumNotes() const
{
    int count = 0;
    for (auto child : getSequenceNode())
        if (child.hasType (IDs::Note))
            ++count;
    return count;
}

void MidiList::clear (juce::UndoManager* um)
{
    auto node = getSequenceNode();
    if (node.isValid())
        node.removeAllChildren (um);
}

//==============================================================================
MidiClip::MidiClip (Edit& e, const juce::ValueTree& v) : Clip (e, v), sequence (state) {}

} // namespace engine
