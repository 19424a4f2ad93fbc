// The track family, registered second. Every handler reads all its
// parameters first, so a wrong JSON type fails before any check, then checks
// the required ones in order. Events carry the values as requested, not as
// the manager clamped them, and go out before the reply. Handlers that change
// the Edit are refused while an off-thread render holds it;
// rpc/RenderGate.cpp lists them.

#include "methods/TrackMethods.h"

#include "decks/DeckManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "rpc/Announce.h"
#include "rpc/EventNames.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger serverLogger ("IPCServer");
constexpr const char* stateChanged = events::trackStateChanged;

json trackEvent (const std::string& trackId, const char* property, json value)
{
    return { { "property", property }, { "trackId", trackId }, { "value", std::move (value) } };
}

// One event per audio track of the Edit, in list order, for each property
// named: the whole mute pattern a solo change leaves behind.
void announceEveryTrack (IPCServer& server, const TrackManager& tracks, std::initializer_list<const char*> properties)
{
    for (const auto& info : tracks.getTrackList())
        for (const char* property : properties)
            server.broadcastEvent (stateChanged,
                                   trackEvent (info.id, property, std::string (property) == "muted" ? info.muted : info.solo));
}
} // namespace

void registerTrackMethods (IPCServer& server, TrackManager& tracks, SceneManager& scenes, DeckManager& decks)
{
    // Every track belongs to a scene: a track that cannot be put into one is
    // deleted again before the error goes out.
    server.registerMethod ("track.create", [&tracks, &scenes, &decks] (const json& params) -> json {
        const auto name = readParam (params, "name", "New Track");
        const int index = readParam (params, "index", -1);
        const auto sceneId = SceneManager::storedName (readParam (params, "sceneId", ""));

        const auto trackId = tracks.createTrack (name, index);
        if (trackId.empty())
            throw std::runtime_error ("Failed to create track");

        if (sceneId.empty())
        {
            serverLogger.error ("track.create: REJECTED — no sceneId provided. ", "Deleting orphan track ", trackId);
            tracks.deleteTrack (trackId);
            throw std::runtime_error ("track.create requires sceneId. Every track must belong to a scene.");
        }

        if (! scenes.addTrackToScene (trackId, sceneId))
        {
            serverLogger.error ("track.create: Failed to assign track ", trackId, " to scene ", sceneId,
                                " — deleting orphan");
            tracks.deleteTrack (trackId);
            throw std::runtime_error ("Failed to assign track to scene " + sceneId + " — track creation rolled back");
        }

        // A scene outside the decks has no deck to join; the track still stands.
        decks.addTrackToSceneDeck (trackId, sceneId);
        serverLogger.info ("track.create: Created track ", trackId, " in scene ", sceneId);
        return trackId;
    });

    // The deck manager's records of the track stay as they are.
    server.registerMethod ("track.delete", [&tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        return { { "success", tracks.deleteTrack (trackId) } };
    });

    server.registerMethod ("track.deleteAll", [&tracks] (const json&) -> json {
        return { { "deleted", tracks.deleteAllTracks() } };
    });

    server.registerMethod ("track.list", [&tracks] (const json&) -> json {
        auto list = json::array();
        for (const auto& info : tracks.getTrackList())
            list.push_back (info.toJson());
        return list;
    });

    server.registerMethod ("track.info", [&tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        const auto info = tracks.getTrackInfo (trackId);
        if (! info)
            throw std::runtime_error ("Track not found: " + trackId);
        return info->toJson();
    });

    server.registerMethod ("track.diagnose", [&tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        const auto diagnostics = tracks.diagnoseTrack (trackId);
        if (! diagnostics)
            throw std::runtime_error ("Track not found: " + trackId);
        return diagnostics->toJson();
    });

    server.registerMethod ("track.setName", [&tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const auto name = readParam (params, "name", "");
        requireText (trackId, "trackId");
        return { { "success", tracks.setTrackName (trackId, name) } };
    });

    server.registerMethod ("track.setMute", [&server, &tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const bool muted = readParam (params, "muted", false);
        requireText (trackId, "trackId");
        const bool ok = tracks.setTrackMute (trackId, muted);
        return announceIfDone (server, ok, stateChanged, trackEvent (trackId, "muted", muted));
    });

    server.registerMethod ("track.setSolo", [&server, &tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const bool solo = readParam (params, "solo", false);
        requireText (trackId, "trackId");
        const bool ok = tracks.setTrackSolo (trackId, solo);
        if (ok)
        {
            server.broadcastEvent (stateChanged, trackEvent (trackId, "solo", solo));
            announceEveryTrack (server, tracks, { "muted" });
        }
        return { { "success", ok } };
    });

    server.registerMethod ("track.setVolume", [&server, &tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const double volumeDb = readParam (params, "volumeDb", 0.0);
        requireText (trackId, "trackId");
        const bool ok = tracks.setTrackVolume (trackId, volumeDb);
        return announceIfDone (server, ok, stateChanged, trackEvent (trackId, "volume", volumeDb));
    });

    server.registerMethod ("track.setPan", [&server, &tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const double pan = readParam (params, "pan", 0.0);
        requireText (trackId, "trackId");
        const bool ok = tracks.setTrackPan (trackId, pan);
        return announceIfDone (server, ok, stateChanged, trackEvent (trackId, "pan", pan));
    });

    server.registerMethod ("track.move", [&tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const auto afterTrackId = readParam (params, "afterTrackId", "");
        requireText (trackId, "trackId");
        return { { "success", tracks.moveTrackAfter (trackId, afterTrackId) } };
    });

    // The deck id here is a deck folder's item id, not "loop-a"; "" is every deck.
    server.registerMethod ("track.clearAllSolos", [&server, &tracks] (const json& params) -> json {
        const auto deckId = readParam (params, "deckId", "");
        const bool ok = tracks.clearAllSolos (deckId);
        if (ok)
            announceEveryTrack (server, tracks, { "muted", "solo" });
        return { { "success", ok } };
    });

    server.registerMethod ("track.setOutputDevice", [&tracks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const auto deviceId = readParam (params, "deviceId", "");
        requireText (trackId, "trackId");
        requireText (deviceId, "deviceId");
        return { { "success", tracks.setTrackOutputDevice (trackId, deviceId) } };
    });
}
