// The cost of running shell steps through the engine, against the same
// commands run by `make -j1` and by one plain `sh` script.
//
// A generated plan of 200 trivial steps goes through the whole run path
// (loading, validation, the shell runner, the run directory, result.json).
// Each way is timed a few times and the best time is kept. The last line is
// the ratio of the engine's time to make's. Before it, the cost of an MCP
// tools/list with 20 plan files against one without plans, through the stdio
// transport.

#include "engine/engine.h"
#include "mcp/server.h"
#include "plan/plan.h"
#include "support/fs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int kSteps = 200;
constexpr int kRounds = 5;
constexpr int kPlans = 20;
constexpr int kListCalls = 200;
constexpr int kListRounds = 20; // short rounds, so a busy machine shows less

std::string command (int n) { return "echo step " + std::to_string (n); }

std::string planYaml()
{
    std::string yaml = "name: bench\nsteps:\n";
    for (int n = 0; n < kSteps; ++n)
        yaml += "  - id: s" + std::to_string (n) + "\n    run: " + command (n) + "\n";
    return yaml;
}

std::string makefile()
{
    std::string text = ".PHONY: all";
    for (int n = 0; n < kSteps; ++n)
        text += " s" + std::to_string (n);
    text += "\nall:";
    for (int n = 0; n < kSteps; ++n)
        text += " s" + std::to_string (n);
    text += "\n";
    for (int n = 0; n < kSteps; ++n)
        text += "s" + std::to_string (n) + ":\n\t@" + command (n) + "\n";
    return text;
}

std::string script()
{
    std::string text;
    for (int n = 0; n < kSteps; ++n)
        text += command (n) + "\n";
    return text;
}

template <class F>
double bestMs (F run, int rounds = kRounds)
{
    double best = 0;
    for (int round = 0; round < rounds; ++round)
    {
        auto start = std::chrono::steady_clock::now();
        run();
        double ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        if (round == 0 || ms < best)
            best = ms;
    }
    return best;
}

// A plan tool of the usual size: a description, three inputs, a few steps.
std::string toolPlanYaml (int n)
{
    const std::string id = std::to_string (n);
    return "name: tool-" + id + "\ndescription: Deploys service " + id + "\n"
           "inputs:\n  env:\n    required: true\n    description: target environment\n"
           "  version:\n    default: \"1.0." + id + "\"\n  region:\n    description: where\n"
           "steps:\n  - id: build\n    run: make build VERSION=${{inputs.version}}\n    outputs:\n      artifact: stdout\n"
           "  - id: upload\n    action: file.write\n    with:\n      path: out.txt\n      content: ${{steps.build.outputs.artifact}}\n"
           "  - id: notify\n    http:\n      url: http://127.0.0.1:9/${{inputs.env}}\n      method: POST\n    destructive: true\n";
}

// The mean round trip of one tools/list through the stdio transport (served
// on a thread over pipes, one request at a time as an agent sends them), in
// milliseconds, best of the rounds.
double toolsListMs (const std::string& workDir, const std::string& plansDir, bool& ok)
{
    int toServer[2], fromServer[2];
    if (::pipe (toServer) != 0 || ::pipe (fromServer) != 0)
    {
        ok = false;
        return 0;
    }
    std::thread server ([&] { pelvane::mcp::ServeStdio (workDir, plansDir, toServer[0], fromServer[1]); });

    const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";
    std::string reply;
    const auto roundTrip = [&] {
        if (::write (toServer[1], line.data(), line.size()) != static_cast<ssize_t> (line.size()))
            return false;
        reply.clear();
        char buf[65536];
        while (reply.empty() || reply.back() != '\n')
        {
            const ssize_t n = ::read (fromServer[0], buf, sizeof buf);
            if (n <= 0)
                return false;
            reply.append (buf, static_cast<std::size_t> (n));
        }
        return reply.find ("\"result\"") != std::string::npos;
    };

    ok = roundTrip() && ok; // the first call fills the cache of parsed plans
    const double ms = bestMs ([&] {
                          for (int i = 0; i < kListCalls; ++i)
                              ok = roundTrip() && ok;
                      },
                      kListRounds)
                      / kListCalls;

    ::close (toServer[1]); // end of input ends the transport
    server.join();
    ::close (toServer[0]);
    ::close (fromServer[0]);
    ::close (fromServer[1]);
    return ms;
}

bool shell (const std::string& cmd)
{
    return std::system (cmd.c_str()) == 0;
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/bench-plan-XXXXXX";
    if (::mkdtemp (tmpl) == nullptr)
    {
        std::perror ("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string yaml = planYaml();
    if (! pelvane::support::writeFile (dir + "/Makefile", makefile()).ok()
        || ! pelvane::support::writeFile (dir + "/steps.sh", script()).ok())
    {
        std::fprintf (stderr, "cannot write the bench files in %s\n", dir.c_str());
        return 1;
    }

    bool ok = true;
    const double engineMs = bestMs ([&] {
        auto plan = pelvane::plan::Load (yaml);
        if (! plan.ok() || pelvane::plan::Validate (plan.value(), pelvane::plan::TextMap {}))
        {
            ok = false;
            return;
        }
        auto ctx = pelvane::engine::NewRunContext (dir, {}, false);
        auto result = pelvane::engine::Execute (plan.value(), ctx, pelvane::engine::ModeRun);
        ok = ok && result.ok() && result.value().Success;
    });
    const double makeMs = bestMs ([&] { ok = shell ("make -j1 -s -C '" + dir + "' > /dev/null") && ok; });
    const double shMs = bestMs ([&] { ok = shell ("sh '" + dir + "/steps.sh' > /dev/null") && ok; });

    const std::string plansDir = dir + "/plans";
    ok = pelvane::support::mkdirAll (plansDir).ok() && ok;
    for (int n = 0; n < kPlans; ++n)
    {
        // Dated an hour back, as plan files usually are: a file changed in the
        // last seconds is read again on every call.
        const std::string path = plansDir + "/tool-" + std::to_string (n) + ".yaml";
        ok = pelvane::support::writeFile (path, toolPlanYaml (n)).ok() && ok;
        const timespec anHourAgo[2] = { { std::time (nullptr) - 3600, 0 }, { std::time (nullptr) - 3600, 0 } };
        ok = ::utimensat (AT_FDCWD, path.c_str(), anHourAgo, 0) == 0 && ok;
    }
    const std::string emptyDir = dir + "/no-plans";
    ok = pelvane::support::mkdirAll (emptyDir).ok() && ok;
    const double listEmptyMs = toolsListMs (dir, "", ok);
    const double listEmptyDirMs = toolsListMs (dir, emptyDir, ok);
    const double listPlansMs = toolsListMs (dir, plansDir, ok);

    std::error_code ignored;
    std::filesystem::remove_all (dir, ignored);
    if (! ok)
    {
        std::fprintf (stderr, "a run failed\n");
        return 1;
    }

    std::printf ("%d shell steps, best of %d rounds\n", kSteps, kRounds);
    std::printf ("pelvane: %.1f ms\n", engineMs);
    std::printf ("make -j1: %.1f ms\n", makeMs);
    std::printf ("sh: %.1f ms\n", shMs);
    std::printf ("mcp tools/list over stdio, no plans: %.4f ms\n", listEmptyMs);
    std::printf ("mcp tools/list over stdio, empty plans directory: %.4f ms\n", listEmptyDirMs);
    std::printf ("mcp tools/list over stdio, %d plans: %.4f ms\n", kPlans, listPlansMs);
    std::printf ("tools/list %d plans/no plans: %.2f\n", kPlans, listPlansMs / listEmptyMs);
    std::printf ("pelvane/make: %.2f\n", engineMs / makeMs);
    return 0;
}
