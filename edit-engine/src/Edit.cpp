/*
 * Owns the state tree of an edit and keeps the runtime objects in step with it. Tracks are added,
 * moved and deleted by changing nodes; the track list turns nodes into Track objects, while the
 * tree listener counts the change and asks the playback context for a rebuild where the graph
 * depends on it. The flattened track arrays are caches that are rebuilt on demand after the track
 * list changes. New IDs come from a counter that starts above the largest ID in the tree.
 */
#include "engine/Edit.h"

#include "engine/Clip.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"

namespace engine
{

namespace
{
    std::uint64_t largestID (const juce::ValueTree& v)
    {
        std::uint64_t largest = EditItemID::fromID (v).getRawID();
        for (auto child : v)
            largest = std::max (largest, largestID (child));
        return largest;
    }

    // The index counts all children, not just tracks, because tracks share their parent with nodes
    // such as TempoSequence and Transport. It is -1 when the parent holds no track.
    int firstTrackIndex (const juce::ValueTree& parent)
    {
        for (int i = 0; i < parent.getNumChildren(); ++i)
            if (Track::isTrackNode (parent.getChild (i)))
                return i;
        return -1;
    }
}

// A valid tree is shared, not copied: ValueTree is a handle, so changes made through the caller's
// handle reach this Edit too. An invalid one is replaced by an empty state. The ID counter and the
// cached values are read before the track objects are created from the nodes.
Edit::Edit (Engine& e, juce::ValueTree v, EditRole)
    : engine (e), state (v.isValid() ? v : createEmptyState())
{
    resetNextItemID();
    rootPropertiesChanged();
    transport.readState();
    state.addListener (this);

    topLevelTracks = std::make_unique<TreeObjectList<Track>> (
        graveyard, state, juce::Identifier(),
        [] (const juce::ValueTree& child) { return Track::isTrackNode (child); },
        [this] (const juce::ValueTree& child) { return Track::createForState (*this, child); },
        [] (Track&, bool) {});
    topLevelTracks->setChangeCallback ([this] { trackListChanged(); });
    topLevelTracks->sync();
}

// The order matters. The playback context goes first, while the tracks still exist. The flattened
// arrays hold references to tracks, so they are emptied before the list goes, and the graveyard is
// cleared last because the list was given a reference to it.
Edit::~Edit()
{
    transport.freePlaybackContext();
    state.removeListener (this);
    flattenedTracks.clear();
    flattenedAudioTracks.clear();
    topLevelTracks.reset();
    graveyard.clear();
}

int Edit::releaseRetiredObjects()
{
    tempoSequence.releaseRetiredSettings();
    return graveyard.releaseUnused();
}

juce::ValueTree Edit::createEmptyState()
{
    juce::ValueTree edit (IDs::Edit);

    juce::ValueTree tempo (IDs::TempoSequence);
    tempo.setProperty (IDs::numerator, 4, nullptr);
    tempo.setProperty (IDs::denominator, 4, nullptr);
    juce::ValueTree point (IDs::Tempo);
    point.setProperty (IDs::startBeat, 0.0, nullptr);
    point.setProperty (IDs::bpm, 120.0, nullptr);
    tempo.appendChild (point, nullptr);
    edit.appendChild (tempo, nullptr);

    juce::ValueTree transportNode (IDs::Transport);
    transportNode.setProperty (IDs::loopStart, 0.0, nullptr);
    transportNode.setProperty (IDs::loopEnd, 0.0, nullptr);
    transportNode.setProperty (IDs::looping, false, nullptr);
    edit.appendChild (transportNode, nullptr);

    edit.setProperty (IDs::playInStop, false, nullptr);
    return edit;
}

std::unique_ptr<Edit> Edit::createSingleTrackEdit (Engine& e, EditRole role)
{
    auto v = createEmptyState();
    juce::ValueTree track (IDs::AudioTrack);
    // The fixed IDs 1001 to 1003 cannot clash, as the tree is new. The Edit constructor then finds
    // 1003 as the largest and hands out 1004 next.
    track.setProperty (IDs::id, "1001", nullptr);
    track.setProperty (IDs::name, juce::String(), nullptr);

    juce::ValueTree plugins (IDs::Plugins);
    juce::ValueTree volume (IDs::Plugin), level (IDs::Plugin);
    volume.setProperty (IDs::type, VolumeAndPanPlugin::xmlTypeName, nullptr);
    volume.setProperty (IDs::id, "1002", nullptr);
    level.setProperty (IDs::type, LevelMeterPlugin::xmlTypeName, nullptr);
    level.setProperty (IDs::id, "1003", nullptr);
    plugins.appendChild (volume, nullptr);
    plugins.appendChild (level, nullptr);
    track.appendChild (plugins, nullptr);
    v.appendChild (track, nullptr);

    return std::make_unique<Edit> (e, v, role);
}

//==============================================================================
EditItemID Edit::createNewItemID()
{
    return EditItemID::fromRawID (nextItemID++);
}

// Scans the whole tree, so a loaded edit never gets an ID twice: a largest ID of 2040 makes 2041
// the next one, and a tree without IDs starts at 1001.
void Edit::resetNextItemID()
{
    nextItemID = std::max<std::uint64_t> (1001, largestID (state) + 1);
}

void Edit::setPlayInStopEnabled (bool enabled)
{
    state.setProperty (IDs::playInStop, enabled, nullptr);
    playInStop.store (enabled);
}

void Edit::restartPlayback()
{
    if (auto* c = getCurrentPlaybackContext())
        c->rebuildNow();
}

void Edit::flushState()
{
    for (auto* t : getAllTracks (*this))
        for (auto* p : t->getPluginList().getPlugins())
            p->flushPluginStateToValueTree();
}

//==============================================================================
void Edit::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    ++changeCounter;

    // The listener also hears changes in nodes below the root. A property of the root itself only
    // refreshes the cached flag and needs no new graph.
    if (tree == state)
    {
        rootPropertiesChanged();
        return;
    }

    if (tree.hasType (IDs::Transport) && tree.getParent() == state)
        transport.readState();
    else if (tree.hasType (IDs::Output) || tree.hasType (IDs::Tempo) || tree.hasType (IDs::TempoSequence)
             || property == IDs::type)
        structureChanged();
    // Clip material is precomputed into the graph; a clip's mute is read live.
    else if ((Clip::isClipNode (tree) && property != IDs::mute) || tree.hasType (IDs::Note))
        structureChanged();
}

void Edit::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    ++changeCounter;
    if (parent == state && child.hasType (IDs::Transport))
        transport.readState();
    // Any added node asks for a rebuild, whatever its type, since the graph may be built from it.
    structureChanged();
}

void Edit::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    ++changeCounter;
    if (parent == state && child.hasType (IDs::Transport))
        transport.readState();
    structureChanged();
}

void Edit::valueTreeChildOrderChanged (juce::ValueTree&, int, int)
{
    ++changeCounter;
    structureChanged();
}

// Without a playback context there is no graph to update, and the call does nothing.
void Edit::structureChanged()
{
    if (auto* c = getCurrentPlaybackContext())
        c->triggerRebuild();
}

void Edit::rootPropertiesChanged()
{
    playInStop.store (static_cast<bool> (state.getProperty (IDs::playInStop, false)));
}

//==============================================================================
bool Edit::containsTrack (const Track* t) const
{
    // The track is dereferenced here, so the pointer must be null or still point to an existing
    // object. A track that was removed but is kept in the graveyard does not count as contained.
    return t != nullptr && &t->edit == this && t->isLive() && ! graveyard.contains (t);
}

Track::Ptr Edit::findTrackForID (EditItemID id) const
{
    for (auto* t : getAllTracks (*this))
        if (t->itemID == id)
            return t;
    return {};
}

juce::ValueTree Edit::createPluginNode (const juce::String& type)
{
    juce::ValueTree p (IDs::Plugin);
    p.setProperty (IDs::type, type, nullptr);
    createNewItemID().writeID (p, nullptr);
    return p;
}

bool Edit::isUsableInsertPoint (const TrackInsertPoint& point) const
{
    if (point.parent != nullptr && ! containsTrack (point.parent))
        return false;
    if (point.preceding != nullptr && ! containsTrack (point.preceding))
        return false;
    return true;
}

juce::ValueTree Edit::getParentNodeFor (const TrackInsertPoint& point) const
{
    return point.parent != nullptr ? point.parent->state : state;
}

// Puts the node right after the preceding track, or before the first track if there is none or it
// sits under another parent. With children TempoSequence, Transport, A, B, preceding A gives index
// 3 and no preceding gives 2. In a parent without tracks the index stays -1, which addChild takes
// as the end.
juce::ValueTree Edit::insertTrackNode (juce::ValueTree node, TrackInsertPoint point)
{
    auto parent = getParentNodeFor (point);
    int index = -1;

    if (point.preceding != nullptr && point.preceding->state.getParent() == parent)
        index = parent.indexOf (point.preceding->state) + 1;
    else
        index = firstTrackIndex (parent);

    parent.addChild (node, index, nullptr);
    return node;
}

AudioTrack::Ptr Edit::insertNewAudioTrack (TrackInsertPoint point, SelectionManager*, bool addDefaultPlugins)
{
    if (! isUsableInsertPoint (point))
        return {};

    juce::ValueTree node (IDs::AudioTrack);
    createNewItemID().writeID (node, nullptr);

    if (addDefaultPlugins)
    {
        juce::ValueTree plugins (IDs::Plugins);
        plugins.appendChild (createPluginNode (VolumeAndPanPlugin::xmlTypeName), nullptr);
        plugins.appendChild (createPluginNode (LevelMeterPlugin::xmlTypeName), nullptr);
        node.appendChild (plugins, nullptr);
    }

    const auto id = EditItemID::fromID (node);
    // Adding the node makes the list create the Track object within this call, so the lookup by ID
    // can find it straight away.
    insertTrackNode (node, point);
    return dynamic_cast<AudioTrack*> (findTrackForID (id).get());
}

FolderTrack::Ptr Edit::insertNewFolderTrack (TrackInsertPoint point, SelectionManager*, bool asSubmix)
{
    if (! isUsableInsertPoint (point))
        return {};

    juce::ValueTree node (IDs::FolderTrack);
    createNewItemID().writeID (node, nullptr);

    juce::ValueTree plugins (IDs::Plugins);
    // A submix folder gets its own fader and meter; a plain folder gets just the VCA, whose gain
    // scales the tracks below it.
    if (asSubmix)
    {
        plugins.appendChild (createPluginNode (VolumeAndPanPlugin::xmlTypeName), nullptr);
        plugins.appendChild (createPluginNode (LevelMeterPlugin::xmlTypeName), nullptr);
    }
    else
    {
        plugins.appendChild (createPluginNode (VCAPlugin::xmlTypeName), nullptr);
    }
    node.appendChild (plugins, nullptr);

    const auto id = EditItemID::fromID (node);
    insertTrackNode (node, point);
    return dynamic_cast<FolderTrack*> (findTrackForID (id).get());
}

void Edit::moveTrack (Track::Ptr track, TrackInsertPoint point)
{
    if (! containsTrack (track.get()) || ! isUsableInsertPoint (point))
        return;

    // A track asked to follow itself is already in place.
    if (point.preceding == track.get())
        return;

    // A track cannot go into itself or below itself.
    if (point.parent != nullptr && (point.parent == track.get() || point.parent->state.isAChildOf (track->state)))
        return;

    auto newParent = getParentNodeFor (point);
    auto oldParent = track->state.getParent();

    if (newParent == oldParent)
    {
        const int current = oldParent.indexOf (track->state);
        int target;

        if (point.preceding != nullptr && point.preceding->state.getParent() == newParent)
        {
            const int preceding = newParent.indexOf (point.preceding->state);
            // moveChild expects the final index, counted with the track already taken out. With A,
            // B, C at 2, 3, 4, moving A after C gives 4, as C slides down to 3; moving C after A
            // gives 3.
            target = current < preceding ? preceding : preceding + 1;
        }
        else
        {
            target = firstTrackIndex (newParent);
        }

        // A negative index would send the track to the end, and an unchanged one needs no move.
        if (target != current && target >= 0)
            oldParent.moveChild (current, target, nullptr);
        return;
    }

    // The by-value track pointer keeps the object alive while its node is out of the tree.
    // insertTrackNode works out the index after the removal.
    oldParent.removeChild (track->state, nullptr);
    insertTrackNode (track->state, point);
}

void Edit::deleteTrack (Track* track)
{
    if (! containsTrack (track))
        return;

    track->state.getParent().removeChild (track->state, nullptr);
}


//==============================================================================
namespace
{
// Depth first, each parent ahead of its children: a folder holding A and B, followed by C, gives
// folder, A, B, C.
void flattenBelow (const Track& track, juce::ReferenceCountedArray<Track>& result)
{
    for (auto* child : track.getChildTracks())
    {
        result.add (child);
        flattenBelow (*child, result);
    }
}
} // namespace

// Emptying the arrays at once drops their references, so a removed track is not kept alive until
// the next query. The new generation makes that query rebuild them.
void Edit::trackListChanged()
{
    ++trackListGeneration;
    flattenedTracks.clear();
    flattenedAudioTracks.clear();
}

// The returned reference is to the cache itself, so its contents change with the track list; copy
// the array before adding or removing tracks in a loop over it.
const juce::ReferenceCountedArray<Track>& Edit::getFlattenedTracks() const
{
    if (flattenedGeneration != trackListGeneration)
    {
        juce::ReferenceCountedArray<Track> tracks;
        juce::ReferenceCountedArray<AudioTrack> audioTracks;
        for (auto* t : getTopLevelTracks())
        {
            tracks.add (t);
            flattenBelow (*t, tracks);
        }
        for (auto* t : tracks)
            if (auto* a = dynamic_cast<AudioTrack*> (t))
                audioTracks.add (a);
        flattenedTracks.swapWith (tracks);
        flattenedAudioTracks.swapWith (audioTracks);
        flattenedGeneration = trackListGeneration;
    }
    return flattenedTracks;
}

const juce::ReferenceCountedArray<AudioTrack>& Edit::getFlattenedAudioTracks() const
{
    // Called for its side effect: it refreshes both arrays when they are out of date.
    getFlattenedTracks();
    return flattenedAudioTracks;
}

} // namespace engine
