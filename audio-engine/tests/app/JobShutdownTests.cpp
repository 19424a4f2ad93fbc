// Stopping the real server while background jobs run: a render job in its
// initialisation delay ends at once with its own message before the Edit is
// released, a load waiting behind it is abandoned, and the process exits
// cleanly and quickly.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestPluginHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

struct JobShutdown : public ::testing::Test, public MethodCalls
{
    TestPluginHome home { TestPluginHome::Environment::keep };
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        ServerProcess::Options options;
        options.home = home.string();
        server = std::make_unique<ServerProcess> (options);
        ASSERT_TRUE (server->isReady()) << server->stderrText();
    }

    json request (const std::string& method, const json& params) override
    {
        return server->client().call (method, params, 20000ms);
    }

    // A scene whose track hosts the test gain plug-in, rendered with a long
    // initialisation delay; returns once the job is running.
    std::string startHeldRender()
    {
        std::string gainId;
        for (const auto& descriptor : call ("plugin.scan"))
            if (descriptor["name"] == "Engine Test Gain")
                gainId = descriptor["pluginId"];
        EXPECT_FALSE (gainId.empty()) << "the scan did not find the test gain plug-in";

        const std::string scene = call ("scene.create", { { "name", "Held" } });
        call ("scene.addTrack", { { "trackId", "1001" }, { "sceneId", scene } });
        call ("plugin.loadToneGenerator", { { "trackId", "1001" } });
        call ("plugin.load", { { "trackId", "1001" }, { "pluginId", gainId } });

        const std::string jobId = call ("render.start", { { "sceneId", scene },
                                                          { "options", { { "initDelayMs", 3000 },
                                                                         { "restorePluginState", true } } } })["jobId"];
        EXPECT_TRUE (server->waitForStdout ("WORKAROUND 1: Waiting 3000ms", 20000ms));
        return jobId;
    }

    void stopAndExpectCleanExit()
    {
        const auto start = Clock::now();
        ASSERT_TRUE (server->sendSignal (SIGTERM));
        const auto result = server->waitForExit (20000ms);
        const auto took = Clock::now() - start;
        ASSERT_TRUE (result.exited);
        EXPECT_EQ (result.exitCode, 0) << server->stderrText();
        EXPECT_LT (took, std::chrono::seconds (2)) << "the render's delay must not hold up the exit";

        const auto out = server->stdoutText();
        const auto err = server->stderrText();
        const auto cancelled = err.find ("Render cancelled: shutting down");
        const auto releasing = out.find ("[NUV-AudioEngine] Releasing edit...");
        ASSERT_NE (cancelled, std::string::npos) << err;
        ASSERT_NE (releasing, std::string::npos);
        EXPECT_NE (out.find ("[NUV-AudioEngine] Shutdown complete"), std::string::npos);
        EXPECT_EQ (err.find ("ERROR: AddressSanitizer"), std::string::npos) << err;
        // The render ended before the Edit went: the job thread was joined
        // with the server, and the server goes first.
        EXPECT_LT (out.find ("[NUV-AudioEngine] Stopping server..."), releasing);
    }
};

TEST_F (JobShutdown, StopDuringARenderJobEndsItBeforeTheEditIsReleased)
{
    startHeldRender();
    stopAndExpectCleanExit();
}

TEST_F (JobShutdown, LoadWaitingBehindTheRenderIsAbandonedAndNeverRuns)
{
    const auto path = home.string() + "/song.edit";
    ASSERT_EQ (call ("project.save", { { "filePath", path } }), json ({ { "success", true } }));

    startHeldRender();
    const std::string loadJob = call ("project.loadAsync", { { "filePath", path } })["jobId"];
    ASSERT_FALSE (loadJob.empty());
    // The posted load waits while the render holds the Edit.
    std::string state;
    for (const auto deadline = Clock::now() + std::chrono::seconds (20); Clock::now() < deadline;)
    {
        state = call ("jobs.status", { { "jobId", loadJob } })["status"];
        if (state != "queued")
            break;
    }
    EXPECT_EQ (state, "running");

    stopAndExpectCleanExit();
    EXPECT_EQ (server->stdoutText().find ("[ProjectManager] Loaded project into existing Edit: " + path),
               std::string::npos)
        << "nothing loads once the job is abandoned";
}
} // namespace
