/*
 * Counts live wrapper objects, keeps retired ones for reuse by their state node, and records
 * objects destroyed while their thread is inside an audio block. The destructor feeds that record
 * through noteRelease, which checks a per-thread flag set by ScopedAudioBlock.
 */
#include "engine/EditObject.h"

namespace engine
{

namespace
{
    std::atomic<int> liveObjects { 0 };
}

EditObject::EditObject (Edit& e, const juce::ValueTree& v) : edit (e), state (v)
{
    liveObjects.fetch_add (1, std::memory_order_relaxed);
}

EditObject::~EditObject()
{
    liveObjects.fetch_sub (1, std::memory_order_relaxed);
    realtime::noteRelease();
}

int EditObject::getNumLiveObjects() noexcept
{
    return liveObjects.load (std::memory_order_relaxed);
}

void Graveyard::retire (EditObject* object)
{
    if (object != nullptr)
        objects.addIfNotAlreadyThere (object);
}

// Matches by node identity, since ValueTree equality means the same underlying node, not equal
// content. The local pointer holds the object while remove drops the list's reference.
EditObject::Ptr Graveyard::reclaim (const juce::ValueTree& node)
{
    for (int i = 0; i < objects.size(); ++i)
    {
        if (objects.getUnchecked (i)->state == node)
        {
            EditObject::Ptr found = objects.getUnchecked (i);
            objects.remove (i);
            return found;
        }
    }
    return {};
}

// A count of 1 means this list is the sole owner. If A holds B, the first pass frees A, the second
// frees B, and 2 is returned.
int Graveyard::releaseUnused()
{
    // A released wrapper may let go of others kept here, so look again until
    // a pass finds nothing. They are taken out of the list before they die.
    int released = 0;
    for (;;)
    {
        juce::ReferenceCountedArray<EditObject> unused;
        for (int i = objects.size(); --i >= 0;)
            if (objects.getObjectPointerUnchecked (i)->getReferenceCount() == 1)
                unused.add (objects.removeAndReturn (i));

        if (unused.isEmpty())
            return released;
        released += unused.size();
    }
}

namespace realtime
{
    namespace
    {
        thread_local bool inAudioBlock = false;
        std::atomic<int> releasesInAudioBlocks { 0 };
    }

    // Saving the previous value lets blocks nest without the inner one clearing the flag.
    ScopedAudioBlock::ScopedAudioBlock() : previous (inAudioBlock) { inAudioBlock = true; }
    ScopedAudioBlock::~ScopedAudioBlock() { inAudioBlock = previous; }

    bool isInAudioBlock() noexcept { return inAudioBlock; }

    void noteRelease() noexcept
    {
        if (inAudioBlock)
            releasesInAudioBlocks.fetch_add (1);
    }

    int getReleasesInAudioBlocks() noexcept { return releasesInAudioBlocks.load(); }
} // namespace realtime

} // namespace engine
