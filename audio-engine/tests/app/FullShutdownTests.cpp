// SIGTERM to a server with everything in use at once: an open plug-in
// editor, a metered track, a render job holding the Edit, a playing deck,
// the performance player playing a file and a load waiting behind the
// render. The shutdown must run its steps in order, end within two seconds
// and (in the sanitizer build) report no memory error.

#include "tests/support/ServerProcess.h"
#include "tests/support/TestPluginHome.h"
#include "tests/support/TestWav.h"

#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

TEST (FullShutdown, EverythingInUseShutsDownInOrderWithinTwoSeconds)
{
    XvfbServer xvfb;
    ASSERT_TRUE (xvfb.isRunning()) << "Xvfb could not be started";
    TestPluginHome home { TestPluginHome::Environment::keep };
    ServerProcess::Options options;
    options.home = home.string();
    options.display = xvfb.getDisplay();
    options.withoutLeakChecks();
    auto server = std::make_unique<ServerProcess> (options);
    ASSERT_TRUE (server->isReady()) << server->stderrText();

    const auto call = [&] (const std::string& method, const json& params = json::object()) {
        auto reply = server->client().call (method, params, 20000ms);
        EXPECT_TRUE (reply.contains ("result")) << method << " " << params.dump() << ": " << reply.dump();
        return reply.value ("result", json());
    };

    std::string gainId;
    for (const auto& descriptor : call ("plugin.scan"))
        if (descriptor["name"] == "Engine Test Gain")
            gainId = descriptor["pluginId"];
    ASSERT_FALSE (gainId.empty());

    // A scene with a tone, the hosted gain and its editor open.
    const std::string scene = call ("scene.create", { { "name", "Held" }, { "deckId", "loop-a" } });
    call ("scene.addTrack", { { "trackId", "1001" }, { "sceneId", scene } });
    call ("plugin.loadToneGenerator", { { "trackId", "1001" } });
    call ("plugin.load", { { "trackId", "1001" }, { "pluginId", gainId } });
    const json editorAt = { { "trackId", "1001" }, { "pluginIndex", 1 } };
    ASSERT_EQ (call ("plugin.showEditor", editorAt), json ({ { "success", true } }));

    // Metered, the deck playing, the performance player on a file.
    call ("audio.getMeterLevel", { { "trackId", "1001" } });
    call ("transport.play");
    call ("deck.play", { { "deckId", "loop-a" } });
    const auto wav = home.string() + "/loop.wav";
    writeSineWav (wav, 44100, 2.0);
    call ("performanceDeck.loadFile", { { "filePath", wav } });
    call ("performanceDeck.play");

    // A project to load, then a render that holds the Edit and the load
    // that waits behind it.
    const auto project = home.string() + "/song.edit";
    ASSERT_EQ (call ("project.save", { { "filePath", project } }), json ({ { "success", true } }));
    const std::string renderJob = call ("render.start", { { "sceneId", scene },
                                                          { "options", { { "initDelayMs", 3000 } } } })["jobId"];
    ASSERT_FALSE (renderJob.empty());
    ASSERT_TRUE (server->waitForStdout ("WORKAROUND 1: Waiting 3000ms", 20000ms));
    const std::string loadJob = call ("project.loadAsync", { { "filePath", project } })["jobId"];
    ASSERT_FALSE (loadJob.empty());

    const auto deadline = Clock::now() + 20s;
    while (xvfb.countViewableWindows ("Engine Test Gain") != 1 && Clock::now() < deadline)
        std::this_thread::sleep_for (10ms);
    ASSERT_EQ (xvfb.countViewableWindows ("Engine Test Gain"), 1) << "the editor window did not open";

    const auto start = Clock::now();
    ASSERT_TRUE (server->sendSignal (SIGTERM));
    const auto result = server->waitForExit (20000ms);
    const auto took = Clock::now() - start;
    ASSERT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 0) << server->stderrText();
    EXPECT_LT (took, 2s);

    expectLinesInOrder (server->stdoutText(), {
        "[NUV-AudioEngine] Stopping server...",
        "[NUV-AudioEngine] Stopping transport...",
        "[NUV-AudioEngine] Releasing edit...",
        "[NUV-AudioEngine] Shutdown complete",
        "[DeckManager] Shutting down",
    });
    EXPECT_EQ (server->stderrText().find ("Sanitizer"), std::string::npos) << server->stderrText();
    EXPECT_EQ (server->stdoutText().find ("[ProjectManager] Loaded project into existing Edit"), std::string::npos)
        << "the waiting load never runs";
    EXPECT_EQ (xvfb.countViewableWindows ("Engine Test Gain"), 0);
}
} // namespace
