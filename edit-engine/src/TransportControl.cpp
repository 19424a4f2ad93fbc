/*
 * Controls playback of one edit: it starts and stops play, holds position and loop settings, and
 * owns the playback context. Loop settings live in the edit's Transport node and are copied into
 * atomics by readState, which the getters use. A position change is posted as a request, and reads
 * return the requested value until the applied generation matches. A context is built before it is
 * published to the device manager and withdrawn before it is destroyed.
 */
#include "engine/TransportControl.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"

namespace engine
{

namespace
{
    void assertMessageThread()
    {
        // With no message manager in existence the check passes.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        jassert (mm == nullptr || mm->isThisTheMessageThread());
        juce::ignoreUnused (mm);
    }
}

TransportControl::TransportControl (Edit& e) : edit (e)
{
    readState();
}

TransportControl::~TransportControl()
{
    freePlaybackContext();
}

void TransportControl::play (bool)
{
    ensureContextAllocated (false);
    playing.store (true);
}

void TransportControl::stop (bool, bool, bool)
{
    playing.store (false);
}

TimePosition TransportControl::getPosition() const noexcept
{
    if (requestGeneration.load() != appliedGeneration.load())
        return TimePosition::fromSeconds (requestedPosition.load());
    return TimePosition::fromSeconds (currentPosition.load());
}

void TransportControl::setPosition (TimePosition t)
{
    // The position is stored before the generation is raised, so whoever sees the new generation
    // also finds the new position.
    requestedPosition.store (clampToTimeline (t).inSeconds());
    requestGeneration.fetch_add (1);
}

juce::ValueTree TransportControl::getOrCreateState()
{
    return edit.state.getOrCreateChildWithName (IDs::Transport, nullptr);
}

void TransportControl::setLoopRange (TimeRange r)
{
    assertMessageThread();
    auto node = getOrCreateState();
    node.setProperty (IDs::loopStart, clampToTimeline (r.getStart()).inSeconds(), nullptr);
    node.setProperty (IDs::loopEnd, clampToTimeline (r.getEnd()).inSeconds(), nullptr);
    readState();
}

TimeRange TransportControl::getLoopRange() const noexcept
{
    return { TimePosition::fromSeconds (loopStart.load()), TimePosition::fromSeconds (loopEnd.load()) };
}

void TransportControl::setLooping (bool shouldLoop)
{
    assertMessageThread();
    getOrCreateState().setProperty (IDs::looping, shouldLoop, nullptr);
    readState();
}

void TransportControl::readState()
{
    // Without a Transport node this is an invalid tree, and the defaults below give a 0 to 0 loop
    // that is off.
    auto node = edit.state.getChildWithName (IDs::Transport);
    // A loaded file may hold any number.
    const auto bound = [&node] (const juce::Identifier& id) {
        return clampToTimeline (TimePosition::fromSeconds (static_cast<double> (node.getProperty (id, 0.0)))).inSeconds();
    };
    loopStart.store (bound (IDs::loopStart));
    loopEnd.store (bound (IDs::loopEnd));
    looping.store (static_cast<bool> (node.getProperty (IDs::looping, false)));
}

void TransportControl::ensureContextAllocated (bool alwaysReallocate)
{
    assertMessageThread();

    if (context != nullptr && ! alwaysReallocate)
        return;

    freePlaybackContext();
    context = std::make_unique<EditPlaybackContext> (*this);
    // Rebuilding comes before publishing, so the device manager is not handed a context without
    // its graph.
    context->rebuildNow();
    edit.engine.getDeviceManager().publishContext (context.get());
}

void TransportControl::freePlaybackContext()
{
    if (context == nullptr)
        return;

    auto& dm = edit.engine.getDeviceManager();
    // Withdraws only this transport's own context; one published by another edit stays in place.
    if (dm.getPublishedContext() == context.get())
        dm.publishContext (nullptr);

    context.reset();
}

} // namespace engine
