// What the Edit keeps of the tracks, clips and plug-ins that a controller's
// requests remove: an in-process server, which lets go of them between
// requests as the server's main loop does, and whose Edit the test inspects.

#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/TemporaryFolder.h"

#include "engine/Edit.h"
#include "engine/EditObject.h"

#include <gtest/gtest.h>

#include <functional>

using nlohmann::json;
using namespace nuvtest;

namespace
{
class ReleasedObjects : public InProcessMethodTest
{
protected:
    // A scene on loop-a with three tracks, each with a delay and a MIDI clip.
    void buildScene()
    {
        scene = call ("scene.create", { { "name", "Verse" }, { "deckId", "loop-a" } }).get<std::string>();
        for (const char* name : { "Bass", "Keys", "Drums" })
        {
            const auto id = call ("track.create", { { "name", name }, { "sceneId", scene } }).get<std::string>();
            trackIds.push_back (id);
            call ("plugin.loadBuiltIn", { { "trackId", id }, { "builtInName", "delay" } });
            call ("midi.createClip", { { "trackId", id },
                                       { "notes", json::array ({ { { "pitch", 48 }, { "startBeat", 0.0 } } }) } });
        }
    }

    std::string scene;
    std::vector<std::string> trackIds;
};

TEST_F (ReleasedObjects, WhatRemovingRequestsLeaveIsReleasedAndTheCountsReturnToTheirStart)
{
    buildScene();
    TemporaryFolder folder { "nuv-released-objects" };
    const auto project = (folder.path() / "three.nuv").string();
    ASSERT_EQ (call ("project.save", { { "filePath", project } }), json ({ { "success", true } }));

    struct Case
    {
        const char* what;
        std::function<void()> cycle;
    };
    const Case cases[] = {
        { "a reverb loaded and removed",
          [&] {
              const auto at = call ("plugin.loadBuiltIn", { { "trackId", trackIds[0] }, { "builtInName", "reverb" } });
              call ("plugin.remove", { { "trackId", trackIds[0] }, { "pluginIndex", at["index"] } });
          } },
        { "a scene cloned to its deck and the clone deleted",
          [&] {
              const auto clone = call ("deck.cloneScene", { { "sourceSceneId", scene }, { "deckId", "loop-a" } });
              call ("deck.deleteClone", { { "clonedSceneId", clone["clonedSceneId"] } });
          } },
        { "the project loaded again", [&] { call ("project.load", { { "filePath", project } }); } },
    };

    auto& graveyard = app.getEdit().getGraveyard();
    for (const auto& c : cases)
    {
        // One cycle first: a load makes new wrappers for the same content.
        c.cycle();
        const int liveAtStart = engine::EditObject::getNumLiveObjects();
        const auto tracksAtStart = call ("track.list");

        for (int i = 0; i < 3; ++i)
            c.cycle();

        EXPECT_EQ (graveyard.size(), 0) << c.what;
        EXPECT_EQ (engine::EditObject::getNumLiveObjects(), liveAtStart) << c.what;
        EXPECT_EQ (call ("track.list"), tracksAtStart) << c.what;
    }
}
} // namespace
