/*
 * Keeps scenes as folder tracks inside the Edit, telling them apart from deck folders by name
 * prefix and, where it matters, by asking the deck manager. Methods that take an id or a name
 * resolve it through findSceneById, then act on the folder found. The Edit's track tree is the
 * source of truth: nameCache is only a shortcut from name to id, rechecked on every use, and
 * soloedSceneId remembers which scene was soloed last. Solo is made of mutes on sibling scenes, so
 * it needs a scene that sits in a parent folder. createScene assigns a deck only if setDeckManager
 * has supplied a manager beforehand.
 */
#include "project/SceneManager.h"

#include "decks/Deck.h"
#include "decks/DeckManager.h"
#include "plugins/PluginCopySkipList.h"
#include "support/Log.h"

#include "engine/Edit.h"
#include "engine/MidiClip.h"
#include "engine/PluginCache.h"

namespace
{
constexpr serverlog::Logger logger ("SceneManager");

constexpr const char* deckFolderPrefix = "Deck: ";

// Scene lookups, the cache and soloedSceneId all compare ids in this text form, so it has to stay
// the same everywhere an id is stored or handed out.
std::string idOf (const engine::Track& track)
{
    return track.itemID.toString().toStdString();
}

std::string nameOf (const engine::Track& track)
{
    return track.getName().toStdString();
}

std::string quoted (const std::string& text)
{
    return '"' + text + '"';
}

// Serves the log lines around moveTrack only; "ROOT" stands for a track at the top level and is
// not an id that can be looked up.
std::string parentText (const engine::Track& track)
{
    auto* parent = track.getParentFolderTrack();
    return parent != nullptr ? idOf (*parent) : std::string ("ROOT");
}

// The first folder (any name, deck folders included) with that id text.
engine::FolderTrack* findFolderWithId (const engine::Edit& edit, const std::string& id)
{
    for (auto* track : engine::getAllTracks (edit))
        if (auto* folder = dynamic_cast<engine::FolderTrack*> (track); folder != nullptr && idOf (*folder) == id)
            return folder;
    return nullptr;
}
} // namespace

//==============================================================================
nlohmann::json SceneInfo::toJson() const
{
    // An empty trackIds is written as an empty array, not as null.
    return {
        { "id", id },
        { "name", name },
        { "muted", muted },
        { "solo", solo },
        { "trackIds", nlohmann::json (trackIds) },
    };
}

//==============================================================================
SceneManager::SceneManager (engine::Edit* editToUse) : edit (editToUse)
{
    logger.info ("Initialized with Tracktion Edit");
}

// Null is accepted: isDeckFolder then goes by the name prefix alone, and createScene leaves new
// scenes at the top level. The pointer is kept and used by later calls, so it must be cleared here
// before the manager is destroyed.
void SceneManager::setDeckManager (DeckManager* manager)
{
    deckManager = manager;
    logger.info ("DeckManager ", manager != nullptr ? "set" : "cleared");
}

//==============================================================================
std::vector<engine::FolderTrack*> SceneManager::getSceneFolders() const
{
    // Without an Edit the list is empty, which lets getSceneList run with no check of its own.
    std::vector<engine::FolderTrack*> scenes;
    if (edit == nullptr)
        return scenes;

    for (auto* track : engine::getAllTracks (*edit))
        if (auto* folder = dynamic_cast<engine::FolderTrack*> (track); folder != nullptr && ! isDeckFolderName (nameOf (*folder)))
            scenes.push_back (folder);
    return scenes;
}

// Two tests guard a deck's folder: its name, then the identity of the folder each deck holds. The
// second still recognises a deck folder whose name lacks the prefix, so delete and rename refuse
// it too.
bool SceneManager::isDeckFolder (const engine::FolderTrack& folder) const
{
    if (isDeckFolderName (nameOf (folder)))
        return true;

    if (deckManager != nullptr)
        for (const auto& deckId : deckManager->getDeckIds())
            if (auto* deck = deckManager->getDeck (deckId); deck != nullptr && deck->getFolderTrack() == &folder)
                return true;
    return false;
}

// Returns the cached id only if it still leads to a scene folder of that very name, and an empty
// string on a miss or a stale entry. Callers treat empty as "search the Edit".
std::string SceneManager::validCachedId (const std::string& name) const
{
    const auto entry = nameCache.find (name);
    if (entry == nameCache.end())
        return {};

    // A load can leave an entry whose id is gone or names another folder now
    // (projects made from the same start reuse ids); using it would act on
    // the wrong folder.
    auto* folder = edit != nullptr ? findFolderWithId (*edit, entry->second) : nullptr;
    // Example: the cache maps "Intro" to id 1005, but after a load 1005 is a folder named "Outro".
    // The name test fails, the entry is dropped and the caller searches by name instead.
    if (folder != nullptr && ! isDeckFolder (*folder) && nameOf (*folder) == name)
        return entry->second;

    // Const lookups change the cache here and in findSceneById. Dropping the stale entry keeps the
    // next lookup from repeating the check.
    nameCache.erase (entry);
    return {};
}

// Names need not be unique; with duplicates the first folder in the Edit's track order wins. A
// name with the deck prefix is refused before the search, so a deck folder carrying it cannot be
// reached by name.
engine::FolderTrack* SceneManager::findSceneByName (const std::string& name) const
{
    if (edit == nullptr || isDeckFolderName (name))
        return nullptr;

    for (auto* track : engine::getAllTracks (*edit))
        if (auto* folder = dynamic_cast<engine::FolderTrack*> (track); folder != nullptr && nameOf (*folder) == name)
            return folder;
    return nullptr;
}

// Tries a valid cached name first, then the text as an id, then as a name in the Edit. The id step
// accepts any folder, deck folders included, which is why methods that delete or rename must call
// isDeckFolder on the result.
engine::FolderTrack* SceneManager::findSceneById (const std::string& idOrName) const
{
    if (edit == nullptr)
        return nullptr;

    auto searchId = idOrName;
    if (const auto cached = validCachedId (idOrName); ! cached.empty())
    {
        searchId = cached;
        logger.info ("findSceneById: mapped name ", quoted (idOrName), " to itemID ", quoted (cached));
    }

    if (auto* folder = findFolderWithId (*edit, searchId))
        return folder;

    auto* folder = findSceneByName (idOrName);
    if (folder != nullptr)
    {
        // Caches under the text the caller used, so the next call with this name goes through
        // validCachedId and reaches the folder by id.
        nameCache[idOrName] = idOf (*folder);
        logger.info ("findSceneById: found scene by name ", quoted (idOrName), " (itemID: ", idOf (*folder), ")");
    }
    return folder;
}

//==============================================================================
std::string SceneManager::createScene (const std::string& name, const std::string& deckId)
{
    // Does not look for an existing scene of the same name and does not fill the cache;
    // getOrCreateScene does both around this call.
    if (edit == nullptr)
    {
        logger.error ("No edit set");
        return {};
    }

    auto folder = edit->insertNewFolderTrack ({ nullptr, nullptr }, nullptr, true);
    if (folder == nullptr)
    {
        logger.error ("Failed to create folder track");
        return {};
    }

    folder->setName (name);
    const auto id = idOf (*folder);
    logger.info ("Created scene: ", name, " (ID: ", id, ")");

    // A failed deck assignment is logged but does not undo the creation: the id is still returned.
    // A scene that ends up without a parent folder can be muted but not soloed or activated.
    if (deckManager != nullptr)
    {
        if (deckManager->assignSceneToDeck (folder.get(), deckId))
            logger.info ("Auto-assigned scene ", id, " to deck ", deckId);
        else
            logger.error ("WARNING: Failed to auto-assign scene ", id, " to deck ", deckId);
    }

    return id;
}

// The flag is true only when a scene was created by this call. Failure also gives false, so
// callers must test for an empty id to tell it from a scene that already existed. deckId is used
// only for creation; an existing scene stays in the deck it is in.
std::pair<std::string, bool> SceneManager::getOrCreateScene (const std::string& name, const std::string& deckId)
{
    logger.info ("getOrCreateScene called for: ", quoted (name), " (cache size: ", nameCache.size(), ")");

    if (edit == nullptr)
    {
        logger.error ("No edit set");
        return { {}, false };
    }

    if (const auto cached = validCachedId (name); ! cached.empty())
    {
        logger.info ("CACHE HIT: Found scene in cache: ", quoted (name), " (ID: ", cached, ")");
        return { cached, false };
    }

    logger.info ("CACHE MISS: Scene not in cache: ", quoted (name));

    if (auto* existing = findSceneByName (name))
    {
        const auto id = idOf (*existing);
        logger.info ("Found existing scene in Edit: ", quoted (name), " (ID: ", id, ")");
        nameCache[name] = id;
        return { id, false };
    }

    logger.info ("Scene not found in Edit, creating new scene: ", quoted (name));
    const auto id = createScene (name, deckId);
    if (id.empty())
    {
        logger.error ("Failed to create scene: ", quoted (name));
        return { {}, false };
    }

    nameCache[name] = id;
    logger.info ("Created and cached scene: ", quoted (name), " (ID: ", id, ", cache size now: ", nameCache.size(), ")");
    return { id, true };
}

//==============================================================================
bool SceneManager::deleteScene (const std::string& idOrName)
{
    // The counted reference keeps the folder object alive through deleteTrack. A non-null result
    // also proves that edit is set, since findSceneById returns null without one.
    engine::FolderTrack::Ptr folder = findSceneById (idOrName);
    if (folder == nullptr)
    {
        logger.error ("Scene not found: ", idOrName);
        return false;
    }

    // Deleting a deck's folder would leave the deck without one.
    if (isDeckFolder (*folder))
    {
        logger.error ("Refusing to modify deck folder: ", idOrName);
        return false;
    }

    // The name must be read and its entry dropped while the folder is still in place.
    nameCache.erase (nameOf (*folder));
    edit->deleteTrack (folder.get());
    logger.info ("Deleted scene: ", idOrName);
    return true;
}

int SceneManager::deleteAllScenes()
{
    if (edit == nullptr)
        return 0;

    // Both hold references to scenes by id, so they are reset together before the folders go.
    nameCache.clear();
    soloedSceneId.clear();
    logger.info ("Cleared scene cache and solo state");

    // Counted references: a folder that goes with an enclosing scene stays
    // readable here, and the Edit no longer contains it. Every scene that
    // left the Edit is counted, nested ones too.
    std::vector<engine::FolderTrack::Ptr> scenes;
    for (auto* folder : getSceneFolders())
        scenes.emplace_back (folder);

    int count = 0;
    for (auto& folder : scenes)
    {
        // Example: scene B lies inside scene A. Deleting A takes B out of the Edit, so B skips the
        // delete, yet the count ends at 2.
        if (edit->containsTrack (folder.get()))
        {
            edit->deleteTrack (folder.get());
            logger.info ("Deleted scene: ", idOf (*folder));
        }
        ++count;
    }

    logger.info ("Deleted ", count, " scenes");
    return count;
}

//==============================================================================
std::vector<std::string> SceneManager::directAudioTrackIds (const engine::FolderTrack& folder) const
{
    // Only direct children are listed; a track in a folder nested inside this one is left out. The
    // folder must come from the current Edit, as edit is dereferenced unchecked.
    std::vector<std::string> ids;
    for (auto* track : engine::getAudioTracks (*edit))
        if (track->getParentFolderTrack() == &folder)
            ids.push_back (idOf (*track));
    return ids;
}

SceneInfo SceneManager::makeInfo (engine::FolderTrack& folder) const
{
    SceneInfo info;
    info.id = idOf (folder);
    info.name = nameOf (folder);
    info.muted = folder.isMuted (false);
    // The flag comes from soloedSceneId, not from the folder, because solo is carried out with
    // mutes. One id is remembered for all decks, so soloing a scene in another deck moves the flag
    // there.
    info.solo = info.id == soloedSceneId;
    info.trackIds = directAudioTrackIds (folder);
    return info;
}

std::vector<SceneInfo> SceneManager::getSceneList() const
{
    std::vector<SceneInfo> list;
    for (auto* folder : getSceneFolders())
        list.push_back (makeInfo (*folder));
    return list;
}

std::optional<SceneInfo> SceneManager::getSceneInfo (const std::string& idOrName) const
{
    auto* folder = findSceneById (idOrName);
    if (folder == nullptr)
        return std::nullopt;
    return makeInfo (*folder);
}

// An unknown scene and a scene without tracks both give an empty list; getSceneInfo tells the two
// apart.
std::vector<std::string> SceneManager::getRoutedTracks (const std::string& idOrName) const
{
    auto* folder = findSceneById (idOrName);
    if (folder == nullptr)
        return {};
    return directAudioTrackIds (*folder);
}

//==============================================================================
engine::Track* SceneManager::findTrackById (const std::string& trackId) const
{
    if (edit == nullptr)
        return nullptr;

    // Text that does not parse as an id ends the search here. Only audio tracks are searched, so
    // the id of a scene folder gives null as well.
    const auto wanted = engine::EditItemID::fromExactText (trackId);
    if (! wanted)
        return nullptr;
    for (auto* track : engine::getAudioTracks (*edit))
        if (track->itemID == *wanted)
            return track;
    return nullptr;
}

bool SceneManager::addTrackToScene (const std::string& trackId, const std::string& sceneIdOrName)
{
    // Compared as text before any lookup: a track and a folder that share one id would otherwise
    // both be found, and the move would go ahead on an ambiguous id.
    if (trackId == sceneIdOrName)
    {
        logger.error ("addTrackToScene: REJECTED self-parenting request", " (trackId == sceneId == ", trackId, "). ",
                      "This usually indicates a corrupt project file with duplicate itemIDs.");
        return false;
    }

    auto* scene = findSceneById (sceneIdOrName);
    if (scene == nullptr)
    {
        logger.error ("Scene not found: ", sceneIdOrName);
        return false;
    }

    engine::Track::Ptr track = findTrackById (trackId);
    if (track == nullptr)
    {
        logger.error ("Track not found: ", trackId);
        return false;
    }

    logger.info ("BEFORE moveTrack: track ", trackId, " parent = ", parentText (*track));

    // Moving a track to where it already is would change its position among its siblings, so this
    // case succeeds without touching the Edit.
    if (track->getParentFolderTrack() == scene)
    {
        logger.info ("addTrackToScene: track ", trackId, " is already a direct child of scene ", sceneIdOrName,
                     " — skipping moveTrack (idempotent success)");
        return true;
    }

    edit->moveTrack (track, { scene, nullptr });

    const auto parentNow = parentText (*track);
    logger.info ("AFTER moveTrack: track ", trackId, " parent = ", parentNow, " (expected: ", sceneIdOrName, ")");

    // Success is judged by the track's actual parent after the move, not by the call having
    // returned.
    if (track->getParentFolderTrack() != scene)
    {
        logger.error ("ERROR: moveTrack failed! Track is not under scene.", " Expected parent: ", sceneIdOrName,
                      " Actual parent: ", parentNow);
        return false;
    }

    logger.info ("Added track ", trackId, " to scene ", sceneIdOrName);
    return true;
}

bool SceneManager::removeTrackFromScene (const std::string& trackId)
{
    engine::Track::Ptr track = findTrackById (trackId);
    if (track == nullptr)
    {
        logger.error ("Track not found: ", trackId);
        return false;
    }

    // With neither a parent nor a preceding track given, the track goes to the top level, so it
    // leaves the enclosing deck folder too. A track that was in no scene also reports success.
    edit->moveTrack (track, { nullptr, nullptr });
    logger.info ("Removed track ", trackId, " from its scene");
    return true;
}

//==============================================================================
bool SceneManager::setSceneMute (const std::string& idOrName, bool muted)
{
    auto* scene = findSceneById (idOrName);
    if (scene == nullptr)
    {
        logger.error ("Scene not found: ", idOrName);
        return false;
    }

    // Leaves soloedSceneId alone, so a scene muted here while soloed is still reported as solo.
    scene->setMute (muted);
    logger.info ("Scene ", idOrName, " muted: ", muted ? "yes" : "no");
    return true;
}

bool SceneManager::setSceneSolo (const std::string& idOrName, bool solo)
{
    auto* scene = findSceneById (idOrName);
    if (scene == nullptr)
    {
        logger.error ("Scene not found: ", idOrName);
        return false;
    }

    // Whatever folder encloses the scene is taken as its deck; for a scene nested in another
    // scene, that outer scene plays the part.
    auto* deckFolder = scene->getParentFolderTrack();
    if (deckFolder == nullptr)
    {
        logger.error ("Scene has no parent deck: ", idOrName);
        return false;
    }

    const auto deckName = nameOf (*deckFolder);
    logger.info ("Scene ", idOrName, " is in deck: ", deckName);

    // The scenes of the same deck folder only; other decks keep their mutes.
    std::vector<engine::FolderTrack*> deckScenes;
    for (auto* folder : getSceneFolders())
        if (folder->getParentFolderTrack() == deckFolder)
            deckScenes.push_back (folder);

    // Example: a deck holds scenes A, B and C. Solo on for B unmutes B and mutes A and C, so
    // mutedCount is 2; solo on for C afterwards mutes B again without an explicit solo off.
    if (solo)
    {
        int mutedCount = 0;
        for (auto* folder : deckScenes)
        {
            if (folder == scene)
            {
                folder->setMute (false);
                logger.info ("  Unmuted: ", nameOf (*folder));
            }
            else
            {
                folder->setMute (true);
                logger.info ("  Muted: ", nameOf (*folder));
                ++mutedCount;
            }
        }
        soloedSceneId = idOf (*scene);
        logger.info ("Scene ", idOrName, " solo ON (muted ", mutedCount, " other scenes in deck ", deckName, ")");
    }
    else
    {
        // Earlier mutes are not remembered: turning solo off unmutes every scene of the deck,
        // including any that was muted by hand before the solo.
        for (auto* folder : deckScenes)
            folder->setMute (false);
        soloedSceneId.clear();
        logger.info ("Scene ", idOrName, " solo OFF (unmuted scenes in deck ", deckName, ")");
    }

    return true;
}

bool SceneManager::activateScene (const std::string& idOrName)
{
    if (findSceneById (idOrName) == nullptr)
    {
        logger.error ("Scene not found for activation: ", idOrName);
        return false;
    }

    // Activating is soloing within the deck, with no state of its own, so a scene without a parent
    // folder cannot be activated.
    const bool soloed = setSceneSolo (idOrName, true);
    if (soloed)
        logger.info ("Activated scene: ", idOrName);
    return soloed;
}

bool SceneManager::renameScene (const std::string& idOrName, const std::string& newName)
{
    auto* scene = findSceneById (idOrName);
    if (scene == nullptr)
    {
        logger.error ("renameScene: scene not found: ", idOrName);
        return false;
    }

    // A renamed deck folder would no longer be found as its deck's folder.
    if (isDeckFolder (*scene))
    {
        logger.error ("Refusing to modify deck folder: ", idOrName);
        return false;
    }

    // The old name is read before setName, since the cache entry to drop is filed under it.
    const auto oldName = nameOf (*scene);
    const auto id = idOf (*scene);
    scene->setName (newName);
    nameCache.erase (oldName);
    // Replaces any entry for another scene of the same name, so a lookup by newName now prefers
    // the renamed scene.
    nameCache[newName] = id;
    logger.info ("Renamed scene ", id, " from ", quoted (oldName), " to ", quoted (newName));
    return true;
}

//==============================================================================
std::string SceneManager::duplicateScene (const std::string& sourceIdOrName, const std::string& newName)
{
    if (edit == nullptr)
    {
        logger.error ("No edit for duplicateScene");
        return {};
    }

    engine::FolderTrack::Ptr source = findSceneById (sourceIdOrName);
    if (source == nullptr)
    {
        logger.error ("Source scene not found: ", sourceIdOrName);
        return {};
    }

    logger.info ("Duplicating scene ", sourceIdOrName, " to ", newName);

    // The copy is assigned to this fixed deck, whichever deck the source is in.
    const auto newId = createScene (newName, "loop-a");
    if (newId.empty())
    {
        logger.error ("Failed to create new scene for duplication");
        return {};
    }

    // createScene hands back only the id, so the folder is looked up again. The search goes by id,
    // not by name, because the source or another scene may bear the same name.
    engine::FolderTrack::Ptr copyFolder = findFolderWithId (*edit, newId);
    if (copyFolder == nullptr)
    {
        logger.error ("Could not find newly created scene");
        return {};
    }

    // The sources are gathered with counted references before the first insert, so the loop below
    // does not depend on the Edit's track list while that list grows.
    juce::ReferenceCountedArray<engine::AudioTrack> sourceTracks;
    for (auto* track : engine::getAudioTracks (*edit))
        if (track->getParentFolderTrack() == source.get())
            sourceTracks.add (track);
    logger.info ("Found ", sourceTracks.size(), " tracks to duplicate");

    for (auto* sourceTrack : sourceTracks)
    {
        // Each copy goes first in the folder, so the copies end up in the
        // reverse order of their sources.
        auto copy = edit->insertNewAudioTrack ({ copyFolder.get(), nullptr }, nullptr, false);
        // A track that cannot be created is skipped and the rest go on, so a returned id does not
        // promise a complete copy.
        if (copy == nullptr)
        {
            logger.error ("Failed to create track during duplication");
            continue;
        }

        const auto sourceName = nameOf (*sourceTrack);
        copy->setName (sourceName + " (copy)");
        logger.info ("Duplicated track: ", sourceName);

        for (auto* clip : sourceTrack->getClips())
        {
            // Clips of other kinds are left out, so a track holding only audio clips gets a copy
            // without clips.
            auto* midi = dynamic_cast<engine::MidiClip*> (clip);
            if (midi == nullptr)
                continue;

            const auto position = midi->getPosition();
            auto newClip = copy->insertMIDIClip ({ position.getStart(), position.getEnd() }, nullptr);
            if (newClip == nullptr)
                continue;

            newClip->setName ("Copied MIDI Clip");
            // The new clip starts empty and is filled note by note; the values passed to addNote
            // are all that is carried over from the sequence.
            const auto notes = midi->getSequence().getNotes();
            for (const auto& note : notes)
                newClip->getSequence().addNote (note.getNoteNumber(), note.getStartBeat(), note.getLengthBeats(),
                                                note.getVelocity(), note.getColour(), nullptr);
            logger.info ("Copied MIDI clip with ", notes.size(), " notes");
        }

        for (auto* plugin : sourceTrack->getPluginList().getPlugins())
        {
            const auto pluginName = plugin->getName();
            if (isSkippedOnCopy (pluginName))
                continue;

            // A hosted plug-in keeps its latest settings in the processor
            // until asked; the copy should get those.
            plugin->flushPluginStateToValueTree();
            auto state = plugin->state.createCopy();
            // Two items of one Edit must never share an id.
            engine::EditItemID::remapIDs (state, nullptr, *edit);

            if (auto created = edit->getPluginCache().createNewPlugin (state))
            {
                // Index -1 appends, so the copied plug-ins keep the order they have on the source
                // track.
                copy->getPluginList().insertPlugin (created, -1, nullptr);
                logger.info ("Copied plugin: ", pluginName.toStdString(), " (fresh itemID: ", created->itemID.toString().toStdString(), ")");
            }
        }
    }

    logger.info ("Scene duplication complete: ", newId);
    return newId;
}

// Every folder track counts, scene and deck folders alike. A null track gives false, since
// dynamic_cast of a null pointer yields null.
bool SceneManager::isSubmixTrack (const engine::Track* track) const
{
    return dynamic_cast<const engine::FolderTrack*> (track) != nullptr;
}

// Use it to predict the name a scene will bear before comparing it with existing ones. The limit
// counts characters, not bytes: an "é" uses one place though it takes two bytes in UTF-8.
std::string SceneManager::storedName (const std::string& requestedName)
{
    // The same conversion as a folder's setName, so the cut lands where the
    // engine's does.
    return juce::String (requestedName).substring (0, engine::Track::maxNameLength).toStdString();
}

bool SceneManager::isDeckFolderName (const std::string& name)
{
    // The match is exact in case and spacing: "Deck: A" is a deck folder's name, while "deck: A"
    // and "Deck:A" are ordinary scene names.
    return name.starts_with (deckFolderPrefix);
}
