// The project family, registered sixth. Around each project operation the
// decks, scenes and routing are rebuilt from the new content; every change
// of content is refused while a job render holds the Edit, after its
// parameters are read (rpc/RenderGate.cpp).

#include "methods/ProjectMethods.h"

#include "decks/DeckManager.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "rpc/EventNames.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/MessagePump.h"
#include "support/Params.h"

#include "engine/Edit.h"
#include "engine/Track.h"

#include <map>
#include <string>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
// A tag of its own lets the integrity findings be filtered out of the server's general log.
constexpr serverlog::Logger integrityLogger ("IntegrityCheck");

// About half a second of message loop, so the deletions' asynchronous
// updates and the deck tick run before the decks are rebuilt.
void processPendingMessages()
{
    // Fifty rounds of 10 ms make up the half second. A false from pumpMessages ends the wait at
    // once, and the caller carries on with its next step.
    for (int i = 0; i < 50; ++i)
        if (! pumpMessages (10))
            return;
}

std::string quoted (const std::string& text)
{
    return "\"" + text + "\"";
}

// Logs structural damage of the loaded Edit; the load stands either way.
void checkIntegrity (const engine::Edit& edit, const std::string& path)
{
    // The keys are texts and the maps are sorted, so findings are logged in a stable order for the
    // same content.
    std::map<std::string, int> idCounts, folderNameCounts;
    int nestingViolations = 0;

    for (auto* track : engine::getAllTracks (edit))
    {
        const auto id = track->itemID.toString().toStdString();
        // Every track is counted, whatever its kind, before the filters below narrow the other two
        // checks.
        ++idCounts[id];

        const auto name = track->getName().toStdString();
        // With a start position of 0, rfind matches only at the beginning, so this is a prefix
        // test: "Deck: A" is left out and "My Deck: A" is counted. Deck folders and the pool are
        // exempt from the uniqueness rule; the names of all other folders must differ.
        if (dynamic_cast<engine::FolderTrack*> (track) != nullptr && name.rfind ("Deck: ", 0) != 0 && name != "__pool")
            ++folderNameCounts[name];

        if (dynamic_cast<engine::AudioTrack*> (track) == nullptr)
            continue;
        // The walk climbs through folders up to the root, so an audio track inside a folder inside
        // another audio track is found as well.
        for (auto* parent = track->getParentTrack(); parent != nullptr; parent = parent->getParentTrack())
        {
            if (dynamic_cast<engine::AudioTrack*> (parent) == nullptr)
                continue;
            integrityLogger.error ("VIOLATION: AudioTrack ", id, " (", quoted (name), ") has AudioTrack ancestor ",
                                   parent->itemID.toString().toStdString(), " (",
                                   quoted (parent->getName().toStdString()), "). ",
                                   "Valid Tracktion hierarchies never nest audio tracks.");
            ++nestingViolations;
            // Stopping at the nearest audio ancestor gives at most one violation per track: with C
            // inside B inside A, all audio tracks, B and C count once each, making 2.
            break;
        }
    }

    int duplicateIds = 0;
    for (const auto& [id, count] : idCounts)
        if (count > 1)
        {
            integrityLogger.error ("VIOLATION: Tracktion itemID ", quoted (id), " appears ", count,
                                   " times in the Edit (should be unique).");
            // Counts the ids that repeat, not the surplus tracks: one id on three tracks adds 1.
            // Folder names are counted the same way.
            ++duplicateIds;
        }

    int duplicateNames = 0;
    for (const auto& [name, count] : folderNameCounts)
        if (count > 1)
        {
            integrityLogger.error ("VIOLATION: FolderTrack name ", quoted (name), " appears on ", count,
                                   " folders (scene/track UUIDs must be unique).");
            ++duplicateNames;
        }

    if (duplicateIds == 0 && duplicateNames == 0 && nestingViolations == 0)
        integrityLogger.info ("OK: ", idCounts.size(), " unique itemIDs, ", folderNameCounts.size(),
                              " unique folder names, ", "no nested audio tracks.");
    else
        integrityLogger.error ("Summary for ", path, ": ", duplicateIds, " duplicate itemID(s), ", duplicateNames,
                               " duplicate folder name(s), ", nestingViolations,
                               " nested-audio-track violation(s). ",
                               "This project file is corrupt. See violations above.");
}
} // namespace

// The handlers keep references to the server and all the managers, so these must outlive the last
// request.
void registerProjectMethods (IPCServer& server, ProjectManager& projects, DeckManager& decks, SceneManager& scenes,
                             TrackManager& tracks, Transport& transport, PluginManager& plugins)
{
    server.registerMethod ("project.new", [&projects, &decks, &scenes, &tracks, &plugins] (const json& params) -> json {
        const auto name = readParam (params, "name", "Untitled");

        const bool ok = projects.createNew (name);
        // When no new project could be made, the cleanup is skipped and this handler leaves decks,
        // scenes and tracks as they are.
        if (ok)
        {
            decks.clearAllDeckTracks();
            // The deletion itself happens in the arguments of the log call, as do the two cleanups
            // below. Removing one of these lines as mere logging would remove the work too.
            logger.info ("project.new: Deleted ", scenes.deleteAllScenes(), " scenes");
            logger.info ("project.new: Cleaned up ", decks.cleanupClonedTracks(), " cloned tracks");
            logger.info ("project.new: Cleaned up ~", decks.cleanupExcessClipSlots(), " excess clip slots");
            processPendingMessages();
            // Reconnecting comes after the message loop has run, so the decks are rebuilt on
            // content from which the deletions have settled.
            decks.reconnectDecksAfterLoad();
            tracks.assignDefaultOutputsToAllTracks();
            // Done last, when the old content is gone and its plug-ins can be told from those
            // still present.
            plugins.closeWindowsOfRemovedPlugins();
            logger.info ("project.new: Full cleanup complete");
        }
        return { { "success", ok } };
    });

    server.registerMethod ("project.load", [&server, &projects, &decks, &tracks, &transport,
                                            &plugins] (const json& params) -> json {
        const auto filePath = readParam (params, "filePath", "");
        // Thrown with a code of its own, so clients can tell a missing parameter from a file that
        // failed to load, which is answered with a reply.
        if (filePath.empty())
            throw NuvIpcError ("INVALID_PARAMS", "filePath is required");

        // A failed load returns before any deck is cleared or any event is sent. The error code is
        // added only if the project manager recorded one.
        if (! projects.load (filePath))
        {
            const auto& code = projects.getLastError();
            if (code.empty())
                return { { "success", false } };
            return { { "errorCode", code }, { "success", false } };
        }

        decks.clearAllDeckTracks();
        decks.reconnectDecksAfterLoad();
        // This line and the next do their cleanup inside the log arguments, so they must stay even
        // if the messages are not wanted.
        logger.info ("project.load: Cleaned up ", decks.cleanupClonedTracks(), " cloned tracks");
        logger.info ("project.load: Cleaned up ~", decks.cleanupExcessClipSlots(), " excess clip slots");
        processPendingMessages();
        logger.info ("project.load: Processed pending messages");
        plugins.closeWindowsOfRemovedPlugins();

        // The check runs after the cleanup, so it judges the content that remains. It only logs:
        // neither the reply nor the steps below depend on its findings.
        if (const auto* edit = projects.getCurrentEdit())
            checkIntegrity (*edit, filePath);

        // The outputs are assigned within the log call, ahead of the track list that is read for
        // the event.
        logger.info ("project.load: Assigned outputs to ", tracks.assignDefaultOutputsToAllTracks(), " tracks");

        json trackList = json::array();
        for (const auto& info : tracks.getTrackList())
            trackList.push_back (info.toJson());
        // Taken now because the list is moved into the event below and can no longer be counted
        // afterwards.
        const auto trackCount = trackList.size();
        server.broadcastEvent (events::projectLoaded, { { "decks", decks.getState() },
                                                  { "filePath", filePath },
                                                  { "project", projects.getInfo().toJson() },
                                                  { "tracks", std::move (trackList) } });
        logger.info ("project.load: Broadcasted projectLoaded event with ", trackCount, " tracks");

        // Prepared after projectLoaded is sent, so clients have the new content before they hear
        // about the graph. A false result does not fail the load: the reply still says success,
        // and only the graphReady event shows the difference.
        const bool graphReady = transport.prepare();
        if (graphReady)
            logger.info ("project.load: Audio graph prepared for instant playback");
        else
            logger.info ("project.load: Warning - could not prepare audio graph (no playback context)");
        server.broadcastEvent (events::transportStateChanged, { { "property", "graphReady" }, { "value", graphReady } });

        return { { "success", true } };
    });

    server.registerMethod ("project.save", [&projects, &decks] (const json& params) -> json {
        const auto filePath = readParam (params, "filePath", "");

        // Clones are performance state and never go into a project file.
        const int clones = decks.cleanupClonedTracks();
        // The cleanup works on the open Edit and comes before the write, so the clones are gone
        // from the session as well, even if the save then fails.
        const int slots = decks.cleanupExcessClipSlots();
        logger.info ("project.save: Cleaned ", clones, " cloned tracks and ~", slots, " excess slots before save");
        // The path is not required here: an absent one reaches the project manager as an empty
        // text.
        return { { "success", projects.save (filePath) } };
    });

    server.registerMethod ("project.info", [&projects] (const json&) -> json { return projects.getInfo().toJson(); });

    server.registerMethod ("project.close", [&projects, &plugins] (const json& params) -> json {
        // A request without saveChanges closes the project without asking for a save.
        const bool saveChanges = readParam (params, "saveChanges", false);

        const bool ok = projects.close (saveChanges);
        // Runs whether or not the close succeeded.
        plugins.closeWindowsOfRemovedPlugins();
        return { { "success", ok } };
    });

    // The number covers every method on the server so far, including those of the families
    // registered earlier, not just the project ones.
    logger.info ("Registered ", server.getMethodNames().size(), " methods");
}
