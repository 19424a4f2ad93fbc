// Requests that add and remove things leave the real server's resident
// memory where it was: after a warm-up, many more of the same cycles add
// only a small, fixed amount (the allocator's slack), not an amount that
// grows with the number of cycles. Under a sanitizer resident sizes say
// nothing, so only the cycles run there.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

using nlohmann::json;
using namespace nuvtest;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentSizesMeanSomething = false;
#else
constexpr bool residentSizesMeanSomething = true;
#endif

// VmRSS of a process in KiB, -1 when it cannot be read.
long residentKiB (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stol (line.substr (6));
    return -1;
}

class ResidentMemory : public ::testing::Test, public MethodCalls
{
protected:
    // The events of the cycles are not read: they are dropped with each reply.
    json request (const std::string& method, const json& params) override
    {
        auto reply = server.client().call (method, params, 20000ms);
        refused = refused || ! reply.contains ("result");
        server.client().events().clear();
        return reply;
    }

    ServerProcess server;
    bool refused = false;   // a request failed: the cycles stop
};

TEST_F (ResidentMemory, CyclesOfAddingAndRemovingDoNotGrowTheServer)
{
    ASSERT_TRUE (server.isReady());

    // A scene with three tracks, each with a delay and a MIDI clip, saved.
    const auto scene = call ("scene.create", { { "name", "Verse" }, { "deckId", "loop-a" } }).get<std::string>();
    std::vector<std::string> tracks;
    for (const char* name : { "Bass", "Keys", "Drums" })
    {
        tracks.push_back (call ("track.create", { { "name", name }, { "sceneId", scene } }).get<std::string>());
        call ("plugin.loadBuiltIn", { { "trackId", tracks.back() }, { "builtInName", "delay" } });
        call ("midi.createClip", { { "trackId", tracks.back() },
                                   { "notes", json::array ({ { { "pitch", 48 }, { "startBeat", 0.0 } } }) } });
    }
    TemporaryFolder folder { "nuv-resident-memory" };
    const auto project = (folder.path() / "three.nuv").string();
    ASSERT_EQ (call ("project.save", { { "filePath", project } }), json ({ { "success", true } }));
    const auto tracksAtStart = call ("track.list");

    struct Case
    {
        const char* what;
        int warmUp, cycles;
        long boundKiB;
        std::function<void()> cycle;
    };
    // A load takes most of a second (its message-loop pauses), so fewer of
    // them run, against a bound of half of what 150 loads may add; a load
    // that kept its old tracks held about 0.8 MB, so 25 show it plainly.
    const Case cases[] = {
        { "a reverb loaded and removed", 50, 600, 8 * 1024,
          [&] {
              const auto at = call ("plugin.loadBuiltIn", { { "trackId", tracks[0] }, { "builtInName", "reverb" } });
              call ("plugin.remove", { { "trackId", tracks[0] }, { "pluginIndex", at.value ("index", -1) } });
          } },
        { "a scene cloned to its deck and the clone deleted", 50, 1000, 8 * 1024,
          [&] {
              const auto clone = call ("deck.cloneScene", { { "sourceSceneId", scene }, { "deckId", "loop-a" } });
              call ("deck.deleteClone", { { "clonedSceneId", clone.value ("clonedSceneId", "") } });
          } },
        { "the three-track project loaded", 5, 25, 6 * 1024,
          [&] { call ("project.load", { { "filePath", project } }); } },
    };

    for (const auto& c : cases)
    {
        for (int i = 0; i < c.warmUp && ! refused; ++i)
            c.cycle();
        const long before = residentKiB (server.pid());
        ASSERT_GT (before, 0);

        for (int i = 0; i < c.cycles && ! refused; ++i)
            c.cycle();
        // The turn after the last request is where the server lets go.
        call ("system.ping");

        const long grown = residentKiB (server.pid()) - before;
        if (residentSizesMeanSomething)
        {
            EXPECT_LE (grown, c.boundKiB) << c.what << ": " << c.cycles << " cycles added " << grown << " KiB";
        }
    }

    // The cycles undid themselves.
    EXPECT_EQ (call ("track.list"), tracksAtStart);
}
} // namespace
