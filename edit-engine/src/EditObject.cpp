/*
 * Keeps retired edit objects alive until their tree node comes back, and counts edit objects
 * destroyed inside an audio block. ScopedAudioBlock marks the current thread, and the EditObject
 * destructor reports to noteRelease, which counts only while that mark is set.
 */
#include "engine/EditObject.h"

namespace engine
{

EditObject::~EditObject()
{
    realtime::noteRelease();
}

void Graveyard::retire (EditObject* object)
{
    if (object != nullptr)
        objects.addIfNotAlreadyThere (object);
}

EditObject::Ptr Graveyard::reclaim (const juce::ValueTree& node)
{
    for (int i = 0; i < objects.size(); ++i)
    {
        if (objects.getUnchecked (i)->state == node)
        {
            // The reference is taken before the removal, so the object survives when the list lets
            // go of it.
            EditObject::Ptr found = objects.getUnchecked (i);
            objects.remove (i);
            return found;
        }
    }
    return {};
}

namespace realtime
{
    namespace
    {
        thread_local bool inAudioBlock = false;
        std::atomic<int> releasesInAudioBlocks { 0 };
    }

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
