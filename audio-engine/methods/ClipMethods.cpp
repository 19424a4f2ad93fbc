// The MIDI and clip family. Every handler reads all its parameters first,
// then checks "trackId" and "filePath" in that order. Methods that change the
// Edit (panic resets processors a render plays) are refused while an
// off-thread render holds it; rpc/RenderGate.cpp lists them.

#include "methods/ClipMethods.h"

#include "plugins/PluginManager.h"
#include "project/TrackManager.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
// Connects JSON requests about MIDI notes, clips and a panic reset to TrackManager and
// PluginManager, and shapes what those return into replies. The managers signal failure in three
// forms: a negative count, an unset result, or a result carrying its own error text. The handlers
// turn each of these into an exception, so a clip reply with "success" true is sent only after the
// manager's call worked. Note parsing and the delete reply sit in helpers above the registrations.
constexpr serverlog::Logger logger ("IPCServer");

// A key's alias is read only when the key itself is absent, whatever its value.
double readEither (const json& note, const char* key, const char* alias, double fallback)
{
    // With both keys present the first wins: startBeat 1 and startQn 2 give 1. With neither, the
    // alias read supplies the fallback. contains() is false for anything but an object, so a bad
    // element reaches the alias read and fails there.
    return note.contains (key) ? readParam (note, key, fallback) : readParam (note, alias, fallback);
}

// An element that is not an object fails with the reader's type error.
TrackManager::MidiNote readNote (const json& note)
{
    TrackManager::MidiNote result;
    // Every field is optional: an empty object becomes a note at beat 0, a quarter beat long,
    // pitch 60, velocity 100, channel 0.
    result.startBeat = readEither (note, "startBeat", "startQn", 0.0);
    result.durationBeats = readEither (note, "durationBeats", "durationQn", 0.25);
    result.pitch = readParam (note, "pitch", 60);
    result.velocity = readParam (note, "velocity", 100);
    result.channel = readParam (note, "channel", 0);
    return result;
}

// Clearing an unknown track is an error, as reading its notes is.
json deletedOrThrow (int deleted, const std::string& trackId)
{
    // Only a negative count means the track is unknown. Zero is a success: a track with nothing to
    // clear answers "deleted": 0.
    if (deleted < 0)
        throw std::runtime_error ("Track not found: " + trackId);
    return { { "deleted", deleted }, { "success", true } };
}
} // namespace

// The handlers keep references to both managers, so these must outlive the last request the server
// can dispatch.
void registerMidiMethods (IPCServer& server, TrackManager& tracks, PluginManager& plugins)
{
    server.registerMethod ("midi.panic", [&plugins] (const json&) -> json {
        return { { "pluginsReset", plugins.midiPanic() }, { "success", true } };
    });

    server.registerMethod ("midi.createClip", [&tracks] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        const double startTime = readParam (params, "startTime", 0.0);
        const double endTime = readParam (params, "endTime", 4.0);
        const double tempo = readParam (params, "tempo", 120.0);
        // Only an absent "notes" becomes the empty list. A value that is present but not an array,
        // null included, throws here, before trackId is checked.
        const auto noteList = params.value ("notes", json::array()).get<std::vector<json>>();
        requireText (trackId, "trackId");

        logger.info ("midi.createClip: trackId=", trackId, ", startTime=", startTime, ", endTime=", endTime,
                     ", tempo=", tempo, ", notes=", noteList.size());

        std::vector<TrackManager::MidiNote> notes;
        // All notes are converted before the track manager is called, so one malformed note
        // rejects the whole request and no partly filled clip is left behind.
        for (const auto& note : noteList)
            notes.push_back (readNote (note));

        const int inserted = tracks.createMidiClip (trackId, startTime, endTime, tempo, notes);
        if (inserted < 0)
            throw std::runtime_error ("Failed to create MIDI clip");
        return { { "inserted", inserted }, { "success", true } };
    });

    server.registerMethod ("midi.getTrackNotes", [&tracks] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        logger.info ("midi.getTrackNotes: trackId=", trackId);

        const auto clips = tracks.getMidiClipNotes (trackId);
        // An unset result means the track is unknown; a set but empty one is a track without MIDI
        // clips and answers with an empty "clips" array.
        if (! clips)
            throw std::runtime_error ("Track not found: " + trackId);
        json list = json::array();
        for (const auto& clip : *clips)
            list.push_back (clip.toJson());
        return { { "clips", list }, { "success", true } };
    });

    server.registerMethod ("midi.clearClips", [&tracks] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        logger.info ("midi.clearClips: trackId=", trackId);
        return deletedOrThrow (tracks.clearMidiClips (trackId), trackId);
    });

    server.registerMethod ("audio.clearClips", [&tracks] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        logger.info ("audio.clearClips: trackId=", trackId);
        return deletedOrThrow (tracks.clearAudioClips (trackId), trackId);
    });

    server.registerMethod ("audio.addClip", [&tracks] (const json& params) -> json {
        const std::string trackId = readParam (params, "trackId", "");
        const std::string filePath = readParam (params, "filePath", "");
        const double position = readParam (params, "position", 0.0);
        requireText (trackId, "trackId");
        requireText (filePath, "filePath");
        logger.info ("audio.addClip: trackId=", trackId, ", filePath=", filePath, ", position=", position);

        const auto result = tracks.addAudioClip (trackId, filePath, position);
        // The track manager's own error text becomes the exception message, so the reason for the
        // refusal is not replaced by a general one.
        if (! result.success)
            throw std::runtime_error (result.error);
        return { { "clipId", result.clipId }, { "success", true } };
    });

    // Uses neither manager and writes no log line, so frequent pings leave no trace here.
    server.registerMethod ("system.ping", [] (const json&) -> json { return { { "pong", true } }; });
}
