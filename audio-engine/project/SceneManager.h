#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DeckManager;

namespace engine
{
class Edit;
class FolderTrack;
class Track;
} // namespace engine

// One scene as the controllers see it.
struct SceneInfo
{
    std::string id;
    std::string name;
    bool muted = false;                   // the folder's own mute, enclosing folders not counted
    bool solo = false;                    // this scene is the one soloed scene
    std::vector<std::string> trackIds;    // audio tracks directly inside, in Edit order

    nlohmann::json toJson() const;
};

// Scenes of the one Edit: folder tracks, at any depth, whose name does not
// start with "Deck: " (those are the decks' own folders). A scene normally
// sits inside a deck folder and holds audio tracks directly. Wherever a scene
// is named, its item id or its name is accepted.
//
// Solo is a mute pattern within one deck folder, not the engine's track solo:
// soloing a scene mutes the other scenes of its deck and leaves other decks
// alone. One soloed scene id is kept for the whole Edit.
//
// Message thread only (IPC handlers and the entry point). Failures are one
// line on standard error and a failure value; nothing throws.
class SceneManager
{
public:
    explicit SceneManager (engine::Edit* edit);
    ~SceneManager() = default;

    SceneManager (const SceneManager&) = delete;
    SceneManager& operator= (const SceneManager&) = delete;

    // Until it is set (null clears it) new scenes stay at the top level.
    void setDeckManager (DeckManager*);

    // The new scene's id, or "" on failure.
    std::string createScene (const std::string& name, const std::string& deckId);
    // (id, created); the deck id is used only when the scene is created.
    std::pair<std::string, bool> getOrCreateScene (const std::string& name, const std::string& deckId);

    engine::FolderTrack* findSceneByName (const std::string& name) const;
    // By id (deck folders included), else by name.
    engine::FolderTrack* findSceneById (const std::string& idOrName) const;
    engine::FolderTrack* getSceneFolderTrack (const std::string& idOrName) const { return findSceneById (idOrName); }

    // The folder goes with every track inside it. A deck's own folder is refused.
    bool deleteScene (const std::string& idOrName);
    // Deck folders and the tracks directly inside them stay.
    int deleteAllScenes();

    std::vector<SceneInfo> getSceneList() const;
    std::optional<SceneInfo> getSceneInfo (const std::string& idOrName) const;
    std::vector<std::string> getRoutedTracks (const std::string& idOrName) const;

    // Moves the audio track into the scene, as its first track. The deck
    // manager is not told: callers do that.
    bool addTrackToScene (const std::string& trackId, const std::string& sceneIdOrName);
    engine::Track* findTrackById (const std::string& trackId) const;
    // To the top level, first of all tracks.
    bool removeTrackFromScene (const std::string& trackId);

    bool setSceneMute (const std::string& idOrName, bool muted);
    bool setSceneSolo (const std::string& idOrName, bool solo);
    bool activateScene (const std::string& idOrName);
    // A deck's own folder is refused.
    bool renameScene (const std::string& idOrName, const std::string& newName);
    // The copy's id, or "". The copy starts in deck "loop-a".
    std::string duplicateScene (const std::string& sourceIdOrName, const std::string& newName);

    bool isSubmixTrack (const engine::Track*) const;

    // A requested scene name as a folder stores it: its first
    // engine::Track::maxNameLength characters. Callers cut names with it as
    // they arrive, so that lookups and comparisons see what the Edit holds.
    // Any thread.
    static std::string storedName (const std::string& requestedName);
    // Names starting "Deck: " are the decks' folders'; decks find their
    // folders by name, so no scene may take one. Any thread.
    static bool isDeckFolderName (const std::string& name);

private:
    std::vector<engine::FolderTrack*> getSceneFolders() const;
    bool isDeckFolder (const engine::FolderTrack&) const;
    // The cached id for the name, or "" once an entry no longer names that
    // scene (it is then dropped).
    std::string validCachedId (const std::string& name) const;
    SceneInfo makeInfo (engine::FolderTrack&) const;
    std::vector<std::string> directAudioTrackIds (const engine::FolderTrack&) const;

    DeckManager* deckManager = nullptr;
    engine::Edit* edit = nullptr;
    // Name to item id; lookups by name fill it, so it changes in const calls.
    mutable std::map<std::string, std::string> nameCache;
    std::string soloedSceneId;
};
