/*
 * Adds clips to a track and looks them up, with the ValueTree as the source of truth. An insert
 * method checks its input, builds a detached node with a fresh ID and appends it to the Clips
 * child; the clip list then makes the object, which is found again by that ID. A clip's track
 * pointer is set and cleared by the list's attach callback.
 */
#include "engine/Edit.h"
#include "engine/Identifiers.h"
#include "engine/MidiClip.h"
#include "engine/Track.h"
#include "engine/WaveAudioClip.h"

#include <cmath>

namespace engine
{

ClipTrack::ClipTrack (Edit& e, const juce::ValueTree& v) : Track (e, v)
{
    clips = std::make_unique<TreeObjectList<Clip>> (
        edit.getGraveyard(), state, IDs::Clips,
        [] (const juce::ValueTree& child) { return Clip::isClipNode (child); },
        [this] (const juce::ValueTree& child) { return Clip::createForState (edit, child); },
        [this] (Clip& c, bool attached) { c.clipTrack = attached ? this : nullptr; });
    clips->sync();
}

ClipTrack::~ClipTrack()
{
    for (auto* c : clips->getObjects())
        c->clipTrack = nullptr;
}

const juce::ReferenceCountedArray<Clip>& ClipTrack::getClips() const
{
    return clips->getObjects();
}

Clip* ClipTrack::findClipForID (EditItemID id) const
{
    for (auto* c : getClips())
        if (c->itemID == id)
            return c;
    return nullptr;
}

juce::ValueTree ClipTrack::addClipNode (juce::ValueTree node)
{
    state.getOrCreateChildWithName (IDs::Clips, nullptr).appendChild (node, nullptr);
    return node;
}

// Only MIDI clips can be made from a range alone; other types return null.
Clip::Ptr ClipTrack::insertNewClip (ClipType type, TimeRange range, SelectionManager* sm)
{
    if (type == ClipType::midi)
        return insertMIDIClip (range, sm).get();
    return {};
}

MidiClip::Ptr ClipTrack::insertMIDIClip (TimeRange range, SelectionManager*)
{
    const double start = range.getStart().inSeconds(), end = range.getEnd().inSeconds();
    // A clip of zero length is accepted, but a reversed range is not.
    if (! isLive() || ! std::isfinite (start) || ! std::isfinite (end) || end < start)
        return {};

    juce::ValueTree node (IDs::MidiClip);
    edit.createNewItemID().writeID (node, nullptr);
    node.setProperty (IDs::name, "MIDI Clip", nullptr);
    node.setProperty (IDs::start, start, nullptr);
    node.setProperty (IDs::length, end - start, nullptr);
    node.setProperty (IDs::offset, 0.0, nullptr);

    const auto id = EditItemID::fromID (node);
    addClipNode (node);
    return dynamic_cast<MidiClip*> (findClipForID (id));
}

WaveAudioClip::Ptr ClipTrack::insertWaveClip (const juce::String& name, const juce::File& file, ClipPosition position,
                                              bool deleteExisting)
{
    const double start = position.getStart().inSeconds(), end = position.getEnd().inSeconds();
    const double offset = position.getOffset().inSeconds();
    // Checked before anything is deleted, so a refused call leaves the track unchanged.
    if (! isLive() || ! std::isfinite (start) || ! std::isfinite (end) || ! std::isfinite (offset))
        return {};

    if (deleteExisting)
    {
        // A copy, because removing a clip changes the list being walked.
        auto existing = getClips();
        for (auto* c : existing)
        {
            const auto p = c->getPosition();
            // Ranges that merely touch do not overlap: with a new clip at 4 to 6 s, one at 2 to 4
            // s stays, since 4 < 4 is false, and one at 3 to 5 s is removed whole.
            if (p.getStart().inSeconds() < end && start < p.getEnd().inSeconds())
                c->removeFromParent();
        }
    }

    juce::ValueTree node (IDs::AudioClip);
    edit.createNewItemID().writeID (node, nullptr);
    node.setProperty (IDs::name, name, nullptr);
    node.setProperty (IDs::source, file.getFullPathName(), nullptr);
    node.setProperty (IDs::start, start, nullptr);
    // Unlike in insertMIDIClip, an end before the start gives a clip of length 0 rather than null.
    node.setProperty (IDs::length, juce::jmax (0.0, end - start), nullptr);
    node.setProperty (IDs::offset, juce::jmax (0.0, offset), nullptr);

    const auto id = EditItemID::fromID (node);
    addClipNode (node);
    return dynamic_cast<WaveAudioClip*> (findClipForID (id));
}

} // namespace engine
