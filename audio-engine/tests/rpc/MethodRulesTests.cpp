// The rules every method applies before it does anything, over the real
// server: where the render gate stands among a method's parameter checks, and
// in which order the parameters themselves are checked.

#include "renders/SceneRenderer.h"
#include "tests/support/JobServerFixture.h"

#include "decks/DeckManager.h"

using nlohmann::json;
using namespace nuvtest;

namespace
{
std::string typeMismatch (const std::string& expected, const std::string& actual)
{
    return "[json.exception.type_error.302] type must be " + expected + ", but is " + actual;
}

struct RuleCase
{
    const char* method;
    json params;
    std::string message;
};

class MethodRulesTest : public JobServerTest
{
protected:
    json errorReply (const std::string& method, const json& params)
    {
        const auto reply = app.call (*client, method, params);
        EXPECT_TRUE (reply.contains ("error")) << method << " " << params.dump() << ": " << reply.dump();
        return reply.value ("error", json::object());
    }

    // Starts a job render that holds the Edit for a few seconds; false when
    // it never held it.
    bool holdEditInRender()
    {
        const auto scene = makeToneScene ("Held");
        call ("render.start", { { "sceneId", scene }, { "options", { { "initDelayMs", 3000 }, { "loopBars", 1 } } } });
        auto* renderer = app.decks().getSceneRenderer();
        const auto deadline = Clock::now() + std::chrono::seconds (60);
        while (! renderer->isRenderHoldingEdit() && Clock::now() < deadline)
            app.pump (2ms);
        return renderer->isRenderHoldingEdit();
    }
};

// The project methods read their parameters before the gate, so a request
// they cannot take gets the same reply whether or not a render runs; every
// other refused method meets the gate before it reads anything.
TEST_F (MethodRulesTest, TheRenderGateStandsWhereEachMethodPutsItAmongItsParameterChecks)
{
    const RuleCase paramsFirst[] = {
        { "project.load", json::object(), "filePath is required" },
        { "project.load", { { "filePath", 7 } }, typeMismatch ("string", "number") },
        { "project.new", { { "name", 5 } }, typeMismatch ("string", "number") },
        { "project.save", { { "filePath", true } }, typeMismatch ("string", "boolean") },
        { "project.close", { { "saveChanges", "yes" } }, typeMismatch ("boolean", "string") },
    };
    const RuleCase gateFirst[] = {
        { "track.setName", json::object(), "Render in progress" },
        { "track.setVolume", { { "trackId", 5 } }, "Render in progress" },
        { "scene.getOrCreate", json::object(), "Render in progress" },
        { "plugin.setParameter", { { "trackId", "t" } }, "Render in progress" },
        { "midi.createClip", json::object(), "Render in progress" },
        { "deck.cloneScene", { { "loopBars", 0 } }, "Render in progress" },
        { "clipLauncher.launchScene", json::object(), "Render in progress" },
        { "audio.setOutputDevice", json::array(), "Render in progress" },
    };

    std::vector<json> freeReplies;
    for (const auto& c : paramsFirst)
    {
        freeReplies.push_back (errorReply (c.method, c.params));
        EXPECT_EQ (freeReplies.back().value ("message", ""), c.message) << c.method << " " << c.params.dump();
    }
    EXPECT_EQ (freeReplies.front()["data"], json ({ { "errorCode", "INVALID_PARAMS" } }));

    ASSERT_TRUE (holdEditInRender());
    for (std::size_t i = 0; i < std::size (paramsFirst); ++i)
        EXPECT_EQ (errorReply (paramsFirst[i].method, paramsFirst[i].params), freeReplies[i])
            << paramsFirst[i].method << " " << paramsFirst[i].params.dump();
    for (const auto& c : gateFirst)
        EXPECT_EQ (errorReply (c.method, c.params).value ("message", ""), c.message) << c.method << " " << c.params.dump();
    // A complete request is refused too.
    EXPECT_EQ (errorReply ("project.load", { { "filePath", "/nonexistent.edit" } }).value ("message", ""),
               "Render in progress");
    ASSERT_TRUE (app.decks().getSceneRenderer()->isRenderHoldingEdit()) << "the hold ended before the checks were done";
}

// Most handlers read every parameter first and then check the required ones
// in their own order; the clip launcher, the jobs and the queued loop check
// each required text as they read it.
TEST_F (MethodRulesTest, AWrongTypeOrAMissingTextIsReportedInEachMethodsOwnOrder)
{
    const RuleCase cases[] = {
        // Read all, then check: a wrong type anywhere beats a missing text.
        { "track.setOutputDevice", { { "deviceId", 5 } }, typeMismatch ("string", "number") },
        { "track.setOutputDevice", { { "deviceId", "out:1-2" } }, "trackId is required" },
        { "track.setOutputDevice", { { "trackId", "t" }, { "deviceId", "" } }, "deviceId is required" },
        { "deck.addTrack", { { "deckId", false } }, typeMismatch ("string", "boolean") },
        { "deck.addTrack", { { "deckId", "loop-a" } }, "trackId is required" },
        { "scene.duplicate", { { "newName", "Copy" } }, "sourceSceneId is required" },
        { "scene.duplicate", { { "sourceSceneId", "s" } }, "newName is required" },
        { "scene.rename", { { "sceneId", "s" } }, "sceneId and newName are required" },
        { "plugin.setRawState", { { "trackId", "t" }, { "pluginIndex", 0 } }, "state is required" },
        { "plugin.setRawState", { { "state", 1 } }, typeMismatch ("string", "number") },
        { "plugin.getProgramName", { { "trackId", "t" } }, "pluginIndex is required" },
        { "audio.addClip", { { "filePath", "a.wav" } }, "trackId is required" },
        { "audio.addClip", { { "trackId", "t" }, { "position", "start" } }, typeMismatch ("number", "string") },
        { "audio.addClip", { { "trackId", "t" } }, "filePath is required" },
        { "audio.getMeterLevel", json::object(), "trackId is required" },
        { "audio.getDeviceCapabilities", json::object(), "deviceId is required" },

        // Checked as read: the first missing text wins over a later wrong type.
        { "clipLauncher.launchScene", { { "deckId", 5 } }, "sceneId is required" },
        { "clipLauncher.launchScene", { { "sceneId", "s" } }, "deckId is required" },
        { "clipLauncher.setLoopBars", { { "bars", "four" } }, "deckId is required" },
        { "jobs.status", { { "jobId", "" } }, "jobId is required" },
        { "render.start", { { "options", 5 } }, "sceneId is required" },
        { "project.loadAsync", json::object(), "filePath is required" },
        { "performanceDeck.queueLoop", { { "bpm", "fast" } }, "filePath is required" },
    };

    for (const auto& c : cases)
    {
        const auto error = errorReply (c.method, c.params);
        EXPECT_EQ (error.value ("message", ""), c.message) << c.method << " " << c.params.dump();
        EXPECT_EQ (error["data"], json ({ { "errorCode", "INTERNAL_ERROR" } })) << c.method;
    }
}
} // namespace
