#pragma once

#include "engine/EditItemID.h"
#include "engine/EditObject.h"
#include "engine/LaunchQuantisation.h"
#include "engine/PluginCache.h"
#include "engine/TempoSequence.h"
#include "engine/Track.h"
#include "engine/TransportControl.h"
#include "engine/TreeObjectList.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace engine
{

class Engine;
class EditPlaybackContext;
class SelectionManager;

// One arrangement. Its state tree is the single truth: every wrapper
// (tracks, plug-ins) follows it, so raw edits of the tree, such as loading a
// project into it, rebuild the wrappers. Message thread only.
class Edit : private juce::ValueTree::Listener
{
public:
    enum EditRole { forEditing, forRendering, forExamining };

    // An empty tree gives an empty Edit (no tracks).
    Edit (Engine&, juce::ValueTree state, EditRole = forEditing);
    ~Edit() override;

    Edit (const Edit&) = delete;
    Edit& operator= (const Edit&) = delete;

    // One top-level audio track with [volume-and-pan, level meter],
    // 120 BPM in 4/4, no loop, play-in-stop off.
    static std::unique_ptr<Edit> createSingleTrackEdit (Engine&, EditRole = forEditing);
    static juce::ValueTree createEmptyState();

    Engine& engine;
    juce::ValueTree state;

    // Ids start at 1001.
    EditItemID createNewItemID();
    // Next id = max (1001, 1 + the largest id in the state).
    void resetNextItemID();

    TransportControl& getTransport() { return transport; }
    TempoSequence& getTempoSequence() { return tempoSequence; }
    PluginCache& getPluginCache() { return pluginCache; }
    LaunchQuantisation& getLaunchQuantisation() { return launchQuantisation; }
    SceneList& getSceneList() { return sceneList; }
    EditPlaybackContext* getCurrentPlaybackContext() const { return transport.getCurrentPlaybackContext(); }

    bool shouldPlay() const { return true; }
    bool isPlayInStopEnabled() const noexcept { return playInStop.load(); }
    void setPlayInStopEnabled (bool);

    // Rebuilds the playback graph now (structural changes do it by themselves
    // on the next message-loop turn).
    void restartPlayback();
    void flushState();

    // Counts every change of the tree (the transport position and playing
    // flag are not in it).
    bool hasChangedSinceSaved() const { return changeCounter != savedChangeCounter; }
    void markAsChanged() { ++changeCounter; }
    void resetChangedStatus() { savedChangeCounter = changeCounter; }

    // Tracks. Every operation ignores tracks that are not live in this Edit.
    AudioTrack::Ptr insertNewAudioTrack (TrackInsertPoint, SelectionManager*, bool addDefaultPlugins = true);
    FolderTrack::Ptr insertNewFolderTrack (TrackInsertPoint, SelectionManager*, bool asSubmix);
    void moveTrack (Track::Ptr, TrackInsertPoint);
    void deleteTrack (Track*);
    bool containsTrack (const Track*) const;

    const juce::ReferenceCountedArray<Track>& getTopLevelTracks() const { return topLevelTracks->getObjects(); }

    // Message thread. Every track, depth-first, parent before children, in
    // tree order, and the audio tracks among them: flattened once per change
    // of any track list, not once per call (lookups walk them per request).
    const juce::ReferenceCountedArray<Track>& getFlattenedTracks() const;
    const juce::ReferenceCountedArray<AudioTrack>& getFlattenedAudioTracks() const;
    // Called by the track lists whenever one of them changes. The flattened
    // lists let go at once, so they keep no removed track alive.
    void trackListChanged();
    Track::Ptr findTrackForID (EditItemID) const;

    Graveyard& getGraveyard() { return graveyard; }

    // Lets go of the removed wrappers and replaced tempo points that only
    // this Edit still holds; returns how many wrappers went. Call it only
    // where no caller keeps a plain pointer to a removed track, clip,
    // plug-in or tempo point: between requests, not inside one.
    int releaseRetiredObjects();

private:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void structureChanged();
    void rootPropertiesChanged();

    juce::ValueTree createPluginNode (const juce::String& type);
    juce::ValueTree insertTrackNode (juce::ValueTree node, TrackInsertPoint);
    juce::ValueTree getParentNodeFor (const TrackInsertPoint&) const;
    bool isUsableInsertPoint (const TrackInsertPoint&) const;

    Graveyard graveyard;
    std::uint64_t nextItemID = 1001;
    std::uint64_t changeCounter = 0, savedChangeCounter = 0;
    std::atomic<bool> playInStop { false };

    PluginCache pluginCache { *this };
    TempoSequence tempoSequence { *this };
    TransportControl transport { *this };
    LaunchQuantisation launchQuantisation { *this };
    SceneList sceneList;
    std::unique_ptr<TreeObjectList<Track>> topLevelTracks;

    std::uint64_t trackListGeneration = 1;
    mutable std::uint64_t flattenedGeneration = 0;
    mutable juce::ReferenceCountedArray<Track> flattenedTracks;
    mutable juce::ReferenceCountedArray<AudioTrack> flattenedAudioTracks;
};

} // namespace engine
