/*
 * Mirrors a track's slot nodes, and the clip nodes inside them, as objects. The methods edit the
 * state tree, and the object lists follow it and run the attach callbacks that set the back
 * pointers. Those pointers are raw, so both destructors clear them for objects that are held
 * elsewhere.
 */
#include "engine/ClipSlot.h"

#include "engine/Edit.h"
#include "engine/Identifiers.h"
#include "engine/LaunchHandle.h"
#include "engine/Track.h"

namespace engine
{

ClipSlot::ClipSlot (Edit& e, const juce::ValueTree& v, AudioTrack& owner)
    : EditObject (e, v), itemID (EditItemID::fromID (v)), track (&owner)
{
    clips = std::make_unique<TreeObjectList<Clip>> (
        edit.getGraveyard(), state, juce::Identifier(),
        [] (const juce::ValueTree& child) { return Clip::isClipNode (child); },
        [this] (const juce::ValueTree& child) { return Clip::createForState (edit, child); },
        [this] (Clip& c, bool attached)
        {
            c.clipSlot = attached ? this : nullptr;
            c.clipTrack = attached ? track : nullptr;
        });
    clips->sync();
}

ClipSlot::~ClipSlot()
{
    for (auto* c : clips->getObjects())
    {
        c->clipSlot = nullptr;
        c->clipTrack = nullptr;
    }
}

void ClipSlot::setTrack (AudioTrack* newTrack)
{
    track = newTrack;
    for (auto* c : clips->getObjects())
        c->clipTrack = newTrack;
}

Clip* ClipSlot::getClip() const
{
    return clips->getObjects().getFirst().get();
}

void ClipSlot::setClip (Clip* clip)
{
    if (clip == getClip() || (clip != nullptr && &clip->edit != &edit))
        return;

    // The occupant leaves the Edit; with it gone the slot holds one clip.
    const auto occupants = clips->getObjects();   // a copy: the list changes below
    for (auto* old : occupants)
        old->removeFromParent();

    if (clip == nullptr)
        return;

    // Holds the clip while its node has no parent, when no list may be keeping it alive.
    const Clip::Ptr keep (clip);
    // A ValueTree node has one parent at most, so it must leave the old one before the append. The
    // flag spans both steps to mark them as a single move.
    clip->moving = true;
    clip->removeFromParent();
    state.appendChild (clip->state, nullptr);
    clip->moving = false;
}

//==============================================================================
ClipSlotList::ClipSlotList (AudioTrack& t) : owner (t)
{
    auto& edit = owner.edit;
    list = std::make_unique<TreeObjectList<ClipSlot>> (
        edit.getGraveyard(), owner.state, IDs::Slots,
        [] (const juce::ValueTree& v) { return v.hasType (IDs::ClipSlot); },
        [this, &edit] (const juce::ValueTree& v) { return ClipSlot::Ptr (new ClipSlot (edit, v, owner)); },
        [this] (ClipSlot& s, bool attached) { s.setTrack (attached ? &owner : nullptr); });
    list->sync();
}

ClipSlotList::~ClipSlotList()
{
    // A slot held elsewhere outlives this track.
    for (auto* slot : list->getObjects())
        slot->setTrack (nullptr);
}

juce::Array<ClipSlot*> ClipSlotList::getClipSlots() const
{
    juce::Array<ClipSlot*> result;
    for (auto* s : list->getObjects())
        result.add (s);
    return result;
}

void ClipSlotList::ensureNumberOfSlots (int n)
{
    if (n <= size())
        return;

    auto container = owner.state.getOrCreateChildWithName (IDs::Slots, nullptr);
    // The loop ends only because each append raises size() at once. With 2 slots and n = 4 it
    // appends two nodes.
    while (size() < n)
    {
        juce::ValueTree slot (IDs::ClipSlot);
        // The ID goes in before the append, because the ClipSlot constructor reads it from the
        // node.
        owner.edit.createNewItemID().writeID (slot, nullptr);
        container.appendChild (slot, nullptr);
    }
}

void ClipSlotList::setNumberOfSlots (int n)
{
    n = juce::jmax (0, n);
    ensureNumberOfSlots (n);

    // Slots go from the end, so the remaining ones keep their indices; n of 0 or below removes
    // them all.
    while (size() > n)
        list->getContainer().removeChild (list->getObjects().getLast()->state, nullptr);
}

} // namespace engine
