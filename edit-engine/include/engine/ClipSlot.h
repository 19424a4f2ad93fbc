#pragma once

#include "engine/Clip.h"
#include "engine/TreeObjectList.h"

#include <memory>

namespace engine
{

class AudioTrack;

// One launcher slot of a track: a "ClipSlot" node that holds at most one
// clip node, so slot clips are saved and loaded with the track. Message
// thread.
class ClipSlot : public EditObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<ClipSlot>;

    ClipSlot (Edit&, const juce::ValueTree&, AudioTrack& owner);
    ~ClipSlot() override;

    EditItemID itemID;

    Clip* getClip() const;

    // Moves the clip here from the timeline or from another slot; it keeps
    // its id and its launch handle. A previous occupant is deleted from the
    // Edit (its handle stops). Null empties the slot.
    void setClip (Clip*);

    AudioTrack* getTrack() const { return track; }

private:
    friend class ClipSlotList;
    // The owning track, or null once the slot left it; its clips follow.
    void setTrack (AudioTrack*);

    AudioTrack* track;
    std::unique_ptr<TreeObjectList<Clip>> clips;
};

// A track's slots, in its "Slots" node. Counts are per track; a new track
// has none.
class ClipSlotList
{
public:
    explicit ClipSlotList (AudioTrack& owner);
    ~ClipSlotList();

    // In order; never null.
    juce::Array<ClipSlot*> getClipSlots() const;
    int size() const { return list->getObjects().size(); }

    void ensureNumberOfSlots (int);   // grows, never shrinks
    void setNumberOfSlots (int);      // removed slots delete their clips from the Edit

private:
    AudioTrack& owner;
    std::unique_ptr<TreeObjectList<ClipSlot>> list;
};

// Scenes of the launcher grid: none yet, so scene names never match.
class SceneList
{
public:
    int getNumScenes() const { return 0; }
    juce::String getSceneName (int) const { return {}; }
};

} // namespace engine
