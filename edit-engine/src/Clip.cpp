/*
 * Gives typed access to one clip node of the Edit's ValueTree. Name, position and loop range are
 * read from the tree on demand and written straight back, while the item ID is cached and
 * refreshed when its property changes. The constructor registers the object as a tree listener,
 * and the callbacks pass property changes on to clipStateChanged and stop a launch handle once the
 * clip is no longer under the Edit's root.
 */
#include "engine/Clip.h"

#include "engine/Edit.h"
#include "engine/Identifiers.h"
#include "engine/LaunchHandle.h"
#include "engine/MidiClip.h"
#include "engine/WaveAudioClip.h"

namespace engine
{

Clip::Clip (Edit& e, const juce::ValueTree& v) : EditObject (e, v), itemID (EditItemID::fromID (v))
{
    state.addListener (this);
}

Clip::~Clip()
{
    state.removeListener (this);
}

bool Clip::isClipNode (const juce::ValueTree& v)
{
    return v.hasType (IDs::MidiClip) || v.hasType (IDs::AudioClip);
}

Clip::Ptr Clip::createForState (Edit& edit, const juce::ValueTree& v)
{
    if (v.hasType (IDs::MidiClip))
        return new MidiClip (edit, v);
    if (v.hasType (IDs::AudioClip))
        return new WaveAudioClip (edit, v);
    return {};
}

juce::String Clip::getName() const
{
    return state.getProperty (IDs::name).toString();
}

void Clip::setName (const juce::String& name)
{
    state.setProperty (IDs::name, name, nullptr);
}

ClipPosition Clip::getPosition() const
{
    const double start = state.getProperty (IDs::start, 0.0);
    const double length = state.getProperty (IDs::length, 0.0);
    const double offset = state.getProperty (IDs::offset, 0.0);
    return { { TimePosition::fromSeconds (start), TimeDuration::fromSeconds (length) },
             TimeDuration::fromSeconds (offset) };
}

// Start is stored as given, but a negative length or offset becomes 0. The three writes are
// separate, so a listener called for the new start still reads the old length and offset.
void Clip::setPosition (ClipPosition p)
{
    state.setProperty (IDs::start, p.getStart().inSeconds(), nullptr);
    state.setProperty (IDs::length, juce::jmax (0.0, p.getLength().inSeconds()), nullptr);
    state.setProperty (IDs::offset, juce::jmax (0.0, p.getOffset().inSeconds()), nullptr);
}

void Clip::removeFromParent()
{
    auto parent = state.getParent();
    if (parent.isValid())
        parent.removeChild (state, nullptr);
}

bool Clip::isLive() const
{
    return state.isAChildOf (edit.state);
}

BeatRange Clip::getLoopRangeBeats() const
{
    const double start = state.getProperty (IDs::loopStartBeats, 0.0);
    const double length = state.getProperty (IDs::loopLengthBeats, 0.0);
    return { BeatPosition::fromBeats (start), BeatDuration::fromBeats (juce::jmax (0.0, length)) };
}

void Clip::setLoopRangeBeats (BeatRange r)
{
    state.setProperty (IDs::loopStartBeats, r.getStart().inBeats(), nullptr);
    state.setProperty (IDs::loopLengthBeats, juce::jmax (0.0, r.getLength().inBeats()), nullptr);
}

// Created on first request and then handed out again; a clip whose handle was never requested has
// nothing to stop when it leaves the tree.
std::shared_ptr<LaunchHandle> Clip::getLaunchHandle()
{
    if (launchHandle == nullptr)
        launchHandle = std::make_shared<LaunchHandle>();
    return launchHandle;
}

void Clip::valueTreeParentChanged (juce::ValueTree&)
{
    // Also called when an ancestor (the track, a slot) leaves the tree.
    if (! moving && launchHandle != nullptr && ! isLive())
        launchHandle->stop (std::nullopt);
}

void Clip::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    // ValueTree listeners also hear changes in child nodes, which are not properties of the clip
    // itself.
    if (tree != state)
        return;

    // Refreshed before clipStateChanged, so code run from there sees the new ID.
    if (property == IDs::id)
        itemID = EditItemID::fromID (state);

    clipStateChanged (property);
}

} // namespace engine
