// Methods that change the Edit while an off-thread scene render holds it: an
// in-process server, a render on its own thread held open by its start-up
// delay, and requests arriving meanwhile.

#include "renders/SceneRenderer.h"
#include "support/Log.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/TestPluginHome.h"
#include "tests/support/TestWav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
const std::string firstTrack = "1001";

// Holds the Edit from a render thread until release() (or the end of the test).
class HeldRender
{
public:
    HeldRender (InProcessServer& s, const std::string& sceneId, std::string outputPath)
        : app (s), thread ([this, sceneId, path = std::move (outputPath)] {
              // Far longer than any test waits: the render ends through release().
              const auto options = RenderOptions::fromJson ({ { "initDelayMs", 600000 } });
              app.decks().getSceneRenderer()->renderSceneToFile (app.getEdit(), sceneId, path, options,
                                                                 [this] { return released.load(); });
              finished = true;
          })
    {
    }

    ~HeldRender() { release(); }

    // Runs the message loop (the render prepares the Edit there) until the
    // render holds the Edit; false if it ended first.
    bool waitUntilHolding()
    {
        while (! finished && ! app.decks().getSceneRenderer()->isRenderHoldingEdit())
            app.pump (2ms);
        return ! finished;
    }

    void release()
    {
        released = true;
        while (! finished)
            app.pump (5ms);
        if (thread.joinable())
            thread.join();
        app.pump (20ms);
    }

private:
    InProcessServer& app;
    std::atomic<bool> released { false }, finished { false };
    std::thread thread;
};

struct RenderInProgressThreadTest : public ::testing::Test
{
    TestPluginHome home { TestPluginHome::Environment::setHome };
    TemporaryFolder files { "nuv-render-gate" };
    serverlog::Sink savedSink = serverlog::setSink ([] (serverlog::Stream, const std::string&) {});
    InProcessServer app;
    std::unique_ptr<JsonLineClient> client;
    std::string sceneId;

    void SetUp() override
    {
        ASSERT_TRUE (app.start()) << app.failure();
        client = app.connect();
        // The render needs a scene with an audio track in it; the plug-ins
        // under test sit on the start-up track outside it.
        sceneId = app.scenes().createScene ("Held", "loop-a");
        const auto sceneTrack = app.tracks().createTrack ("In the scene", -1);
        ASSERT_TRUE (app.scenes().addTrackToScene (sceneTrack, sceneId));
    }

    void TearDown() override
    {
        client.reset();
        serverlog::setSink (savedSink);
    }

    json call (const std::string& method, const json& params = json::object())
    {
        return app.call (*client, method, params);
    }

    json result (const std::string& method, const json& params = json::object())
    {
        return app.result (*client, method, params);
    }

    // The start-up track's node: its plug-ins, their state and its clips.
    std::string firstTrackNode()
    {
        auto* track = app.tracks().findTrackById (firstTrack);
        return track != nullptr ? track->state.toXmlString().toStdString() : std::string();
    }
};

TEST_F (RenderInProgressThreadTest, EditChangingMethodsAreRefusedUntilTheRenderEnds)
{
    std::string gainId;
    for (const auto& d : result ("plugin.scan"))
        if (d["name"] == "Engine Test Gain")
            gainId = d["pluginId"];
    ASSERT_FALSE (gainId.empty());
    ASSERT_EQ (result ("plugin.load", { { "trackId", firstTrack }, { "pluginId", gainId } }), 0);
    ASSERT_EQ (result ("plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", "reverb" }, { "index", 1 } })["index"],
               1);

    const json gain = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    const json reverb = { { "trackId", firstTrack }, { "pluginIndex", 1 } };
    auto with = [] (json at, const json& extra) {
        at.update (extra);
        return at;
    };
    const auto wetAt = with (reverb, { { "paramIndex", 2 } });
    const auto wetBefore = result ("plugin.getParameter", wetAt)["currentValue"];
    const auto wav = (files.path() / "clip.wav").string();
    writeSineWav (wav, 44100, 0.5);

    HeldRender render (app, sceneId, (files.path() / "render.wav").string());
    ASSERT_TRUE (render.waitUntilHolding()) << "the render ended before it held the Edit";

    // Reads and the editor methods still work while the render runs.
    const auto state = result ("plugin.getState", gain);
    const auto raw = result ("plugin.getRawState", gain)["state"];
    const auto chain = result ("plugin.list", { { "trackId", firstTrack } });
    EXPECT_EQ (result ("plugin.getParameter", wetAt)["currentValue"], wetBefore);
    EXPECT_TRUE (result ("midi.getTrackNotes", { { "trackId", firstTrack } })["success"].get<bool>());
    EXPECT_EQ (result ("plugin.hasEditor", gain), json ({ { "hasEditor", true } }));
    EXPECT_EQ (result ("system.ping"), json ({ { "pong", true } }));

    // In an order in which each of them succeeds once the render is over.
    const std::vector<std::pair<std::string, json>> changes = {
        { "plugin.setParameter", with (wetAt, { { "value", 0.9 } }) },
        { "plugin.setState", with (gain, { { "state", state } }) },
        { "plugin.setEnabled", with (reverb, { { "enabled", false } }) },
        { "plugin.setRawState", with (gain, { { "state", raw } }) },
        { "plugin.setCurrentProgram", with (gain, { { "programIndex", 2 } }) },
        { "plugin.loadFxpPreset", with (gain, { { "base64Data", "AAAA" } }) },
        { "plugin.remove", reverb },
        { "plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", "delay" } } },
        { "plugin.loadToneGenerator", { { "trackId", firstTrack } } },
        { "plugin.load", { { "trackId", firstTrack }, { "pluginId", gainId } } },
        { "midi.createClip", { { "trackId", firstTrack }, { "notes", json::array ({ json::object() }) } } },
        { "midi.clearClips", { { "trackId", firstTrack } } },
        { "audio.addClip", { { "trackId", firstTrack }, { "filePath", wav }, { "position", 1.0 } } },
        { "audio.clearClips", { { "trackId", firstTrack } } },
        { "midi.panic", json::object() },
        { "audio.testTone", json::object() },
    };

    const auto nodeBefore = firstTrackNode();
    const auto tracksBefore = app.tracks().getTrackList().size();
    for (const auto& [method, params] : changes)
    {
        SCOPED_TRACE (method);
        const auto reply = call (method, params);
        ASSERT_TRUE (reply.contains ("error")) << reply.dump();
        EXPECT_EQ (reply["error"].value ("message", ""), "Render in progress");
        EXPECT_EQ (reply["error"].value ("code", 0), -32603);
    }
    EXPECT_EQ (firstTrackNode(), nodeBefore);
    EXPECT_EQ (app.tracks().getTrackList().size(), tracksBefore);
    EXPECT_EQ (result ("plugin.list", { { "trackId", firstTrack } }), chain);
    EXPECT_EQ (result ("plugin.getParameter", wetAt)["currentValue"], wetBefore);
    EXPECT_FALSE (app.transport().isPlaying());

    render.release();
    ASSERT_FALSE (app.decks().getSceneRenderer()->isRenderHoldingEdit());

    for (const auto& [method, params] : changes)
    {
        SCOPED_TRACE (method);
        const auto reply = call (method, params);
        EXPECT_TRUE (reply.contains ("result")) << reply.dump();
        if (method == "plugin.setParameter")
        {
            EXPECT_FLOAT_EQ (result ("plugin.getParameter", wetAt)["currentValue"].get<float>(), 0.9f);
        }
    }
    EXPECT_TRUE (app.transport().isPlaying());
}
} // namespace
