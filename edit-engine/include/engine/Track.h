#pragma once

#include "engine/Clip.h"
#include "engine/ClipSlot.h"
#include "engine/EditItemID.h"
#include "engine/EditObject.h"
#include "engine/PluginList.h"
#include "engine/TrackOutput.h"
#include "engine/TreeObjectList.h"

#include <atomic>
#include <memory>

namespace engine
{

class FolderTrack;
class AudioTrack;
class SelectionManager;
class MidiClip;
class WaveAudioClip;
class VolumeAndPanPlugin;
class LevelMeterPlugin;
class VCAPlugin;

// Any track of an Edit. Tracks nest: a track's own track nodes become its
// child tracks, whatever their kind.
class Track : public EditObject, private juce::ValueTree::Listener
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Track>;

    Track (Edit&, const juce::ValueTree&);
    ~Track() override;

    static bool isTrackNode (const juce::ValueTree&);
    static Ptr createForState (Edit&, const juce::ValueTree&);

    EditItemID itemID;   // follows the node's "id"

    // A name keeps its first maxNameLength characters (code points).
    static constexpr int maxNameLength = 64;

    virtual juce::String getName() const;
    void setName (const juce::String&);   // keeps the first maxNameLength characters

    void setMute (bool);
    bool isMuted (bool includeParents) const;
    void setSolo (bool);
    bool isSolo (bool includeParents) const;

    Track* getParentTrack() const { return parentTrack; }
    FolderTrack* getParentFolderTrack() const;
    const juce::ReferenceCountedArray<Track>& getChildTracks() const { return childTracks->getObjects(); }

    PluginList& getPluginList() { return pluginList; }
    const PluginList& getPluginList() const { return pluginList; }

    // The node is part of the Edit's tree (not removed, not replaced by a load).
    bool isLive() const;

    // Read by the playback graph on the audio thread.
    const std::atomic<bool>& getMuteFlag() const noexcept { return muteFlag; }
    const std::atomic<bool>& getSoloFlag() const noexcept { return soloFlag; }

private:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void readFlags();

    std::atomic<bool> muteFlag { false }, soloFlag { false };
    Track* parentTrack = nullptr;
    std::unique_ptr<TreeObjectList<Track>> childTracks;

public:
    PluginList pluginList;
};

// A track that holds clips on its timeline, kept in the track's "Clips"
// node in insertion order. Message thread.
class ClipTrack : public Track
{
public:
    ClipTrack (Edit&, const juce::ValueTree&);
    ~ClipTrack() override;

    // Timeline clips only, in insertion order.
    const juce::ReferenceCountedArray<Clip>& getClips() const;
    Clip* findClipForID (EditItemID) const;

    // A new MIDI clip ("MIDI Clip", offset 0); null for a range ending before
    // its start or a track that is not in the Edit.
    Clip::Ptr insertNewClip (ClipType, TimeRange, SelectionManager*);
    juce::ReferenceCountedObjectPtr<MidiClip> insertMIDIClip (TimeRange, SelectionManager*);

    // Plays the file from the position's offset; existing clips stay unless
    // deleteExisting (then clips overlapping the range go). A missing file
    // still gives a clip, which plays silence. Null for a detached track.
    juce::ReferenceCountedObjectPtr<WaveAudioClip> insertWaveClip (const juce::String& name, const juce::File&,
                                                                   ClipPosition, bool deleteExisting);

    // Whether the track's clip slots may play. A runtime switch, not saved:
    // an offline render turns it off for the tracks it renders.
    void setClipSlotsEnabled (bool b) noexcept { slotsEnabled.store (b); }
    bool areClipSlotsEnabled() const noexcept { return slotsEnabled.load(); }
    const std::atomic<bool>& getClipSlotsEnabledFlag() const noexcept { return slotsEnabled; }

private:
    juce::ValueTree addClipNode (juce::ValueTree node);
    std::unique_ptr<TreeObjectList<Clip>> clips;
    std::atomic<bool> slotsEnabled { true };
};

class AudioTrack : public ClipTrack
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AudioTrack>;

    AudioTrack (Edit&, const juce::ValueTree&);

    // An empty name reads "Track " + the 1-based place among the audio tracks.
    juce::String getName() const override;

    TrackOutput& getOutput() { return output; }
    const TrackOutput& getOutput() const { return output; }

    VolumeAndPanPlugin* getVolumePlugin() const;
    LevelMeterPlugin* getLevelMeterPlugin() const;

    ClipSlotList& getClipSlotList() { return *clipSlots; }

private:
    TrackOutput output;
    std::unique_ptr<ClipSlotList> clipSlots;
};

class FolderTrack : public Track
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<FolderTrack>;

    using Track::Track;

    // A submix folder carries a volume-and-pan plug-in and no VCA.
    bool isSubmix() const;
    VCAPlugin* getVCAPlugin() const;
    VolumeAndPanPlugin* getVolumePlugin() const;

    // Tracks below this folder, depth-first, parent before children.
    juce::ReferenceCountedArray<Track> getAllSubTracks (bool recursive) const;
};

// Where a new or moved track goes: directly after `preceding` when that is a
// direct child of `parent` (null parent: the top level), otherwise first
// among the parent's tracks.
struct TrackInsertPoint
{
    TrackInsertPoint (Track* parentTrack, Track* precedingTrack) : parent (parentTrack), preceding (precedingTrack) {}

    Track* parent = nullptr;
    Track* preceding = nullptr;
};

// Depth-first, parent before children, in tree order; counted pointers, so
// the lists stay valid while tracks change.
juce::ReferenceCountedArray<Track> getAllTracks (const Edit&);
juce::ReferenceCountedArray<AudioTrack> getAudioTracks (const Edit&);

} // namespace engine
