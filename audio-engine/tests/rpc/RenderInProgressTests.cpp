// Methods that change the Edit while an off-thread scene render holds it: an
// in-process server, a render on its own thread held open by its start-up
// delay, and requests arriving meanwhile.

#include "support/Log.h"
#include "tests/support/HeldRender.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/TestPluginHome.h"
#include "tests/support/TestWav.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// The start-up track, which stays outside the rendered scene. The plug-ins and clips that the test
// changes all go on it.
const std::string firstTrack = "1001";

struct RenderInProgressThreadTest : public InProcessMethodTest
{
    TemporaryFolder files { "nuv-render-gate" };
    std::string sceneId;

    RenderInProgressThreadTest() : InProcessMethodTest (Home::withTestPlugins) {}

    void SetUp() override
    {
        InProcessMethodTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the lines below would go on with an app that may not be ready.
        if (HasFatalFailure())
            return;
        // The render needs a scene with an audio track in it; the plug-ins
        // under test sit on the start-up track outside it.
        sceneId = app.scenes().createScene ("Held", "loop-a");
        const auto sceneTrack = app.tracks().createTrack ("In the scene", -1);
        ASSERT_TRUE (app.scenes().addTrackToScene (sceneTrack, sceneId));
    }

    // The start-up track's node: its plug-ins, their state and its clips.
    std::string firstTrackNode()
    {
        auto* track = app.tracks().findTrackById (firstTrack);
        // The whole state tree as text, so one string comparison covers properties and children at
        // any depth. A track that can't be found gives an empty string instead of a null
        // dereference.
        return track != nullptr ? track->state.toXmlString().toStdString() : std::string();
    }
};

TEST_F (RenderInProgressThreadTest, EditChangingMethodsAreRefusedUntilTheRenderEnds)
{
    std::string gainId;
    // The id needed for loading comes from the scan, so the plug-in is looked up by its display
    // name. The assertion after the loop catches a scan that did not find it.
    for (const auto& d : call ("plugin.scan"))
        if (d["name"] == "Engine Test Gain")
            gainId = d["pluginId"];
    ASSERT_FALSE (gainId.empty());
    ASSERT_EQ (call ("plugin.load", { { "trackId", firstTrack }, { "pluginId", gainId } }), 0);
    // The two loads must give positions 0 and 1, because gain and reverb below address the
    // plug-ins by those indexes.
    ASSERT_EQ (call ("plugin.loadBuiltIn", { { "trackId", firstTrack }, { "builtInName", "reverb" }, { "index", 1 } })["index"],
               1);

    const json gain = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    const json reverb = { { "trackId", firstTrack }, { "pluginIndex", 1 } };
    // Takes at by value, so gain and reverb stay as they are for later use. Keys in extra are
    // added or overwrite: reverb with paramIndex 2 gives trackId "1001", pluginIndex 1 and
    // paramIndex 2.
    auto with = [] (json at, const json& extra) {
        at.update (extra);
        return at;
    };
    const auto wetAt = with (reverb, { { "paramIndex", 2 } });
    const auto wetBefore = call ("plugin.getParameter", wetAt)["currentValue"];
    const auto wav = (files.path() / "clip.wav").string();
    writeSineWav (wav, 44100, 0.5);

    // Started after the plug-ins are loaded and the starting value is read, since plugin.load and
    // plugin.loadBuiltIn are refused from the moment the Edit is held.
    HeldRender render (app, sceneId, (files.path() / "render.wav").string());
    ASSERT_TRUE (render.waitUntilHolding()) << render.why();

    // Reads and the editor methods still work while the render runs.
    const auto state = call ("plugin.getState", gain);
    // This and the state read before it are sent back by the setRawState and setState entries
    // below, so those requests carry real data and can succeed in the second pass.
    const auto raw = call ("plugin.getRawState", gain)["state"];
    const auto chain = call ("plugin.list", { { "trackId", firstTrack } });
    EXPECT_EQ (call ("plugin.getParameter", wetAt)["currentValue"], wetBefore);
    EXPECT_TRUE (call ("midi.getTrackNotes", { { "trackId", firstTrack } })["success"].get<bool>());
    EXPECT_EQ (call ("plugin.hasEditor", gain), json ({ { "hasEditor", true } }));
    EXPECT_EQ (call ("system.ping"), json ({ { "pong", true } }));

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
        const auto reply = request (method, params);
        // Fatal on purpose: reply is const, and operator[] on a const JSON object must not be
        // given a key that is absent.
        ASSERT_TRUE (reply.contains ("error")) << reply.dump();
        EXPECT_EQ (reply["error"].value ("message", ""), "Render in progress");
        EXPECT_EQ (reply["error"].value ("code", 0), -32603);
    }
    // Compares the track's full node as well as the replies, so a method that reported the refusal
    // but had already altered something is still caught.
    EXPECT_EQ (firstTrackNode(), nodeBefore);
    EXPECT_EQ (app.tracks().getTrackList().size(), tracksBefore);
    EXPECT_EQ (call ("plugin.list", { { "trackId", firstTrack } }), chain);
    EXPECT_EQ (call ("plugin.getParameter", wetAt)["currentValue"], wetBefore);
    EXPECT_FALSE (app.transport().isPlaying());

    render.release();
    ASSERT_FALSE (app.decks().getSceneRenderer()->isRenderHoldingEdit());

    // Repeats the identical requests in list order. The order matters: the reverb at index 1 has
    // its parameter set and is disabled before plugin.remove takes it out, and each clip is added
    // before the call that clears its kind.
    for (const auto& [method, params] : changes)
    {
        SCOPED_TRACE (method);
        const auto reply = request (method, params);
        EXPECT_TRUE (reply.contains ("result")) << reply.dump();
        if (method == "plugin.setParameter")
        {
            // Read back at once, because the later plugin.remove takes away the reverb that wetAt
            // points to. The value is compared as a float, since 0.9 has no exact binary form.
            EXPECT_FLOAT_EQ (call ("plugin.getParameter", wetAt)["currentValue"].get<float>(), 0.9f);
        }
    }
    // The transport was not playing during the hold, so finding it running now shows that the
    // repeated requests took effect and were not merely answered.
    EXPECT_TRUE (app.transport().isPlaying());
}
} // namespace
