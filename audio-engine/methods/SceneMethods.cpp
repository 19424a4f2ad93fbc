// The scene family, registered fourth. Each handler reads its parameters in
// a fixed order, then tests the required ones, then calls the scene manager
// once. Scene names are cut as the engine stores them before the managers
// see them (and replies carry the cut name), while event payloads echo the
// request's own texts, so a scene named by its name comes back under that
// name. Handlers that change the Edit are refused while an off-thread render
// holds it; rpc/RenderGate.cpp lists them.

#include "methods/SceneMethods.h"

#include "decks/DeckManager.h"
#include "project/SceneManager.h"
#include "renders/RenderOptions.h"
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

// A scene that took a deck folder's name could become that deck's folder
// after a load, so such names are refused before anything changes.
void refuseDeckFolderName (const std::string& name)
{
    if (SceneManager::isDeckFolderName (name))
        throw std::runtime_error ("Scene name is reserved for deck folders: " + name);
}

// "scene.create" and "scene.getOrCreate": an existing scene keeps its deck.
// The id (never empty) and whether the scene is new.
std::pair<std::string, bool> getOrCreate (IPCServer& server, SceneManager& scenes, const std::string& name,
                                          const std::string& deckId, const char* failure)
{
    const auto stored = SceneManager::storedName (name);
    refuseDeckFolderName (stored);
    const auto [id, created] = scenes.getOrCreateScene (stored, deckId);
    if (id.empty())
        throw std::runtime_error (failure);
    if (created)
        server.broadcastEvent (events::sceneCreated, { { "sceneId", id }, { "name", name } });
    return { id, created };
}

// Methods of one required scene argument and one bool that change the scene.
template <typename Call>
MethodHandler onSceneFlag (IPCServer& server, const char* key, const char* property, Call call)
{
    return [&server, key, property, call] (const json& params) -> json {
        const auto sceneId = readParam (params, "sceneId", "");
        const bool value = readParam (params, key, false);
        requireText (sceneId, "sceneId");
        const bool ok = call (SceneManager::storedName (sceneId), value);
        return announceIfDone (server, ok, events::sceneStateChanged,
                               { { "sceneId", sceneId }, { "property", property }, { "value", value } });
    };
}
} // namespace

void registerSceneMethods (IPCServer& server, SceneManager& scenes, DeckManager& decks)
{
    server.registerMethod ("scene.create", [&server, &scenes] (const json& params) -> json {
        const auto name = readParam (params, "name", "New Scene");
        const auto deckId = readParam (params, "deckId", "loop-a");
        return getOrCreate (server, scenes, name, deckId, "Failed to create scene").first;
    });

    server.registerMethod ("scene.getOrCreate", [&server, &scenes] (const json& params) -> json {
        const auto name = readParam (params, "name", "");
        requireText (name, "name");
        const auto deckId = readParam (params, "deckId", "loop-a");
        const auto [id, created] = getOrCreate (server, scenes, name, deckId, "Failed to get or create scene");
        return { { "sceneId", id }, { "created", created } };
    });

    server.registerMethod ("scene.delete", [&server, &scenes] (const json& params) -> json {
        const auto sceneId = readParam (params, "sceneId", "");
        requireText (sceneId, "sceneId");
        const bool ok = scenes.deleteScene (SceneManager::storedName (sceneId));
        return announceIfDone (server, ok, events::sceneDeleted, { { "sceneId", sceneId } });
    });

    // The event goes out whatever the count, also for none.
    server.registerMethod ("scene.deleteAll", [&server, &scenes] (const json&) -> json {
        const int deleted = scenes.deleteAllScenes();
        server.broadcastEvent (events::scenesCleared, { { "deleted", deleted } });
        return { { "deleted", deleted } };
    });

    server.registerMethod ("scene.rename", [&scenes] (const json& params) -> json {
        const auto sceneId = readParam (params, "sceneId", "");
        const auto newName = readParam (params, "newName", "");
        if (sceneId.empty() || newName.empty())
            throw std::runtime_error ("sceneId and newName are required");
        const auto storedNewName = SceneManager::storedName (newName);
        refuseDeckFolderName (storedNewName);
        return { { "success", scenes.renameScene (SceneManager::storedName (sceneId), storedNewName) } };
    });

    // The copy starts in deck "loop-a"; a target deck is read only once the
    // copy exists, and a move that fails leaves it there unreported.
    server.registerMethod ("scene.duplicate", [&server, &scenes, &decks] (const json& params) -> json {
        const auto sourceSceneId = readParam (params, "sourceSceneId", "");
        const auto newName = readParam (params, "newName", "");
        requireText (sourceSceneId, "sourceSceneId");
        requireText (newName, "newName");
        const auto storedNewName = SceneManager::storedName (newName);
        refuseDeckFolderName (storedNewName);

        const auto newId = scenes.duplicateScene (SceneManager::storedName (sourceSceneId), storedNewName);
        if (newId.empty())
            throw std::runtime_error ("Failed to duplicate scene");

        const auto targetDeckId = readParam (params, "targetDeckId", "");
        if (! targetDeckId.empty())
            if (auto* folder = scenes.getSceneFolderTrack (newId))
                static_cast<void> (decks.assignSceneToDeck (folder, targetDeckId));

        server.broadcastEvent (events::sceneDuplicated,
                               { { "sourceSceneId", sourceSceneId }, { "newSceneId", newId }, { "newName", newName } });
        return { { "sceneId", newId }, { "name", storedNewName } };
    });

    server.registerMethod ("scene.list", [&scenes] (const json&) -> json {
        json list = json::array();
        for (const auto& info : scenes.getSceneList())
            list.push_back (info.toJson());
        return list;
    });

    server.registerMethod ("scene.info", [&scenes] (const json& params) -> json {
        const auto sceneId = readParam (params, "sceneId", "");
        requireText (sceneId, "sceneId");
        const auto stored = SceneManager::storedName (sceneId);
        const auto info = scenes.getSceneInfo (stored);
        if (! info)
            throw std::runtime_error ("Scene not found: " + stored);
        return info->toJson();
    });

    server.registerMethod ("scene.addTrack", [&server, &scenes, &decks] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        const auto sceneId = readParam (params, "sceneId", "");
        requireText (trackId, "trackId");
        requireText (sceneId, "sceneId");
        const auto stored = SceneManager::storedName (sceneId);
        const bool ok = scenes.addTrackToScene (trackId, stored);
        // The deck's record follows the move; it has logged any failure.
        if (ok)
            static_cast<void> (decks.addTrackToSceneDeck (trackId, stored));
        return announceIfDone (server, ok, events::sceneTrackAdded, { { "sceneId", sceneId }, { "trackId", trackId } });
    });

    server.registerMethod ("scene.removeTrack", [&server, &scenes] (const json& params) -> json {
        const auto trackId = readParam (params, "trackId", "");
        requireText (trackId, "trackId");
        const bool ok = scenes.removeTrackFromScene (trackId);
        return announceIfDone (server, ok, events::sceneTrackRemoved, { { "trackId", trackId } });
    });

    server.registerMethod ("scene.setMute", onSceneFlag (server, "muted", "muted",
                                                         [&scenes] (const std::string& scene, bool muted) {
                                                             return scenes.setSceneMute (scene, muted);
                                                         }));

    server.registerMethod ("scene.setSolo", onSceneFlag (server, "solo", "solo",
                                                         [&scenes] (const std::string& scene, bool solo) {
                                                             return scenes.setSceneSolo (scene, solo);
                                                         }));

    server.registerMethod ("scene.activate", [&server, &scenes] (const json& params) -> json {
        const auto sceneId = readParam (params, "sceneId", "");
        requireText (sceneId, "sceneId");
        const bool ok = scenes.activateScene (SceneManager::storedName (sceneId));
        return announceIfDone (server, ok, events::sceneActivated, { { "sceneId", sceneId } });
    });

    // Renders on this thread: no other request is served until it ends. A
    // render already running elsewhere makes it answer a failed result at
    // once rather than wait.
    server.registerMethod ("scene.renderOnly", [&decks] (const json& params) -> json {
        const auto sceneId = SceneManager::storedName (readParam (params, "sceneId", ""));
        requireText (sceneId, "sceneId");
        const auto options = params.contains ("options") ? RenderOptions::fromJson (params["options"]) : RenderOptions();
        serverLogger.info ("scene.renderOnly: rendering ", sceneId);
        return decks.renderSceneOnly (sceneId, options).toJson();
    });
}
