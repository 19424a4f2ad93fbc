#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace engine
{
class Edit;
class AudioTrack;
} // namespace engine

// One audio track as the controllers see it.
struct TrackInfo
{
    std::string id;
    int index = 0;
    std::string name;
    bool muted = false;
    bool solo = false;
    double volume = 0.75;   // fader position 0..1
    double pan = 0.0;
    std::string parentId;   // the direct parent folder (scene), "" at the top level

    nlohmann::json toJson() const;
};

// The program's rules for the audio tracks of the one Edit: creation with
// default plug-ins and output, lookup, listing, naming, mixing, per-deck
// solo, ordering, routing and deletion. Folder tracks are only read, as the
// parents of audio tracks. Message thread only.
//
// Solo is built from mute flags: soloing a track mutes the other tracks of
// its deck (the outermost folder around it) and the top-level tracks.
class TrackManager
{
public:
    explicit TrackManager (engine::Edit* edit);

    engine::AudioTrack* findTrackById (const std::string& id) const;

    // The index does not affect placement: the new track goes after the last
    // audio track when that one is at the top level, else first of all.
    std::string createTrack (const std::string& name, int index);
    bool deleteTrack (const std::string& id);
    int deleteAllTracks();

    std::vector<TrackInfo> getTrackList() const;
    std::optional<TrackInfo> getTrackInfo (const std::string& id) const;

    bool setTrackName (const std::string& id, const std::string& name);
    bool setTrackMute (const std::string& id, bool muted);

    // Item id of the outermost folder holding the track, "" at the top level.
    std::string findDeckId (engine::AudioTrack* track) const;
    void pruneOrphanedSolos (const std::string& deckId);
    bool setTrackSolo (const std::string& id, bool solo);
    // "" clears every deck.
    bool clearAllSolos (const std::string& deckId);

    bool setTrackVolume (const std::string& id, double volumeDb);   // clamped to -60..+6
    bool setTrackPan (const std::string& id, double pan);           // clamped to -1..+1
    // An empty afterId moves the track first among its siblings.
    bool moveTrackAfter (const std::string& id, const std::string& afterId);
    bool setTrackOutputDevice (const std::string& id, const std::string& deviceId);
    int assignDefaultOutputsToAllTracks();

    // Clips ------------------------------------------------------------------
    struct MidiNote
    {
        double startBeat = 0.0;       // from the clip's start
        double durationBeats = 0.0;
        int pitch = 60;
        int velocity = 100;
        int channel = 0;              // read back as the note's colour index; not stored
    };

    struct MidiClipNotes
    {
        double startTime = 0.0;       // seconds
        double endTime = 0.0;
        std::vector<MidiNote> notes;

        nlohmann::json toJson() const;
    };

    struct AudioClipResult
    {
        bool success = false;
        std::string clipId;           // empty on failure
        std::string error;            // empty on success
    };

    struct TrackDiagnostics
    {
        std::string trackId;
        std::string trackName;
        int midiClipCount = 0;
        int audioClipCount = 0;
        int totalNoteCount = 0;
        int pluginCount = 0;
        std::vector<std::string> pluginNames;
        bool hasOutput = false;       // the track is routed to an existing output
        double clipStartTime = 0.0;
        double clipEndTime = 0.0;
        std::vector<nlohmann::json> audioClips;

        nlohmann::json toJson() const;
    };

    // Notes added, or -1. Beats turn into time through the Edit's own tempo:
    // the tempo argument is not used.
    int createMidiClip (const std::string& trackId, double startSeconds, double endSeconds, double tempo,
                        const std::vector<MidiNote>& notes);
    std::optional<std::vector<MidiClipNotes>> getMidiClipNotes (const std::string& trackId) const;
    // Clips removed, or -1 when no track has the id.
    int clearMidiClips (const std::string& trackId);
    int clearAudioClips (const std::string& trackId);
    // The file plays at its own speed and pitch whatever the Edit's tempo.
    AudioClipResult addAudioClip (const std::string& trackId, const std::string& filePath, double positionSeconds);
    std::optional<TrackDiagnostics> diagnoseTrack (const std::string& trackId) const;

private:
    TrackInfo makeInfo (engine::AudioTrack& track, int index) const;
    bool isSoloedInAnyDeck (const std::string& id) const;
    std::set<std::string> allSoloedIds() const;

    engine::Edit* edit = nullptr;
    std::map<std::string, std::set<std::string>> deckSolos;
};
