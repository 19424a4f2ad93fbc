// Mutated plan files (broken YAML, anchors and aliases, references, invalid
// UTF-8, deep nesting) through the loader, validation and explain, in-process
// and through the built pelvane: every input must end in a result or an
// error, never in a crash, an escaped exception or a hang; the commands exit
// with 0 or 1 only. The inputs come from a seeded generator, so a failure
// prints the seed and the input, and PELVANE_FUZZ_SEED=<seed> replays it.
#include "engine/engine.h"
#include "plan/plan.h"
#include "support/fs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef PELVANE_BINARY
#error "PELVANE_BINARY must name the built pelvane"
#endif

using namespace pelvane;

namespace
{
constexpr int inProcessInputs = 2000;
constexpr int commandInputs = 60;
// Applies to each command separately, so 60 commands that all hang would take about 30 minutes.
constexpr auto commandTimeLimit = std::chrono::seconds (30);
constexpr std::uint64_t defaultSeed = 20260105;

// An unset or empty variable selects the default. The text is read as decimal, and strtoull turns
// text that does not start with a number into 0, which is then used as the seed.
std::uint64_t fuzzSeed()
{
    const char* env = std::getenv ("PELVANE_FUZZ_SEED");
    return env != nullptr && *env != '\0' ? std::strtoull (env, nullptr, 10) : defaultSeed;
}

// The input with every byte outside printable ASCII as \xNN, cut after a few
// kilobytes (the seed replays the whole of it).
std::string printable (const std::string& s)
{
    std::string out;
    // The limit is on the escaped output, not on the input: a kilobyte of unprintable bytes
    // already fills it, at four characters each.
    for (std::size_t i = 0; i < s.size() && out.size() < 4000; ++i)
    {
        // The cast to unsigned keeps bytes from 0x80 up out of the negative range, where the
        // comparisons and the %02x conversion would go wrong.
        const auto c = static_cast<unsigned char> (s[i]);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n\n";
        else if (c >= 0x20 && c < 0x7f)
            out += static_cast<char> (c);
        else
        {
            char hex[8];
            std::snprintf (hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (out.size() >= 4000)
        out += "... (" + std::to_string (s.size()) + " bytes in all)";
    return out;
}

// Starting points that differ in style: block mappings, anchors with merges and aliases, a single
// flow line, and block scalars with a tag. The third refers to an output that its step a does not
// declare and the fourth to an input that is not declared, so unresolved references occur even
// before a mutation. Changing or reordering the entries changes what a given seed produces.
const std::vector<std::string> seedPlans = {
    "name: deploy\n"
    "description: Ships it\n"
    "inputs:\n"
    "  env:\n    required: true\n    description: where\n"
    "  port:\n    default: 8080\n"
    "steps:\n"
    "  - id: build\n    name: Build\n    run: echo ${{inputs.env}} > out.txt\n    outputs:\n      version: stdout\n"
    "  - id: write\n    action: file.write\n    with:\n      path: v.txt\n      content: ${{steps.build.outputs.version}}\n"
    "  - id: call\n    http:\n      url: http://127.0.0.1:${{inputs.port}}/x\n      method: POST\n"
    "      headers:\n        X-V: ${{steps.build.outputs.version}}\n      body: '{\"a\": 1}'\n    destructive: true\n",

    "name: &n aliased\n"
    "inputs: &in\n  who: {required: yes, default: me}\n"
    "base: &base\n  run: echo hi\n  outputs: {o: stdout}\n"
    "steps:\n"
    "  - <<: *base\n    id: one\n"
    "  - <<: *base\n    id: two\n    run: echo ${{steps.one.outputs.o}} ${{inputs.who}}\n"
    "  - {id: three, action: json.get, with: {file: d.json, path: a.b}, outputs: {v: value}}\n"
    "  - id: four\n    action: env.get\n    with: {name: *n}\n",

    "{name: flow, steps: [{id: a, run: 'echo \"x\"'}, {id: b, http: {url: \"http://h/${{steps.a.outputs.x}}\"}}]}\n",

    "name: blocks\n"
    "steps:\n"
    "  - id: s\n    run: |\n      printf '%s\\n' \"${{inputs.missing}}\"\n      echo done\n"
    "  - id: t\n    run: >-\n      echo ${{steps.s.outputs.nothing}}\n"
    "  - id: u\n    action: json.set\n    with:\n      file: d.json\n      path: a.b\n      value: !!str 3\n",
};

// Fragments that mutated inserts at random offsets, chosen to open, close or confuse YAML
// structure and references. The NUL byte is built with a count and a character, because a plain
// literal would end at the NUL and give an empty string. The list's size and order take part in
// the replay of a seed.
const std::vector<std::string> tokens = {
    "&a ", "*a", "<<: *a\n", "&b [", "*b", "*undefined", "]", "[", "{", "}", "- ", ": ", ":", "\n", "\n  ", "\n    - ",
    "\t", "#", "'", "\"", "!!str ", "!!int ", "!!binary ", "!!map ", "!local ", "? ", "|\n", ">-\n", "---\n", "...\n",
    "%YAML 1.2\n", "${{steps.", "${{inputs.", ".outputs.", "}}", "${{steps.build.outputs.version}}", "${{inputs.env}}",
    "${{steps.a.b.outputs.c}}", "${{ inputs.env }}", "\xff", "\xfe\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
    "\xe2\x80\xa8", "\xef\xbb\xbf", std::string (1, '\0'), "\r", "\r\n", "~", "null", "true", "no", "1e400",
    "0x1F", "-.inf", ",", "\\", "id: ", "run: ", "action: ", "http: ", "with: ", "outputs: ", "steps: ", "inputs: ",
    "name: ", "destructive: ", "required: ", "default: ", "url: ", "headers: ", "file.write", "http", "no.such",
};

// A document made to stress the reader: nesting, aliases, size.
std::string structural (std::mt19937_64& rng)
{
    // Plain remainders of the engine's output give the same choices with any standard library,
    // which the standard distributions do not promise. That keeps a printed seed valid on another
    // machine.
    switch (rng() % 6)
    {
        // Up to 20000 sequences are opened and none is closed, so a recursive reader is tested on
        // depth and on a missing end at once.
        case 0: return "name: deep\nsteps: " + std::string (1 + rng() % 20000, '[');
        case 1:
        {
            std::string s = "name: deep\nsteps:\n  - id: x\n    with: ";
            for (int i = 0, n = static_cast<int> (1 + rng() % 5000); i < n; ++i)
                s += "{a: ";
            return s;
        }
        case 2:
        {
            // Each level doubles the last: expanded, 2^40 nodes.
            std::string s = "l0: &l0 [x, x]\n";
            // Each line names the level before it twice, so 41 short lines describe the whole
            // structure. It costs little as text and becomes huge only for code that expands
            // aliases instead of sharing them.
            for (int i = 1; i <= 40; ++i)
                s += "l" + std::to_string (i) + ": &l" + std::to_string (i) + " [*l" + std::to_string (i - 1) + ", *l"
                     + std::to_string (i - 1) + "]\n";
            return s + "name: bomb\nsteps:\n  - id: s\n    run: x\n    with: *l40\n    outputs: *l40\n";
        }
        case 3:
        {
            std::string s = "name: chain\nsteps:\n";
            // Every step refers to the one before it, as s2 does to s1. Step s0 has no predecessor
            // and refers to itself, so the chain starts with a reference that cannot be resolved
            // in order.
            for (int i = 0, n = static_cast<int> (1 + rng() % 2000); i < n; ++i)
                s += "  - id: s" + std::to_string (i) + "\n    run: echo ${{steps.s" + std::to_string (i > 0 ? i - 1 : 0)
                     + ".outputs.o}}\n    outputs: {o: stdout}\n";
            return s;
        }
        // A very long scalar that ends in an unterminated reference, which makes a search for the
        // closing braces run to the end of the text.
        case 4: return "name: long\nsteps:\n  - id: s\n    run: " + std::string (1 + rng() % 300000, 'x') + "${{inputs.\n";
        default:
        {
            std::string s = "name: refs\nsteps:\n  - id: s\n    run: ";
            // Thousands of reference openings with no closing braces; a scanner that searches to
            // the end from each one would take quadratic time.
            for (int i = 0, n = static_cast<int> (1 + rng() % 20000); i < n; ++i)
                s += (rng() % 2) ? "${{steps." : "${{inputs.";
            return s + "\n";
        }
    }
}

// Produces the next input from the generator's state alone. About one in ten is a structural
// document; the others are a seed plan with one to six edits, each applied to the result of the
// one before. Adding, removing or reordering a draw changes all later inputs of the same seed.
std::string mutated (std::mt19937_64& rng)
{
    if (rng() % 10 == 0)
        return structural (rng);
    std::string s = seedPlans[rng() % seedPlans.size()];
    const int edits = static_cast<int> (1 + rng() % 6);
    for (int e = 0; e < edits; ++e)
    {
        // The offset may equal the size. Insert, erase, substr and resize all accept that
        // position; only the byte change has to check for it. An earlier cut can leave the string
        // empty, and then the offset is 0.
        const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6)
        {
            case 0: s.insert (at, tokens[rng() % tokens.size()]); break;
            case 1: // a byte changed to anything
                if (at < s.size())
                    s[at] = static_cast<char> (rng() & 0xff);
                break;
            case 2: // a span removed
                s.erase (at, rng() % 16);
                break;
            case 3: // a span repeated
                // substr returns a separate copy, so the string is not inserted into itself, and
                // it stops at the end when fewer bytes remain.
                s.insert (at, s.substr (at, rng() % 64));
                break;
            case 4: // a line moved in or out
                s.insert (at, (rng() % 2) ? "  " : "\n");
                break;
            default: // cut short
                s.resize (at);
                break;
        }
    }
    return s;
}

// Aborts the test binary with the seed and the input when one input takes
// far longer than any should, so a hang is reported rather than waited out.
class HangWatch
{
public:
    explicit HangWatch (std::uint64_t seed) : seed (seed), thread ([this] { watch(); }) {}
    ~HangWatch()
    {
        {
            // Setting the flag under the mutex prevents a lost wakeup: the watcher either sees it
            // before it waits or is already waiting when the notification comes.
            std::lock_guard<std::mutex> lock (m);
            done = true;
        }
        cv.notify_one();
        thread.join();
    }

    // Called before each input is processed. The input is copied because the watcher has to print
    // it while the calling thread is stuck. There is no notification: the watcher notices the new
    // count when its wait runs out.
    void begin (int index, const std::string& input)
    {
        std::lock_guard<std::mutex> lock (m);
        current = index;
        currentInput = input;
        ++progress;
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock (m);
        while (! done)
        {
            const long seen = progress;
            // The wait returns false only if the count stood still for the full 60 seconds. An
            // input that begins 1 second into a wait is first seen at 60 and reported at 120, so a
            // hang is reported after one to two minutes, never before one.
            if (cv.wait_for (lock, std::chrono::seconds (60), [&] { return done || progress != seen; }))
                continue;
            std::fprintf (stderr, "plan fuzz: input %d of seed %llu did not finish within 60 s:\n%s\n", current,
                          static_cast<unsigned long long> (seed), printable (currentInput).c_str());
            // A stuck call cannot be interrupted from another thread, so ending the process is the
            // only way out.
            std::abort();
        }
    }

    const std::uint64_t seed;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    long progress = 0;
    int current = -1;
    std::string currentInput;
    // Declared last because members are initialised in order of declaration: the thread starts
    // running watch at once and uses the mutex, the condition and the counters above.
    std::thread thread;
};

// pelvane with args in dir, output thrown away; the raw wait status, or -1
// when it had to be killed after the time limit.
int runPelvane (const std::string& dir, const std::vector<std::string>& args)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // Failures in the child end in exit code 127, which the caller does not accept, so a bad
        // directory or a missing binary shows up as a test failure. _exit leaves without running
        // the exit handlers and buffers copied from the parent.
        const int null = ::open ("/dev/null", O_RDWR);
        if (::chdir (dir.c_str()) != 0 || null < 0)
            ::_exit (127);
        ::dup2 (null, 0);
        ::dup2 (null, 1);
        ::dup2 (null, 2);
        std::vector<char*> argv { const_cast<char*> (PELVANE_BINARY) };
        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back (nullptr);
        ::execv (PELVANE_BINARY, argv.data());
        ::_exit (127);
    }
    const auto deadline = std::chrono::steady_clock::now() + commandTimeLimit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 2
    // milliseconds and can check the deadline in between.
    while (::waitpid (pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
            // The killed child has been waited for by now, so no zombie remains.
            return -1;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return status;
}
} // namespace

TEST (PlanFuzz, LoaderValidatorAndExplainAlwaysAnswer)
{
    const std::uint64_t seed = fuzzSeed();
    std::mt19937_64 rng (seed);
    HangWatch watch (seed);
    for (int i = 0; i < inProcessInputs; ++i)
    {
        const std::string input = mutated (rng);
        watch.begin (i, input);
        try
        {
            // A load error is a valid outcome and ends the round.
            auto loaded = plan::Load (input);
            if (! loaded.ok())
                continue;
            // The result is dropped on purpose: without input values only a crash, an exception or
            // a hang counts. The second call passes an empty set of values, and a plan it objects
            // to does not go on to explain.
            plan::Validate (loaded.value(), std::nullopt);
            if (plan::Validate (loaded.value(), plan::TextMap {}))
                continue;
            auto ctx = engine::NewRunContext ("/nonexistent", {}, false);
            engine::Execute (loaded.value(), ctx, engine::ModeExplain);
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "input " << i << " of seed " << seed << " threw " << e.what() << ":\n" << printable (input);
        }
        catch (...)
        {
            ADD_FAILURE() << "input " << i << " of seed " << seed << " threw:\n" << printable (input);
        }
    }
}

TEST (PlanFuzz, CommandsExitWithZeroOrOne)
{
    const std::uint64_t seed = fuzzSeed();
    // Another stream than the in-process test's, from the same seed.
    std::mt19937_64 rng (seed ^ 0x9e3779b97f4a7c15ull);
    test::TempDir dir ("pelvane-fuzz");
    const char* commands[] = { "validate", "explain", "dry-run" };
    for (int i = 0; i < commandInputs; ++i)
    {
        const std::string input = mutated (rng);
        ASSERT_TRUE (support::writeFile (dir.path() + "/plan.yaml", input).ok());
        // The commands take turns, so each of the three gets 20 of the 60 inputs.
        const std::vector<std::string> args = { commands[i % 3], "plan.yaml" };
        const int status = runPelvane (dir.path(), args);
        // The time limit's -1 is ruled out first, since the wait macros mean something only for a
        // real status.
        const bool ok = status >= 0 && WIFEXITED (status) && (WEXITSTATUS (status) == 0 || WEXITSTATUS (status) == 1);
        EXPECT_TRUE (ok) << "pelvane " << args[0] << " on input " << i << " of seed " << seed << " "
                         << (status < 0                ? std::string ("did not finish")
                             : WIFSIGNALED (status) ? "died of signal " + std::to_string (WTERMSIG (status))
                                                    : "exited with " + std::to_string (WEXITSTATUS (status)))
                         << ":\n"
                         << printable (input);
    }
}
