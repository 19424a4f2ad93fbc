/*
 * Presents the track nodes of an edit's ValueTree as objects. Names, mute, solo and the output
 * device ID are stored in the tree, and the setters write there. Mute and solo are also mirrored
 * in flags, which a tree listener refreshes when the properties change by another route. Each
 * track builds its children from its own child nodes, and the parent links set on the way let
 * mute, solo and folder queries climb upwards.
 */
#include "engine/Track.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"

namespace engine
{

//==============================================================================
Track::Track (Edit& e, const juce::ValueTree& v)
    : EditObject (e, v), itemID (EditItemID::fromID (v)), pluginList (*this)
{
    // The listener reports only later changes, so the flags have to be loaded once from the
    // properties already in the tree.
    readFlags();
    state.addListener (this);

    // The list builds a child through createForState, whose constructor builds its own list in
    // turn, so a nested folder comes up with its whole subtree. The last callback keeps
    // parentTrack in step as children are attached and detached.
    childTracks = std::make_unique<TreeObjectList<Track>> (
        edit.getGraveyard(), state, juce::Identifier(),
        [] (const juce::ValueTree& child) { return isTrackNode (child); },
        [this] (const juce::ValueTree& child) { return createForState (edit, child); },
        [this] (Track& t, bool attached) { t.parentTrack = attached ? this : nullptr; });
    childTracks->setChangeCallback ([this] { edit.trackListChanged(); });
    childTracks->sync();
}

Track::~Track()
{
    state.removeListener (this);

    // A child held elsewhere outlives this folder.
    for (auto* child : childTracks->getObjects())
        child->parentTrack = nullptr;
}

// Must accept just the types createForState can build; a type added only here would put a null
// track in the child list.
bool Track::isTrackNode (const juce::ValueTree& v)
{
    return v.hasType (IDs::AudioTrack) || v.hasType (IDs::FolderTrack);
}

Track::Ptr Track::createForState (Edit& edit, const juce::ValueTree& v)
{
    if (v.hasType (IDs::AudioTrack))
        return new AudioTrack (edit, v);
    if (v.hasType (IDs::FolderTrack))
        return new FolderTrack (edit, v);
    return {};
}

juce::String Track::getName() const
{
    return state.getProperty (IDs::name).toString();
}

void Track::setName (const juce::String& newName)
{
    // Longer names are cut to maxNameLength. The null undo manager keeps the change out of the
    // undo history.
    state.setProperty (IDs::name, newName.substring (0, maxNameLength), nullptr);
}

void Track::setMute (bool shouldMute)
{
    state.setProperty (IDs::mute, shouldMute, nullptr);
    // A changed property has by now also passed through valueTreePropertyChanged, which runs
    // inside setProperty, so flag and tree agree on return.
    muteFlag.store (shouldMute);
}

bool Track::isMuted (bool includeParents) const
{
    if (muteFlag.load())
        return true;
    // Climbs until a muted ancestor or the top is found. An unmuted track two levels below a muted
    // folder gives true here, but false when includeParents is false.
    return includeParents && parentTrack != nullptr && parentTrack->isMuted (true);
}

void Track::setSolo (bool shouldSolo)
{
    state.setProperty (IDs::solo, shouldSolo, nullptr);
    soloFlag.store (shouldSolo);
}

bool Track::isSolo (bool includeParents) const
{
    if (soloFlag.load())
        return true;
    return includeParents && parentTrack != nullptr && parentTrack->isSolo (true);
}

FolderTrack* Track::getParentFolderTrack() const
{
    for (auto* t = parentTrack; t != nullptr; t = t->parentTrack)
        if (auto* f = dynamic_cast<FolderTrack*> (t))
            return f;
    return nullptr;
}

bool Track::isLive() const
{
    // Judged by the tree, not by parentTrack: a track object still referenced after its node left
    // the edit is no longer live.
    return state.isAChildOf (edit.state);
}

void Track::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    // A ValueTree listener also hears changes in nested nodes, such as child tracks and the Output
    // node; those are not this track's own properties.
    if (tree != state)
        return;

    if (property == IDs::id)
        itemID = EditItemID::fromID (state);
    else if (property == IDs::mute || property == IDs::solo)
        readFlags();
}

void Track::readFlags()
{
    // A missing property counts as false.
    muteFlag.store (static_cast<bool> (state.getProperty (IDs::mute, false)));
    soloFlag.store (static_cast<bool> (state.getProperty (IDs::solo, false)));
}

//==============================================================================
AudioTrack::AudioTrack (Edit& e, const juce::ValueTree& v)
    : ClipTrack (e, v), output (*this), clipSlots (std::make_unique<ClipSlotList> (*this))
{
}

juce::String AudioTrack::getName() const
{
    auto name = Track::getName();
    if (name.isNotEmpty())
        return name;

    // The fallback name is worked out on each call and not stored, so it follows the track's
    // position: the third audio track, if unnamed, is "Track 3" until it moves. Folders are not
    // counted. A track absent from the list has index -1 and gets no number.
    const int index = getAudioTracks (edit).indexOf (this);
    return index >= 0 ? "Track " + juce::String (index + 1) : juce::String ("Track");
}

VolumeAndPanPlugin* AudioTrack::getVolumePlugin() const
{
    return pluginList.findFirstPluginOfType<VolumeAndPanPlugin>();
}

LevelMeterPlugin* AudioTrack::getLevelMeterPlugin() const
{
    return pluginList.findFirstPluginOfType<LevelMeterPlugin>();
}

//==============================================================================
bool FolderTrack::isSubmix() const
{
    // A VCA plugin takes precedence: a folder with both plugins is no submix, nor is one with
    // neither.
    return getVCAPlugin() == nullptr && getVolumePlugin() != nullptr;
}

VCAPlugin* FolderTrack::getVCAPlugin() const
{
    return pluginList.findFirstPluginOfType<VCAPlugin>();
}

VolumeAndPanPlugin* FolderTrack::getVolumePlugin() const
{
    return pluginList.findFirstPluginOfType<VolumeAndPanPlugin>();
}

// Depth first, each parent ahead of its children. With B and D below t, and C inside B, the result
// is B, C, D when recursive and B, D otherwise; t itself is left out.
static void addTracksBelow (const Track& t, bool recursive, juce::ReferenceCountedArray<Track>& result)
{
    for (auto* child : t.getChildTracks())
    {
        result.add (child);
        if (recursive)
            addTracksBelow (*child, true, result);
    }
}

juce::ReferenceCountedArray<Track> FolderTrack::getAllSubTracks (bool recursive) const
{
    juce::ReferenceCountedArray<Track> result;
    addTracksBelow (*this, recursive, result);
    return result;
}

//==============================================================================
juce::ReferenceCountedArray<Track> getAllTracks (const Edit& edit)
{
    return edit.getFlattenedTracks();
}

juce::ReferenceCountedArray<AudioTrack> getAudioTracks (const Edit& edit)
{
    return edit.getFlattenedAudioTracks();
}

//==============================================================================
TrackOutput::TrackOutput (AudioTrack& t) : owner (t) {}

void TrackOutput::setOutputToDeviceID (const juce::String& deviceID)
{
    auto node = owner.state.getOrCreateChildWithName (IDs::Output, nullptr);
    node.setProperty (IDs::deviceID, deviceID, nullptr);
}

juce::String TrackOutput::getOutputDeviceID() const
{
    // Without an Output node the lookup gives an invalid tree, whose property reads as an empty
    // string, so asking never creates the node.
    return owner.state.getChildWithName (IDs::Output).getProperty (IDs::deviceID).toString();
}

// The result is null when no ID is set; the flag has no effect.
OutputDevice* TrackOutput::getOutputDevice (bool) const
{
    const auto id = getOutputDeviceID();
    if (id.isEmpty())
        return nullptr;
    return owner.edit.engine.getDeviceManager().findOutputDeviceForID (id);
}

juce::String TrackOutput::getOutputName() const
{
    if (auto* d = getOutputDevice (false))
        return d->getName();
    return {};
}

} // namespace engine
