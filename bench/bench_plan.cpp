// The cost of running shell steps through the engine, against the same
// commands run by `make -j1` and by one plain `sh` script.
//
// A generated plan of 200 trivial steps goes through the whole run path
// (loading, validation, the shell runner, the run directory, result.json).
// Each way is timed a few times and the best time is kept. The last line is
// the ratio of the engine's time to make's.

#include "engine/engine.h"
#include "plan/plan.h"
#include "support/fs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

constexpr int kSteps = 200;
constexpr int kRounds = 5;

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
double bestMs (F run)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        auto start = std::chrono::steady_clock::now();
        run();
        double ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        if (round == 0 || ms < best)
            best = ms;
    }
    return best;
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
    if (! pelvane::support::write_file (dir + "/Makefile", makefile()).ok()
        || ! pelvane::support::write_file (dir + "/steps.sh", script()).ok())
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

    shell ("rm -rf '" + dir + "'");
    if (! ok)
    {
        std::fprintf (stderr, "a run failed\n");
        return 1;
    }

    std::printf ("%d shell steps, best of %d rounds\n", kSteps, kRounds);
    std::printf ("pelvane: %.1f ms\n", engineMs);
    std::printf ("make -j1: %.1f ms\n", makeMs);
    std::printf ("sh: %.1f ms\n", shMs);
    std::printf ("pelvane/make: %.2f\n", engineMs / makeMs);
    return 0;
}
