// SceneManager on a real engine::Edit (the project manager's) with the real
// DeckManager and its two deck folders "Deck: Deck A" and "Deck: Deck B":
// lookups and the name cache, creation on a deck, track moves, mute and
// per-deck solo, deletion, renaming and duplication.

#include "project/SceneManager.h"

#include "decks/Deck.h"
#include "decks/DeckManager.h"
#include "project/ProjectManager.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/MidiClip.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <set>

namespace
{
// A full set of managers is built on a live Edit for each fixture test, and most tests act through
// SceneManager and then read the result from the Edit itself. Scenes are folder tracks, so the
// helpers turn ids into folders, mute flags and track lists instead of relying on what
// SceneManager reports. Manager calls mostly run inside logsOf, because many expectations pin the
// exact text written. The name cache and the single soloed id live on from step to step within a
// test, so the order of calls in a test body is part of what it checks.
struct SceneManagerTest : public ::testing::Test
{
    // Members are destroyed in reverse order of declaration. JUCE's runtime therefore comes first,
    // so that it outlives the engine and everything built on it.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "SceneManagerTests" };
    nuvtest::TemporaryFolder dir { "nuv-scenemanager" };
    // Declared ahead of decks and scenes because both are handed a raw pointer to this manager's
    // Edit, which has to stay valid for as long as they exist.
    std::unique_ptr<ProjectManager> projects;
    std::unique_ptr<DeckManager> decks;
    std::unique_ptr<SceneManager> scenes;

    // The order matters here: edit() dereferences projects, so the project manager has to exist
    // before the other two can be built, and setDeckManager stores a link to decks, which must
    // exist by then. Everything runs inside logsOf so that start-up lines do not end up in the
    // output a test compares.
    SceneManagerTest()
    {
        engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3", "Out 4" });
        logsOf ([&] {
            projects = std::make_unique<ProjectManager> (engine);
            decks = std::make_unique<DeckManager> (&edit(), engine);
            scenes = std::make_unique<SceneManager> (&edit());
            scenes->setDeckManager (decks.get());
        });
    }

    // Tears down in the opposite order to the constructor: scenes goes first because it was given
    // a pointer to decks. The project manager is left to ordinary member destruction, which runs
    // after this body, so the Edit is still there while both managers shut down.
    ~SceneManagerTest() override
    {
        logsOf ([&] {
            scenes.reset();
            decks.reset();
        });
    }

    // Asks the project manager on each call, so the helpers also work on whatever Edit is current
    // after a load. There is no null check: a current Edit is a precondition.
    engine::Edit& edit() { return *projects->getCurrentEdit(); }
    static std::string idOf (const engine::Track& t) { return t.itemID.toString().toStdString(); }
    // The result of getDeck is dereferenced directly, so deckId must name an existing deck.
    // "loop-a" is the deck whose folder is called "Deck: Deck A".
    engine::FolderTrack* deckFolder (const std::string& deckId) { return decks->getDeck (deckId)->getFolderTrack(); }

    // Runs fn and returns what it wrote to standard output and standard error.
    template <typename Fn>
    static std::pair<std::string, std::string> logsOf (Fn&& fn)
    {
        // The errors are collected before the output, but the pair is returned as output first,
        // errors second, which is the order callers unpack. If fn throws, neither take call is
        // reached and the streams stay captured.
        nuvtest::captureLogOutput();
        nuvtest::captureLogErrors();
        fn();
        auto err = nuvtest::takeLogErrors();
        auto out = nuvtest::takeLogOutput();
        return { out, err };
    }

    // For output in which other lines may stand next to the expected one; where the whole text is
    // fixed, the tests compare with EXPECT_EQ instead.
    static bool contains (const std::string& text, const std::string& piece) { return text.find (piece) != std::string::npos; }

    // Goes through the plain createScene, which leaves the name cache alone. A test that needs a
    // cached name has to follow this with getOrCreateScene or findSceneById on the name. A failure
    // shows up as an empty id and is not checked here.
    std::string createScene (const std::string& name, const std::string& deckId)
    {
        std::string id;
        logsOf ([&] { id = scenes->createScene (name, deckId); });
        return id;
    }

    // Gives null both for an unknown id and for a track that is not a folder, so comparing with it
    // also checks the kind of track. The pointer is looked up afresh each time and should not be
    // kept across a deletion.
    engine::FolderTrack* folder (const std::string& id)
    {
        return dynamic_cast<engine::FolderTrack*> (edit().findTrackForID (engine::EditItemID::fromString (id)).get());
    }

    // A top-level audio track with the engine's default plug-ins.
    std::string addTrack (const juce::String& name)
    {
        // A null parent and a null preceding track mean first place at the top level, so a track
        // added later stands before the earlier ones.
        auto track = edit().insertNewAudioTrack ({ nullptr, nullptr }, nullptr, true);
        track->setName (name);
        return idOf (*track);
    }

    // The scene may be given by id or by name. The track id is handed back so that calls can be
    // nested, as in addTrackToScene (addTrack ("A"), scene).
    std::string addTrackToScene (const std::string& trackId, const std::string& scene)
    {
        bool ok = false;
        logsOf ([&] { ok = scenes->addTrackToScene (trackId, scene); });
        EXPECT_TRUE (ok);
        return trackId;
    }

    // The ids come in folder order, so the track added last is at the front.
    std::vector<std::string> trackIdsOf (const std::string& scene)
    {
        std::vector<std::string> ids;
        logsOf ([&] { ids = scenes->getRoutedTracks (scene); });
        return ids;
    }

    // Passing false asks for the folder's own mute flag, leaving out muting that reaches it
    // through its destination. The id must belong to an existing folder, as the pointer is not
    // checked.
    bool isMuted (const std::string& id) { return folder (id)->isMuted (false); }

    // Whether the first deck's folder comes before the second's in Edit order.
    bool deckFolderComesFirst (const std::string& deckId, const std::string& otherDeckId)
    {
        // The first of the two folders met in the walk decides. Tests use this instead of assuming
        // which deck folder the deck manager placed first; if neither is found the answer is
        // false.
        for (auto* track : engine::getAllTracks (edit()))
        {
            if (track == deckFolder (deckId))
                return true;
            if (track == deckFolder (otherDeckId))
                return false;
        }
        return false;
    }
};

//==============================================================================
TEST_F (SceneManagerTest, ConstructionAndDeckManagerLines)
{
    // A second manager on the same Edit is used because the fixture's own start-up lines were
    // already swallowed. It is destroyed inside the lambda, so the exact comparison also shows
    // that its destructor writes nothing.
    auto [out, err] = logsOf ([&] {
        SceneManager other (&edit());
        other.setDeckManager (decks.get());
        other.setDeckManager (nullptr);
    });
    EXPECT_EQ (out, "[SceneManager] Initialized with Tracktion Edit\n"
                    "[SceneManager] DeckManager set\n"
                    "[SceneManager] DeckManager cleared\n");
    EXPECT_EQ (err, "");
}

TEST_F (SceneManagerTest, ANewSceneStartsAtTheTopLevelAndMovesUnderItsDeckFolder)
{
    std::string id;
    auto [out, err] = logsOf ([&] { id = scenes->createScene ("Verse", "loop-b"); });
    ASSERT_FALSE (id.empty());
    EXPECT_EQ (err, "");
    EXPECT_TRUE (contains (out, "[SceneManager] Created scene: Verse (ID: " + id + ")\n"));
    EXPECT_TRUE (contains (out, "[SceneManager] Auto-assigned scene " + id + " to deck loop-b\n"));
    // Creation and deck assignment are two steps: the folder is first made at the top level and
    // then moved. The later parts of this test take away or break the second step and show that
    // the first still stands.
    EXPECT_EQ (folder (id)->getParentFolderTrack(), deckFolder ("loop-b"));
    EXPECT_TRUE (folder (id)->isSubmix());

    // Without a deck manager the scene stays where it was made: first of all top-level tracks.
    logsOf ([&] { scenes->setDeckManager (nullptr); });
    const auto loose = createScene ("Loose", "loop-a");
    EXPECT_EQ (folder (loose)->getParentFolderTrack(), nullptr);
    EXPECT_EQ (edit().getTopLevelTracks().getFirst().get(), folder (loose));

    // A deck that does not exist: a warning, and the scene still exists at the top level.
    logsOf ([&] { scenes->setDeckManager (decks.get()); });
    std::string orphan;
    // A failed assignment does not undo the creation. The caller still gets a valid id, and the
    // warning is the only sign that the scene is not on a deck.
    auto [out2, err2] = logsOf ([&] { orphan = scenes->createScene ("Orphan", "no-such-deck"); });
    ASSERT_FALSE (orphan.empty());
    EXPECT_TRUE (contains (err2, "[SceneManager] WARNING: Failed to auto-assign scene " + orphan + " to deck no-such-deck\n"));
    EXPECT_EQ (folder (orphan)->getParentFolderTrack(), nullptr);
}

TEST_F (SceneManagerTest, GetOrCreateReturnsTheSameSceneAndIgnoresTheSecondDeck)
{
    std::pair<std::string, bool> first, second;
    auto [out1, err1] = logsOf ([&] { first = scenes->getOrCreateScene ("Chorus", "loop-a"); });
    EXPECT_TRUE (first.second);
    EXPECT_EQ (err1, "");
    // These lines show the order of the search: the cache first, then the Edit by name, and only
    // then creation. The bool in the result is true just for the last case.
    EXPECT_TRUE (contains (out1, "[SceneManager] getOrCreateScene called for: \"Chorus\" (cache size: 0)\n"
                                 "[SceneManager] CACHE MISS: Scene not in cache: \"Chorus\"\n"
                                 "[SceneManager] Scene not found in Edit, creating new scene: \"Chorus\"\n"));
    EXPECT_TRUE (contains (out1, "[SceneManager] Created and cached scene: \"Chorus\" (ID: " + first.first
                                     + ", cache size now: 1)\n"));

    auto [out2, err2] = logsOf ([&] { second = scenes->getOrCreateScene ("Chorus", "loop-b"); });
    // The second member is false because nothing was made. The deck argument matters only on
    // creation, so asking for "loop-b" leaves the scene under "loop-a".
    EXPECT_EQ (second, std::make_pair (first.first, false));
    EXPECT_EQ (out2, "[SceneManager] getOrCreateScene called for: \"Chorus\" (cache size: 1)\n"
                     "[SceneManager] CACHE HIT: Found scene in cache: \"Chorus\" (ID: " + first.first + ")\n");
    EXPECT_EQ (folder (first.first)->getParentFolderTrack(), deckFolder ("loop-a"));

    // A scene made without the manager is found in the Edit and cached.
    auto existing = edit().insertNewFolderTrack ({ deckFolder ("loop-b"), nullptr }, nullptr, true);
    // The folder was inserted straight into the Edit, so the cache knows nothing of it and the
    // call below has to take the middle path, the search by name.
    existing->setName ("Bridge");
    std::pair<std::string, bool> found;
    auto [out3, err3] = logsOf ([&] { found = scenes->getOrCreateScene ("Bridge", "loop-a"); });
    EXPECT_EQ (found, std::make_pair (idOf (*existing), false));
    EXPECT_TRUE (contains (out3, "[SceneManager] Found existing scene in Edit: \"Bridge\" (ID: " + idOf (*existing) + ")\n"));
    EXPECT_EQ (existing->getParentFolderTrack(), deckFolder ("loop-b"));
}

TEST_F (SceneManagerTest, LookupsByIdAndNameAndDeckFolderNames)
{
    const auto verse = createScene ("Verse", "loop-a");

    engine::FolderTrack* byName = nullptr;
    // findSceneById accepts a name as well as an id. This first call finds the folder by searching
    // the Edit and remembers the result, which is why the same call further down logs a mapping
    // instead of a search.
    auto [out, err] = logsOf ([&] { byName = scenes->findSceneById ("Verse"); });
    EXPECT_EQ (byName, folder (verse));
    EXPECT_EQ (out, "[SceneManager] findSceneById: found scene by name \"Verse\" (itemID: " + verse + ")\n");

    // Now through the cache.
    auto [out2, err2] = logsOf ([&] { byName = scenes->findSceneById ("Verse"); });
    EXPECT_EQ (byName, folder (verse));
    EXPECT_EQ (out2, "[SceneManager] findSceneById: mapped name \"Verse\" to itemID \"" + verse + "\"\n");

    EXPECT_EQ (scenes->findSceneById (verse), folder (verse));
    EXPECT_EQ (scenes->getSceneFolderTrack (verse), folder (verse));
    EXPECT_EQ (scenes->findSceneByName ("verse"), nullptr);   // case-sensitive

    // Names starting "Deck: " never name a scene; a deck folder's id still finds it.
    for (const auto* deckName : { "Deck: Deck A", "Deck: Deck B" })
    {
        EXPECT_EQ (scenes->findSceneByName (deckName), nullptr) << deckName;
        EXPECT_EQ (scenes->findSceneById (deckName), nullptr) << deckName;
    }
    // Lookup by id does not filter out deck folders. Operations that change a scene therefore need
    // their own refusal, which DeckFoldersAreNeverDeletedOrRenamedAsScenes checks.
    EXPECT_EQ (scenes->findSceneById (idOf (*deckFolder ("loop-a"))), deckFolder ("loop-a"));

    std::vector<SceneInfo> list;
    logsOf ([&] { list = scenes->getSceneList(); });
    // The Edit holds three folders at this point, the two deck folders and Verse, so a size of one
    // shows that deck folders are left out of the list.
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].id, verse);

    // Folders only: an audio track is never a scene, a folder is submix.
    const auto track = addTrack ("Kick");
    EXPECT_EQ (scenes->findSceneById (track), nullptr);
    EXPECT_TRUE (scenes->isSubmixTrack (folder (verse)));
    EXPECT_FALSE (scenes->isSubmixTrack (edit().findTrackForID (engine::EditItemID::fromString (track)).get()));
    EXPECT_FALSE (scenes->isSubmixTrack (nullptr));
}

TEST_F (SceneManagerTest, TwoFoldersOfOneNameTheFirstWinsAndTheCachePinsIt)
{
    const auto inA = createScene ("Twin", "loop-a");
    const auto inB = createScene ("Twin", "loop-b");
    // Which deck folder stands first is looked up, not assumed, so the test holds for either
    // order.
    const bool aFirst = deckFolderComesFirst ("loop-a", "loop-b");
    const auto first = aFirst ? inA : inB;
    const auto second = aFirst ? inB : inA;
    EXPECT_EQ (scenes->findSceneByName ("Twin"), folder (first));
    // Besides checking the answer, this call caches "Twin" under the id of the first folder, and
    // the checks after the move depend on that entry.
    logsOf ([&] { EXPECT_EQ (scenes->findSceneById ("Twin"), folder (first)); });

    // Moving the other deck's folder first in the Edit does not change the cached answer.
    edit().moveTrack (folder (second)->getParentFolderTrack(), { nullptr, nullptr });
    // findSceneByName walks the Edit and ignores the cache, while findSceneById trusts a cached
    // id. If deck A was first, "Twin" is cached as inA; once deck B's folder is moved to the
    // front, the name search gives inB and findSceneById still gives inA. The name search does not
    // overwrite the entry either, or the next line would fail.
    EXPECT_EQ (scenes->findSceneByName ("Twin"), folder (second));
    logsOf ([&] { EXPECT_EQ (scenes->findSceneById ("Twin"), folder (first)); });
}

TEST_F (SceneManagerTest, RenameReKeysTheCache)
{
    const auto id = createScene ("Old", "loop-a");
    // Puts an entry under "Old" for the rename to replace. createScene alone does not cache, so
    // without this step the rename would meet an empty cache.
    logsOf ([&] { scenes->getOrCreateScene ("Old", "loop-a"); });   // cached

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (scenes->renameScene ("Old", "New")); });
    EXPECT_TRUE (contains (out, "[SceneManager] Renamed scene " + id + " from \"Old\" to \"New\"\n"));
    EXPECT_EQ (folder (id)->getName(), "New");

    logsOf ([&] {
        EXPECT_EQ (scenes->findSceneById ("Old"), nullptr);
        EXPECT_EQ (scenes->findSceneById ("New"), folder (id));
    });
    std::pair<std::string, bool> again;
    logsOf ([&] { again = scenes->getOrCreateScene ("New", "loop-b"); });
    // The same id with false means the renamed scene was recognised, not made again, and asking
    // for the other deck did not matter.
    EXPECT_EQ (again, std::make_pair (id, false));

    auto [out2, err2] = logsOf ([&] { EXPECT_FALSE (scenes->renameScene ("Old", "X")); });
    EXPECT_EQ (err2, "[SceneManager] renameScene: scene not found: Old\n");
}

TEST_F (SceneManagerTest, DeckFoldersAreNeverDeletedOrRenamedAsScenes)
{
    const auto deckAId = idOf (*deckFolder ("loop-a"));
    // Both operations are tried by id, since a name starting with "Deck: " does not resolve to a
    // scene at all. They are expected to give the same message.
    for (const auto& attempt : { std::string ("delete"), std::string ("rename") })
    {
        auto [out, err] = logsOf ([&] {
            const bool ok = attempt == "delete" ? scenes->deleteScene (deckAId) : scenes->renameScene (deckAId, "Mine");
            EXPECT_FALSE (ok) << attempt;
        });
        EXPECT_EQ (err, "[SceneManager] Refusing to modify deck folder: " + deckAId + "\n") << attempt;
    }
    ASSERT_NE (deckFolder ("loop-a"), nullptr);
    EXPECT_EQ (deckFolder ("loop-a")->getName(), "Deck: Deck A");

    // The deck still works on its folder.
    logsOf ([&] {
        // The test runs no message loop, so timerCallback is called by hand after muteDeck before
        // the folder's mute flag is read.
        decks->muteDeck ("loop-a");
        decks->timerCallback();
    });
    EXPECT_TRUE (decks->getDeck ("loop-a")->isMuted());
    EXPECT_TRUE (deckFolder ("loop-a")->isMuted (false));
}

//==============================================================================
TEST_F (SceneManagerTest, AddingTracksPutsEachFirstAndAddingAgainIsAnIdempotentSuccess)
{
    const auto scene = createScene ("Verse", "loop-a");
    const auto a = addTrack ("A");
    const auto b = addTrack ("B");

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (scenes->addTrackToScene (a, scene)); });
    EXPECT_EQ (err, "");
    EXPECT_EQ (out, "[SceneManager] BEFORE moveTrack: track " + a + " parent = ROOT\n"
                    "[SceneManager] AFTER moveTrack: track " + a + " parent = " + scene + " (expected: " + scene + ")\n"
                    "[SceneManager] Added track " + a + " to scene " + scene + "\n");
    addTrackToScene (b, "Verse");   // by name
    // Each added track goes to the front: a alone, then b before a.
    EXPECT_EQ (trackIdsOf (scene), (std::vector<std::string> { b, a }));

    // Adding a track to the scene it is already in returns true but skips the move. A real move
    // would have put a in front and changed the order from b, a to a, b.
    auto [out2, err2] = logsOf ([&] { EXPECT_TRUE (scenes->addTrackToScene (a, scene)); });
    EXPECT_EQ (out2, "[SceneManager] BEFORE moveTrack: track " + a + " parent = " + scene + "\n"
                     "[SceneManager] addTrackToScene: track " + a + " is already a direct child of scene " + scene
                         + " — skipping moveTrack (idempotent success)\n");
    EXPECT_EQ (trackIdsOf (scene), (std::vector<std::string> { b, a }));   // not moved

    // The scene manager does not tell the deck manager.
    EXPECT_EQ (decks->getDeckForTrack (a), "");

    // From one scene to another.
    const auto chorus = createScene ("Chorus", "loop-b");
    // No removal is needed beforehand: adding to another scene moves the track, so it disappears
    // from the first one.
    addTrackToScene (a, chorus);
    EXPECT_EQ (trackIdsOf (scene), (std::vector<std::string> { b }));
    EXPECT_EQ (trackIdsOf (chorus), (std::vector<std::string> { a }));
}

TEST_F (SceneManagerTest, AddTrackFailures)
{
    const auto scene = createScene ("Verse", "loop-a");
    const auto other = createScene ("Other", "loop-a");
    const auto track = addTrack ("A");

    // One refused call: the two arguments passed in and the exact error text expected.
    struct Case
    {
        std::string trackId, scene, error;
    };
    // The self-parenting case is caught before the track lookup. A scene id is a folder's id, so
    // if the lookup came first this case would give "Track not found", as the last case does for
    // another scene.
    const std::vector<Case> cases {
        { scene, scene,
          "[SceneManager] addTrackToScene: REJECTED self-parenting request (trackId == sceneId == " + scene
              + "). This usually indicates a corrupt project file with duplicate itemIDs.\n" },
        { track, "Nowhere", "[SceneManager] Scene not found: Nowhere\n" },
        { "999999", scene, "[SceneManager] Track not found: 999999\n" },
        // Folder tracks are never tracks of a scene.
        { other, scene, "[SceneManager] Track not found: " + other + "\n" },
    };
    for (const auto& c : cases)
    {
        auto [out, err] = logsOf ([&] { EXPECT_FALSE (scenes->addTrackToScene (c.trackId, c.scene)); });
        EXPECT_EQ (err, c.error);
        // Empty output shows that the checks come before the "BEFORE moveTrack" line that a
        // successful add prints.
        EXPECT_EQ (out, "");
    }
    EXPECT_TRUE (trackIdsOf (scene).empty());
    // The refused calls must leave the tree as it was: other is still directly under its deck
    // folder and has not become a child of scene.
    EXPECT_EQ (folder (other)->getParentFolderTrack(), deckFolder ("loop-a"));
}

TEST_F (SceneManagerTest, RemovingATrackMovesItFirstToTheTopLevel)
{
    const auto scene = createScene ("Verse", "loop-a");
    const auto a = addTrackToScene (addTrack ("A"), scene);

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (scenes->removeTrackFromScene (a)); });
    EXPECT_EQ (out, "[SceneManager] Removed track " + a + " from its scene\n");
    EXPECT_TRUE (trackIdsOf (scene).empty());
    // Removal takes the track out of the deck as well as the scene, but the track itself lives on
    // under the same id.
    EXPECT_EQ (idOf (*edit().getTopLevelTracks().getFirst()), a);

    auto [out2, err2] = logsOf ([&] { EXPECT_FALSE (scenes->removeTrackFromScene ("424242")); });
    EXPECT_EQ (err2, "[SceneManager] Track not found: 424242\n");
}

//==============================================================================
TEST_F (SceneManagerTest, MuteSetsTheFolderOnly)
{
    const auto scene = createScene ("Verse", "loop-a");
    const auto a = addTrackToScene (addTrack ("A"), scene);

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (scenes->setSceneMute ("Verse", true)); });
    // The log repeats the string the caller passed: "Verse" here, the id in the unmute call
    // further down.
    EXPECT_TRUE (contains (out, "[SceneManager] Scene Verse muted: yes\n"));
    EXPECT_TRUE (isMuted (scene));
    // The track's own flag stays clear, so unmuting the scene later has nothing to restore on its
    // tracks.
    EXPECT_FALSE (edit().findTrackForID (engine::EditItemID::fromString (a))->isMuted (false));

    std::optional<SceneInfo> info;
    logsOf ([&] { info = scenes->getSceneInfo (scene); });
    ASSERT_TRUE (info.has_value());
    EXPECT_TRUE (info->muted);
    EXPECT_FALSE (info->solo);
    EXPECT_EQ (info->trackIds, (std::vector<std::string> { a }));

    auto [out2, err2] = logsOf ([&] { EXPECT_TRUE (scenes->setSceneMute (scene, false)); });
    EXPECT_EQ (out2, "[SceneManager] Scene " + scene + " muted: no\n");
    EXPECT_FALSE (isMuted (scene));

    auto [out3, err3] = logsOf ([&] { EXPECT_FALSE (scenes->setSceneMute ("Nowhere", true)); });
    EXPECT_EQ (err3, "[SceneManager] Scene not found: Nowhere\n");
}

TEST_F (SceneManagerTest, SoloIsAMutePatternWithinOneDeck)
{
    const auto a1 = createScene ("A1", "loop-a");
    const auto a2 = createScene ("A2", "loop-a");
    const auto a3 = createScene ("A3", "loop-a");
    const auto b1 = createScene ("B1", "loop-b");
    const auto b2 = createScene ("B2", "loop-b");
    // Gives deck B one muted and one unmuted scene, so a solo on deck A that wrongly touched deck
    // B in either direction would be noticed.
    logsOf ([&] { scenes->setSceneMute (b1, true); });

    // Solo on mutes the other scenes of the same deck and unmutes the chosen one. With A1, A2 and
    // A3 on the deck, soloing A2 mutes A3 and A1, which gives the count of 2 in the last log line.
    auto [out, err] = logsOf ([&] { EXPECT_TRUE (scenes->setSceneSolo (a2, true)); });
    EXPECT_EQ (err, "");
    // Scenes in Edit order: each new scene went first in its deck folder.
    EXPECT_EQ (out, "[SceneManager] Scene " + a2 + " is in deck: Deck: Deck A\n"
                    "[SceneManager]   Muted: A3\n"
                    "[SceneManager]   Unmuted: A2\n"
                    "[SceneManager]   Muted: A1\n"
                    "[SceneManager] Scene " + a2 + " solo ON (muted 2 other scenes in deck Deck: Deck A)\n");
    EXPECT_TRUE (isMuted (a1));
    EXPECT_FALSE (isMuted (a2));
    EXPECT_TRUE (isMuted (a3));
    EXPECT_TRUE (isMuted (b1));    // other deck untouched
    EXPECT_FALSE (isMuted (b2));
    EXPECT_FALSE (deckFolder ("loop-a")->isMuted (false));
    EXPECT_FALSE (folder (a2)->isSolo (false));   // not the engine's solo

    std::vector<SceneInfo> list;
    logsOf ([&] { list = scenes->getSceneList(); });
    std::set<std::string> soloed;
    for (const auto& info : list)
        if (info.solo)
            soloed.insert (info.id);
    EXPECT_EQ (soloed, (std::set<std::string> { a2 }));

    // By name: the same pattern.
    logsOf ([&] { EXPECT_TRUE (scenes->setSceneSolo ("A1", true)); });
    // The pattern is set for the whole deck on every solo, so going from A2 to A1 needs no solo
    // off in between: A1 is unmuted and A2 becomes muted.
    EXPECT_FALSE (isMuted (a1));
    EXPECT_TRUE (isMuted (a2));
    EXPECT_TRUE (isMuted (a3));

    // Another deck's solo replaces the one soloed id; deck A's mutes stay.
    logsOf ([&] { EXPECT_TRUE (scenes->setSceneSolo (b2, true)); });
    EXPECT_TRUE (isMuted (b1));
    EXPECT_FALSE (isMuted (b2));
    EXPECT_TRUE (isMuted (a2));
    logsOf ([&] { list = scenes->getSceneList(); });
    // One soloed id is kept for all decks together. A1 loses its solo mark although deck A's
    // folders are still muted as its solo left them, so the solo flag cannot be worked out from
    // the mutes.
    for (const auto& info : list)
        EXPECT_EQ (info.solo, info.id == b2) << info.name;

    // Solo off on any scene of deck A unmutes the whole deck, also a mute made
    // by hand, and clears the soloed id whichever scene held it.
    logsOf ([&] { scenes->setSceneMute (a1, true); });
    auto [out2, err2] = logsOf ([&] { EXPECT_TRUE (scenes->setSceneSolo (a3, false)); });
    EXPECT_EQ (out2, "[SceneManager] Scene " + a3 + " is in deck: Deck: Deck A\n"
                     "[SceneManager] Scene " + a3 + " solo OFF (unmuted scenes in deck Deck: Deck A)\n");
    // A1 was muted by hand and the other two by the earlier solo; no record is kept of which was
    // which, so solo off clears all three.
    for (const auto& id : { a1, a2, a3 })
        EXPECT_FALSE (isMuted (id));
    // Only the deck of the scene named in the call is unmuted. B1 keeps its mute even though B2,
    // the soloed scene of its deck, has just lost its mark.
    EXPECT_TRUE (isMuted (b1));
    logsOf ([&] { list = scenes->getSceneList(); });
    for (const auto& info : list)
        EXPECT_FALSE (info.solo) << info.name;
}

TEST_F (SceneManagerTest, ActivateSolosAndATopLevelSceneCannotBeSoloed)
{
    const auto a1 = createScene ("A1", "loop-a");
    const auto a2 = createScene ("A2", "loop-a");

    // Activation works by soloing: A1 is left audible and its neighbour A2 is muted.
    auto [out, err] = logsOf ([&] { EXPECT_TRUE (scenes->activateScene ("A1")); });
    EXPECT_TRUE (contains (out, "[SceneManager] Activated scene: A1\n"));
    EXPECT_FALSE (isMuted (a1));
    EXPECT_TRUE (isMuted (a2));

    logsOf ([&] { scenes->setDeckManager (nullptr); });
    // With the deck manager taken away the scene stays at the top level, and a scene without an
    // enclosing deck folder has no group in which to solo.
    const auto loose = createScene ("Loose", "loop-a");
    auto [out2, err2] = logsOf ([&] {
        EXPECT_FALSE (scenes->setSceneSolo (loose, true));
        EXPECT_FALSE (scenes->activateScene ("Loose"));
        EXPECT_FALSE (scenes->activateScene ("Nowhere"));
        EXPECT_FALSE (scenes->setSceneSolo ("Nowhere", true));
    });
    // The errors come in the order of the four calls and repeat the string that was passed, an id
    // first and a name second. An unknown scene gets a separate message from activateScene.
    EXPECT_EQ (err2, "[SceneManager] Scene has no parent deck: " + loose + "\n"
                     "[SceneManager] Scene has no parent deck: Loose\n"
                     "[SceneManager] Scene not found for activation: Nowhere\n"
                     "[SceneManager] Scene not found: Nowhere\n");
    EXPECT_FALSE (contains (out2, "Activated"));
    // A2 is still muted from the first activation, so the refused calls returned before changing
    // any mute.
    EXPECT_TRUE (isMuted (a2));   // nothing changed
}

//==============================================================================
TEST_F (SceneManagerTest, DeleteSceneTakesItsTracks)
{
    const auto scene = createScene ("Verse", "loop-a");
    const auto a = addTrackToScene (addTrack ("A"), scene);
    // Caches the name, so that the deletion has an entry to drop.
    logsOf ([&] { scenes->getOrCreateScene ("Verse", "loop-a"); });

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (scenes->deleteScene ("Verse")); });
    EXPECT_TRUE (contains (out, "[SceneManager] Deleted scene: Verse\n"));
    EXPECT_EQ (edit().findTrackForID (engine::EditItemID::fromString (scene)), nullptr);
    // The scene's tracks are deleted along with it, not moved out to the top level as
    // removeTrackFromScene does.
    EXPECT_EQ (edit().findTrackForID (engine::EditItemID::fromString (a)), nullptr);

    // The cache entry went too: the name now makes a new scene.
    std::pair<std::string, bool> again;
    logsOf ([&] { again = scenes->getOrCreateScene ("Verse", "loop-a"); });
    // True together with a different id shows that the name no longer leads to the deleted folder.
    EXPECT_TRUE (again.second);
    EXPECT_NE (again.first, scene);

    auto [out2, err2] = logsOf ([&] { EXPECT_FALSE (scenes->deleteScene ("Nowhere")); });
    EXPECT_EQ (err2, "[SceneManager] Scene not found: Nowhere\n");
}

TEST_F (SceneManagerTest, DeleteAllKeepsDeckFoldersAndTheirDirectTracks)
{
    const auto a1 = createScene ("A1", "loop-a");
    const auto b1 = createScene ("B1", "loop-b");
    const auto inScene = addTrackToScene (addTrack ("In scene"), a1);
    // A scene inside a scene goes with its enclosing one.
    auto nested = edit().insertNewFolderTrack ({ folder (b1), nullptr }, nullptr, true);
    nested->setName ("Nested");
    const auto nestedId = idOf (*nested);
    // An audio track lying directly in a deck folder, outside any scene; it has to survive the
    // clean-up.
    auto onDeck = edit().insertNewAudioTrack ({ deckFolder ("loop-a"), nullptr }, nullptr, true);
    logsOf ([&] {
        scenes->getOrCreateScene ("A1", "loop-a");
        scenes->setSceneSolo (a1, true);
    });

    // Starts at a value the call cannot sensibly return, so a count of 0 must come from the call
    // itself.
    int count = -1;
    auto [out, err] = logsOf ([&] { count = scenes->deleteAllScenes(); });
    EXPECT_EQ (err, "");
    // The count is of scenes that are gone, not of deletions made: Nested is included although it
    // went with B1 and has no log line.
    EXPECT_EQ (count, 3);
    // Edit order: deck A's folder holds A1, deck B's holds B1 and in it
    // Nested, which goes with B1.
    const bool aFirst = deckFolderComesFirst ("loop-a", "loop-b");
    // The cache and the soloed id are cleared before the first folder is deleted, so they do not
    // refer to deleted scenes while the loop runs.
    EXPECT_EQ (out, "[SceneManager] Cleared scene cache and solo state\n"
                    "[SceneManager] Deleted scene: " + (aFirst ? a1 : b1) + "\n"
                    "[SceneManager] Deleted scene: " + (aFirst ? b1 : a1) + "\n"
                    "[SceneManager] Deleted 3 scenes\n");
    for (const auto& gone : { a1, b1, nestedId, inScene })
        EXPECT_EQ (edit().findTrackForID (engine::EditItemID::fromString (gone)), nullptr) << gone;
    ASSERT_NE (deckFolder ("loop-a"), nullptr);
    ASSERT_NE (deckFolder ("loop-b"), nullptr);
    EXPECT_TRUE (edit().containsTrack (onDeck.get()));
    EXPECT_EQ (onDeck->getParentFolderTrack(), deckFolder ("loop-a"));

    // Only deck folders left: 0, and the cache and soloed id are still emptied.
    logsOf ([&] {
        scenes->getOrCreateScene ("Fresh", "loop-a");
        scenes->setSceneSolo ("Fresh", true);
    });
    // The Ptr holds a reference while the folder is deleted straight from the Edit. The manager is
    // not told, so its cache and soloed id still point at Fresh when deleteAllScenes runs and
    // finds no scenes.
    engine::FolderTrack::Ptr fresh = scenes->findSceneByName ("Fresh");
    edit().deleteTrack (fresh.get());
    auto [out2, err2] = logsOf ([&] { count = scenes->deleteAllScenes(); });
    EXPECT_EQ (count, 0);
    EXPECT_EQ (out2, "[SceneManager] Cleared scene cache and solo state\n"
                     "[SceneManager] Deleted 0 scenes\n");
    std::pair<std::string, bool> made;
    logsOf ([&] { made = scenes->getOrCreateScene ("Fresh", "loop-a"); });
    EXPECT_TRUE (made.second);
    std::vector<SceneInfo> list;
    logsOf ([&] { list = scenes->getSceneList(); });
    ASSERT_EQ (list.size(), 1u);
    // The new Fresh must not take over the solo of the deleted one.
    EXPECT_FALSE (list[0].solo);
}

TEST_F (SceneManagerTest, StaleCacheEntriesAfterALoadAreDropped)
{
    // "Intro" is cached under its id; the saved project has that id as "Chorus".
    std::pair<std::string, bool> intro;
    logsOf ([&] { intro = scenes->getOrCreateScene ("Intro", "loop-a"); });
    ASSERT_TRUE (intro.second);
    // Renames through the track, not through renameScene, so the cache still has this id under
    // "Intro".
    folder (intro.first)->setName ("Chorus");
    const auto path = (dir.path() / "stale.nuv").string();
    // An ASSERT inside the lambda leaves only the lambda, not the test, so the checks after it
    // confirm that the load really took effect. The name is set back to "Intro" after saving so
    // that the load has to change it.
    logsOf ([&] {
        ASSERT_TRUE (projects->save (path));
        folder (intro.first)->setName ("Intro");
        ASSERT_TRUE (projects->load (path));
        decks->clearAllDeckTracks();
        decks->reconnectDecksAfterLoad();
    });
    ASSERT_NE (folder (intro.first), nullptr);
    ASSERT_EQ (folder (intro.first)->getName(), "Chorus");

    // The cached id still exists in the Edit but now belongs to a folder called "Chorus". Checking
    // only that the track exists would delete that folder; the entry must also be compared with
    // the folder's present name.
    auto [out, err] = logsOf ([&] { EXPECT_FALSE (scenes->deleteScene ("Intro")); });
    EXPECT_EQ (err, "[SceneManager] Scene not found: Intro\n");
    EXPECT_NE (scenes->findSceneByName ("Chorus"), nullptr);

    std::pair<std::string, bool> again;
    logsOf ([&] { again = scenes->getOrCreateScene ("Intro", "loop-a"); });
    EXPECT_TRUE (again.second);
    EXPECT_NE (again.first, intro.first);
    EXPECT_NE (scenes->findSceneByName ("Chorus"), nullptr);
}

//==============================================================================
TEST_F (SceneManagerTest, DuplicateCopiesTracksInReverseWithNotesAndFreshPlugins)
{
    // The source is placed on deck B on purpose: the copy is expected on deck A, which shows that
    // it does not follow its source.
    const auto source = createScene ("Source", "loop-b");
    std::vector<engine::AudioTrack::Ptr> sources;
    for (const auto* name : { "A", "B", "C" })
    {
        // Naming the last inserted track as the preceding one keeps the source order A, B, C; a
        // null there would put each new track first.
        auto track = edit().insertNewAudioTrack ({ folder (source), sources.empty() ? nullptr : sources.back().get() },
                                                 nullptr, true);
        track->setName (name);
        sources.push_back (track);
    }

    // A: a MIDI clip of two notes and an audio clip; B: a tone generator
    // after the defaults, its volume at -6 dB.
    auto midi = sources[0]->insertMIDIClip ({ engine::TimePosition::fromSeconds (1.0), engine::TimePosition::fromSeconds (3.0) },
                                            nullptr);
    // A name of its own, to show later that the copied clip does not take it over.
    midi->setName ("Riff");
    midi->getSequence().addNote (60, engine::BeatPosition::fromBeats (0.0), engine::BeatDuration::fromBeats (1.0), 100, 0, nullptr);
    // Start, length, velocity and colour all differ from the first note, so a copy that dropped or
    // mixed up any of them would be caught.
    midi->getSequence().addNote (67, engine::BeatPosition::fromBeats (1.5), engine::BeatDuration::fromBeats (0.5), 80, 3, nullptr);
    // The clip refers to a file the test does not create; it is here only so that the copy can be
    // seen to leave audio clips out.
    sources[0]->insertWaveClip ("Wave", juce::File ((dir.path() / "missing.wav").string()),
                                { { engine::TimePosition(), engine::TimePosition::fromSeconds (1.0) }, {} }, false);
    auto tone = edit().getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
    ASSERT_NE (tone, nullptr);
    // Index -1 appends the tone generator after the default plug-ins.
    sources[1]->getPluginList().insertPlugin (tone, -1, nullptr);
    sources[1]->getVolumePlugin()->setVolumeDb (-6.0f);

    std::string copy;
    auto [out, err] = logsOf ([&] { copy = scenes->duplicateScene ("Source", "Copy"); });
    ASSERT_FALSE (copy.empty());
    EXPECT_EQ (err, "");
    EXPECT_TRUE (contains (out, "[SceneManager] Duplicating scene Source to Copy\n"));
    EXPECT_TRUE (contains (out, "[SceneManager] Found 3 tracks to duplicate\n"));
    EXPECT_TRUE (contains (out, "[SceneManager] Duplicated track: A\n"));
    EXPECT_TRUE (contains (out, "[SceneManager] Copied MIDI clip with 2 notes\n"));
    EXPECT_TRUE (contains (out, "[SceneManager] Copied plugin: Tone Generator (fresh itemID: "));
    EXPECT_TRUE (contains (out, "[SceneManager] Scene duplication complete: " + copy + "\n"));
    EXPECT_FALSE (contains (out, "Copied plugin: Level Meter"));

    EXPECT_EQ (folder (copy)->getName(), "Copy");
    EXPECT_EQ (folder (copy)->getParentFolderTrack(), deckFolder ("loop-a"));

    const auto copyTracks = trackIdsOf (copy);
    ASSERT_EQ (copyTracks.size(), 3u);
    std::vector<engine::AudioTrack*> copies;
    for (const auto& id : copyTracks)
        copies.push_back (dynamic_cast<engine::AudioTrack*> (edit().findTrackForID (engine::EditItemID::fromString (id)).get()));
    // Tracks are copied in source order and each copy goes first in the new folder: A, then B, A,
    // then C, B, A.
    EXPECT_EQ (copies[0]->getName(), "C (copy)");
    EXPECT_EQ (copies[1]->getName(), "B (copy)");
    EXPECT_EQ (copies[2]->getName(), "A (copy)");

    // A's copy: the MIDI clip only, with every note.
    ASSERT_EQ (copies[2]->getClips().size(), 1);
    auto* copiedMidi = dynamic_cast<engine::MidiClip*> (copies[2]->getClips()[0].get());
    ASSERT_NE (copiedMidi, nullptr);
    EXPECT_EQ (copiedMidi->getName(), "Copied MIDI Clip");
    EXPECT_EQ (copiedMidi->getPosition().getStart().inSeconds(), 1.0);
    EXPECT_EQ (copiedMidi->getPosition().getEnd().inSeconds(), 3.0);
    const auto notes = copiedMidi->getSequence().getNotes();
    ASSERT_EQ (notes.size(), 2u);
    EXPECT_EQ (notes[1].getNoteNumber(), 67);
    EXPECT_EQ (notes[1].getStartBeat().inBeats(), 1.5);
    EXPECT_EQ (notes[1].getLengthBeats().inBeats(), 0.5);
    EXPECT_EQ (notes[1].getVelocity(), 80);
    EXPECT_EQ (notes[1].getColour(), 3);

    // B's copy: [volume-and-pan (the copy, at -6 dB), tone generator]; no level meter anywhere.
    auto& bPlugins = copies[1]->getPluginList();
    // The source has volume-and-pan, a level meter and the tone generator. Two plug-ins in the
    // copy mean that the meter was left out and that the copied volume did not come on top of a
    // default one.
    ASSERT_EQ (bPlugins.size(), 2);
    EXPECT_EQ (bPlugins[0]->getName(), "Volume & Pan Plugin");
    EXPECT_EQ (bPlugins[1]->getName(), "Tone Generator");
    ASSERT_NE (copies[1]->getVolumePlugin(), nullptr);
    EXPECT_FLOAT_EQ (copies[1]->getVolumePlugin()->getVolumeDb(), -6.0f);

    // Collects plug-in ids from every track of the Edit, sources and copies alike. A set keeps a
    // repeated id once, so two plug-ins sharing an id would leave the set smaller than the count.
    std::set<engine::EditItemID> ids;
    int pluginCount = 0;
    for (auto* track : engine::getAllTracks (edit()))
        for (auto* plugin : track->getPluginList().getPlugins())
        {
            ids.insert (plugin->itemID);
            ++pluginCount;
        }
    EXPECT_EQ (ids.size(), static_cast<std::size_t> (pluginCount));   // every copy under a fresh id
    for (auto* track : copies)
        EXPECT_EQ (track->getLevelMeterPlugin(), nullptr);

    // Not cached: the name search finds it.
    auto [out2, err2] = logsOf ([&] { scenes->findSceneById ("Copy"); });
    EXPECT_TRUE (contains (out2, "found scene by name \"Copy\""));
}

TEST_F (SceneManagerTest, DuplicateOfAnEmptySceneAndFailures)
{
    createScene ("Empty", "loop-b");
    std::string copy;
    auto [out, err] = logsOf ([&] { copy = scenes->duplicateScene ("Empty", "Empty 2"); });
    ASSERT_FALSE (copy.empty());
    EXPECT_TRUE (contains (out, "[SceneManager] Found 0 tracks to duplicate\n"));
    // An empty scene is a valid source: the result is a new empty scene, not the empty string that
    // a missing source gives.
    EXPECT_TRUE (trackIdsOf (copy).empty());
    EXPECT_EQ (folder (copy)->getParentFolderTrack(), deckFolder ("loop-a"));

    auto [out2, err2] = logsOf ([&] { EXPECT_EQ (scenes->duplicateScene ("Nowhere", "X"), ""); });
    EXPECT_EQ (err2, "[SceneManager] Source scene not found: Nowhere\n");
}

TEST_F (SceneManagerTest, WithoutAnEditEveryOperationFails)
{
    std::pair<std::string, std::string> logs = logsOf ([&] {
        // Built on a null Edit, so each call below has to notice that and return its empty result:
        // an empty id, null, false, zero or an empty list.
        SceneManager none (nullptr);
        EXPECT_EQ (none.createScene ("S", "loop-a"), "");
        EXPECT_EQ (none.getOrCreateScene ("S", "loop-a"), std::make_pair (std::string(), false));
        EXPECT_EQ (none.duplicateScene ("S", "T"), "");
        EXPECT_EQ (none.findSceneByName ("S"), nullptr);
        EXPECT_EQ (none.findSceneById ("S"), nullptr);
        EXPECT_EQ (none.findTrackById ("1001"), nullptr);
        EXPECT_TRUE (none.getSceneList().empty());
        EXPECT_TRUE (none.getRoutedTracks ("S").empty());
        EXPECT_FALSE (none.getSceneInfo ("S").has_value());
        EXPECT_EQ (none.deleteAllScenes(), 0);
        EXPECT_FALSE (none.deleteScene ("S"));
        EXPECT_FALSE (none.setSceneMute ("S", true));
        EXPECT_FALSE (none.addTrackToScene ("1001", "S"));
        EXPECT_FALSE (none.removeTrackFromScene ("1001"));
    });
    // Seven messages for fourteen calls: the lookups, the queries and deleteAllScenes stay silent.
    // The first three come from the creating and duplicating calls, the three about scene S from
    // deleteScene, setSceneMute and addTrackToScene, and the last from removeTrackFromScene.
    EXPECT_EQ (logs.second, "[SceneManager] No edit set\n"
                            "[SceneManager] No edit set\n"
                            "[SceneManager] No edit for duplicateScene\n"
                            "[SceneManager] Scene not found: S\n"
                            "[SceneManager] Scene not found: S\n"
                            "[SceneManager] Scene not found: S\n"
                            "[SceneManager] Track not found: 1001\n");
}

TEST (SceneInfoTest, JsonHasTheFiveKeys)
{
    SceneInfo empty;
    // The keys come out in alphabetical order, not in the order of the members, and an empty track
    // list is written as [] and not as null.
    EXPECT_EQ (empty.toJson().dump(), R"({"id":"","muted":false,"name":"","solo":false,"trackIds":[]})");

    // The members are set by position: id, name, muted, solo, track ids. The ids are deliberately
    // not ascending, to show that the list keeps its order.
    SceneInfo info { "1005", "Verse", true, false, { "1007", "1006" } };
    EXPECT_EQ (info.toJson().dump(), R"({"id":"1005","muted":true,"name":"Verse","solo":false,"trackIds":["1007","1006"]})");
}
} // namespace
