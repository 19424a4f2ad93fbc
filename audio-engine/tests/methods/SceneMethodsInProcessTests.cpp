// The scene methods against an in-process server, where a test can see which
// deck folder a scene sits in and hold the Edit with a render on another
// thread. Suites named *ThreadTest render off the message thread.

#include "decks/DeckManager.h"
#include "project/SceneManager.h"
#include "renders/SceneRenderer.h"
#include "support/Log.h"
#include "tests/support/HeldRender.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/TemporaryFolder.h"

#include "engine/Edit.h"
#include "engine/Track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// An in-process server in a private HOME (renders write to its cache), with
// the server's log lines kept out of the test output.
class SceneMethodsInProcess : public InProcessMethodTest
{
protected:
    SceneMethodsInProcess() : InProcessMethodTest (Home::privateFolder) {}

    // The display name of the deck folder holding the scene, or "" at the top.
    std::string deckOf (const std::string& scene)
    {
        auto* folder = app.scenes().getSceneFolderTrack (scene);
        if (folder == nullptr)
            return "(no scene)";
        auto* parent = folder->getParentFolderTrack();
        return parent != nullptr ? parent->getName().toStdString() : std::string();
    }
};

TEST_F (SceneMethodsInProcess, NewScenesGoToTheirDeckAndExistingOnesStay)
{
    const std::string verse = call ("scene.create");
    EXPECT_EQ (deckOf (verse), "Deck: Deck A");

    const std::string bridge = call ("scene.create", { { "name", "Bridge" }, { "deckId", "loop-b" } });
    EXPECT_EQ (deckOf (bridge), "Deck: Deck B");

    // An existing scene keeps its deck whatever deck is asked for.
    EXPECT_EQ (call ("scene.getOrCreate", { { "name", "Bridge" }, { "deckId", "loop-a" } }),
               json ({ { "sceneId", bridge }, { "created", false } }));
    EXPECT_EQ (call ("scene.create", { { "name", "Bridge" } }), bridge);
    EXPECT_EQ (deckOf (bridge), "Deck: Deck B");

    const auto outro = call ("scene.getOrCreate", { { "name", "Outro" }, { "deckId", "loop-b" } });
    EXPECT_EQ (outro["created"], true);
    EXPECT_EQ (deckOf (outro["sceneId"]), "Deck: Deck B");
}

TEST_F (SceneMethodsInProcess, DuplicateLandsInDeckAUnlessATargetDeckIsGiven)
{
    call ("scene.create", { { "name", "Bridge" }, { "deckId", "loop-b" } });
    call ("scene.addTrack", { { "trackId", "1001" }, { "sceneId", "Bridge" } });

    const auto plain = call ("scene.duplicate", { { "sourceSceneId", "Bridge" }, { "newName", "Plain" } });
    EXPECT_EQ (deckOf (plain["sceneId"]), "Deck: Deck A");

    const auto moved = call ("scene.duplicate", { { "sourceSceneId", "Bridge" }, { "newName", "Moved" },
                                                  { "targetDeckId", "loop-b" } });
    EXPECT_EQ (deckOf (moved["sceneId"]), "Deck: Deck B");

    // The copy's track follows it to deck B.
    const auto copiedTracks = call ("scene.info", { { "sceneId", "Moved" } })["trackIds"];
    ASSERT_EQ (copiedTracks.size(), 1u);
    EXPECT_EQ (app.decks().getDeckForTrack (copiedTracks[0]), "loop-b");

    const auto stray = call ("scene.duplicate", { { "sourceSceneId", "Bridge" }, { "newName", "Stray" },
                                                  { "targetDeckId", "loop-z" } });
    EXPECT_EQ (deckOf (stray["sceneId"]), "Deck: Deck A");
}

TEST_F (SceneMethodsInProcess, AddedTrackIsRecordedOnTheScenesDeck)
{
    call ("scene.create", { { "name", "Bridge" }, { "deckId", "loop-b" } });
    EXPECT_EQ (call ("scene.addTrack", { { "trackId", "1001" }, { "sceneId", "Bridge" } }), json ({ { "success", true } }));
    EXPECT_EQ (app.decks().getDeckForTrack ("1001"), "loop-b");
}

//==============================================================================
// A render on another thread holds the Edit while requests come in: every
// scene method that would change the Edit is refused, reads go on, and
// nothing changed once the render has put the Edit back.
class SceneRenderGateThreadTest : public SceneMethodsInProcess
{
};

TEST_F (SceneRenderGateThreadTest, EditChangingSceneMethodsAreRefusedWhileARenderHoldsTheEdit)
{
    call ("scene.create", { { "name", "Held" } });
    call ("scene.addTrack", { { "trackId", "1001" }, { "sceneId", "Held" } });
    call ("scene.create", { { "name", "Other" } });
    call ("scene.setMute", { { "sceneId", "Other" }, { "muted", true } });
    const auto before = call ("scene.list");

    HeldRender held (app, "Held", (homePath() / "held.wav").string());
    ASSERT_TRUE (held.waitUntilHolding()) << held.why();
    client->events().clear();

    const std::vector<std::pair<std::string, json>> refused = {
        { "scene.create", { { "name", "New" } } },
        { "scene.getOrCreate", { { "name", "New" } } },
        { "scene.delete", { { "sceneId", "Other" } } },
        { "scene.deleteAll", json::object() },
        { "scene.rename", { { "sceneId", "Other" }, { "newName", "Renamed" } } },
        { "scene.duplicate", { { "sourceSceneId", "Held" }, { "newName", "Copy" } } },
        { "scene.addTrack", { { "trackId", "1001" }, { "sceneId", "Other" } } },
        { "scene.removeTrack", { { "trackId", "1001" } } },
        { "scene.setMute", { { "sceneId", "Other" }, { "muted", false } } },
        { "scene.setSolo", { { "sceneId", "Other" }, { "solo", true } } },
        { "scene.activate", { { "sceneId", "Other" } } },
    };
    for (const auto& [method, params] : refused)
        EXPECT_EQ (errorOf (method, params), "Render in progress") << method;
    EXPECT_TRUE (client->events().empty());

    // Reads keep working; a render on this thread does not wait for the
    // running one.
    EXPECT_EQ (call ("scene.list").size(), before.size());
    EXPECT_EQ (call ("scene.info", { { "sceneId", "Other" } })["muted"], true);
    const auto second = call ("scene.renderOnly", { { "sceneId", "Held" } });
    EXPECT_EQ (second["success"], false);
    EXPECT_EQ (second["errorMessage"], "Another render is in progress");
    EXPECT_FALSE (std::filesystem::exists (second["outputPath"].get<std::string>()));

    held.release();
    EXPECT_FALSE (held.result().success);
    EXPECT_EQ (call ("scene.list"), before);

    // Once the render is over the Edit takes changes again.
    EXPECT_EQ (call ("scene.setMute", { { "sceneId", "Other" }, { "muted", false } }), json ({ { "success", true } }));
}
} // namespace
