// The project file lock between real server processes: each in its own
// home, all working on one project directory. A process that stops is
// replaced by a fresh one.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
struct Peer : public MethodCalls
{
    std::unique_ptr<ServerProcess> process = std::make_unique<ServerProcess>();

    json request (const std::string& method, const json& params) override
    {
        return process->client().call (method, params, 20000ms);
    }

    // The reply of "project.load", and whether a "projectLoaded" event came
    // with it.
    std::pair<json, bool> load (const std::string& path)
    {
        process->client().events().clear();
        const auto result = call ("project.load", { { "filePath", path } });
        bool announced = false;
        for (const auto& event : process->client().events())
            announced = announced || event.value ("method", "") == "event.projectLoaded";
        return { result, announced };
    }
};

const json locked = { { "errorCode", "PROJECT_LOCKED" }, { "success", false } };
const json loaded = { { "success", true } };

TEST (ProjectLockAcrossProcesses, TheLockFollowsLoadsSavesClosesAndTheProcessesLives)
{
    TemporaryFolder projects { "nuv-project-lock" };
    const auto song = (projects.path() / "song.edit").string();
    const auto song1 = (projects.path() / "song1.edit").string();
    const auto song2 = (projects.path() / "song2.edit").string();
    const auto notes = (projects.path() / "notes.txt").string();
    std::ofstream (notes) << "plain words, no markup\n";

    Peer a, b;
    ASSERT_TRUE (a.process->isReady() && b.process->isReady());
    for (const auto& path : { song, song1, song2 })
        ASSERT_EQ (a.call ("project.save", { { "filePath", path } }), loaded) << path;

    // A loads the song; B cannot.
    EXPECT_EQ (a.load (song), std::make_pair (loaded, true));
    EXPECT_EQ (b.load (song), std::make_pair (locked, false));

    // A save replaces the file by rename: the lock goes with it.
    ASSERT_EQ (a.call ("project.save"), loaded);
    EXPECT_EQ (b.load (song), std::make_pair (locked, false));

    // Once A closes, B gets it, and A no longer can.
    ASSERT_EQ (a.call ("project.close"), loaded);
    EXPECT_EQ (b.load (song), std::make_pair (loaded, true));
    EXPECT_EQ (a.load (song), std::make_pair (locked, false));

    // B stops cleanly and its lock goes with it.
    ASSERT_TRUE (b.process->sendSignal (SIGTERM));
    const auto exit = b.process->waitForExit();
    ASSERT_TRUE (exit.exited);
    EXPECT_EQ (exit.exitCode, 0);
    EXPECT_NE (b.process->stdoutText().find ("[NUV-AudioEngine] Shutdown complete"), std::string::npos);
    EXPECT_EQ (a.load (song), std::make_pair (loaded, true));

    // A holds song1, a fresh B song2: A's failed load of song2 keeps song1
    // open and locked, so C cannot have song1 either.
    Peer fresh, c;
    ASSERT_EQ (a.load (song1).first, loaded);
    ASSERT_EQ (fresh.load (song2).first, loaded);
    EXPECT_EQ (a.load (song2), std::make_pair (locked, false));
    EXPECT_EQ (a.call ("project.info")["filePath"], song1);
    EXPECT_EQ (c.load (song1), std::make_pair (locked, false));

    // Nor does a file that is not a project release it.
    EXPECT_EQ (a.load (notes), std::make_pair (json ({ { "errorCode", "INVALID_FORMAT" }, { "success", false } }), false));
    EXPECT_EQ (c.load (song1), std::make_pair (locked, false));

    // The lock dies with its process, however it ends.
    ASSERT_TRUE (a.process->sendSignal (SIGKILL));
    EXPECT_TRUE (a.process->waitForExit().exited);
    EXPECT_EQ (c.load (song1), std::make_pair (loaded, true));
}
} // namespace

namespace
{
bool parsesAsXml (const std::string& path)
{
    const auto xml = juce::parseXML (juce::File (path));
    return xml != nullptr;
}

std::uintmax_t sizeOf (const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size (path, ec);
    return ec ? 0 : size;
}

// A server killed at any moment of a save leaves the project file whole:
// either the previous content or the new one, loadable, and unlocked.
TEST (ProjectSaveUnderKill, KilledSavesNeverLeaveADamagedOrEmptyFile)
{
    TemporaryFolder projects { "nuv-save-kill" };
    const auto path = (projects.path() / "big.edit").string();

    // A project large enough that a save takes a while.
    constexpr int trackCount = 200;
    double saveSeconds = 0;
    {
        Peer builder;
        ASSERT_TRUE (builder.process->isReady());
        builder.call ("project.new", { { "name", "big" } });
        builder.call ("scene.create", { { "name", "Big" } });
        for (int i = 0; i < trackCount; ++i)
        {
            const std::string track = builder.call ("track.create", { { "name", "T" + std::to_string (i) }, { "sceneId", "Big" } });
            for (const char* effect : { "reverb", "4bandEq" })
                builder.call ("plugin.loadBuiltIn", { { "trackId", track }, { "builtInName", effect } });
        }
        ASSERT_EQ (builder.call ("project.save", { { "filePath", path } }), loaded);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ (builder.call ("project.save"), loaded);
        saveSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    std::printf ("[ProjectSaveUnderKill] a save of %d tracks takes %.1f ms (%ju bytes)\n", trackCount,
                 saveSeconds * 1000.0, sizeOf (path));

    const auto seed = static_cast<unsigned> (std::random_device {}());
    std::printf ("[ProjectSaveUnderKill] seed %u\n", seed);
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> delayShare (0.0, 1.5);

    double previousTempo = 120.0;
    for (int round = 1; round <= 20; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round) + ", seed " + std::to_string (seed));
        const double tempo = 60.0 + round;
        {
            Peer server;
            ASSERT_TRUE (server.process->isReady());
            ASSERT_EQ (server.load (path).first, loaded);
            ASSERT_EQ (server.call ("transport.setBPM", { { "bpm", tempo } }), loaded);

            const auto delay = std::chrono::duration<double> (saveSeconds * delayShare (random));
            ASSERT_TRUE (server.process->client().sendJson (
                { { "jsonrpc", "2.0" }, { "id", 1000 }, { "method", "project.save" }, { "params", json::object() } }));
            std::this_thread::sleep_for (delay);
            ASSERT_TRUE (server.process->sendSignal (SIGKILL));
            ASSERT_TRUE (server.process->waitForExit().exited);
        }

        ASSERT_GT (sizeOf (path), 0u);
        ASSERT_TRUE (parsesAsXml (path));

        Peer next;
        ASSERT_TRUE (next.process->isReady());
        ASSERT_EQ (next.load (path).first, loaded) << "the kill released the lock";
        const auto info = next.call ("project.info");
        EXPECT_EQ (info["trackCount"], trackCount);
        const double found = info["bpm"];
        EXPECT_TRUE (found == tempo || found == previousTempo) << found << " is neither " << previousTempo << " nor "
                                                               << tempo;
        previousTempo = found;

        // A killed save's temporary file never takes the project's name, and
        // the next save clears it away.
        ASSERT_EQ (next.call ("project.save"), loaded);
        int leftovers = 0;
        for (const auto& entry : std::filesystem::directory_iterator (projects.path()))
            if (entry.path().filename() != "big.edit")
                ++leftovers;
        EXPECT_EQ (leftovers, 0);
    }
}
} // namespace
