#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>

namespace engine
{

class Edit;

// Base of every wrapper of an Edit's state tree (tracks, plug-ins, ...).
// Wrappers are reference counted; the tree is the truth and the wrapper
// only reads and writes it.
class EditObject : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<EditObject>;

    EditObject (Edit& e, const juce::ValueTree& v);
    ~EditObject() override;

    // Wrappers alive in the process, of every Edit. Any thread.
    static int getNumLiveObjects() noexcept;

    EditObject (const EditObject&) = delete;
    EditObject& operator= (const EditObject&) = delete;

    Edit& edit;
    juce::ValueTree state;
};

// Wrappers whose node left the tree. They stay alive (detached but readable)
// and are taken back when their very node returns (a move between parents,
// a plug-in re-inserted), until releaseUnused() lets go of the ones that no
// one else holds. Message thread.
class Graveyard
{
public:
    void retire (EditObject* object);
    EditObject::Ptr reclaim (const juce::ValueTree& node);
    bool contains (const EditObject* object) const { return objects.contains (object); }
    void clear() { objects.clear(); }
    int size() const noexcept { return objects.size(); }

    // Destroys every wrapper held by the graveyard alone and returns how many
    // went. Should such a wrapper's node ever return, its list builds a new
    // wrapper from it. Call it only where no caller keeps a plain pointer to
    // a removed track, clip or plug-in (between requests, not inside one).
    int releaseUnused();

private:
    juce::ReferenceCountedArray<EditObject> objects;
};

namespace realtime
{
    // Marks the current thread as running an audio block, so that releases
    // made there can be counted (they must never happen).
    struct ScopedAudioBlock
    {
        ScopedAudioBlock();
        ~ScopedAudioBlock();
        bool previous;
    };

    bool isInAudioBlock() noexcept;
    void noteRelease() noexcept;              // called by destructors of shared objects
    int getReleasesInAudioBlocks() noexcept;  // debug counter for tests
} // namespace realtime

} // namespace engine
