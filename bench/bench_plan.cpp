// The cost of running shell steps through pelvane, against the same
// commands run by `make -j1` and by one plain `sh` script.
//
// A generated plan of 200 trivial steps goes through `pelvane run`, a whole
// process as users start it (start-up, loading, validation, the shell
// runner, the run directory, result.json). Each way is timed a few times and
// the best time is kept. The last line is the ratio of pelvane's time to
// make's. Before it: the start of `pelvane help` next to `make -n` as whole
// processes, the round trip of a POST /message on a kept-alive connection to
// `pelvane mcp --transport sse`, and the cost of an MCP tools/list with 20
// plan files against one without plans, through the stdio transport.

#include "BenchServer.h"
#include "mcp/server.h"
#include "support/fs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef PELVANE_BINARY
#error "PELVANE_BINARY must name the built pelvane"
#endif

extern char** environ;

namespace
{

constexpr int kSteps = 200;
constexpr int kRounds = 5;
constexpr int kPlans = 20;
constexpr int kListCalls = 200;
constexpr int kListRounds = 20; // short rounds, so a busy machine shows less
constexpr int kStarts = 30;
constexpr int kKeepAliveRounds = 500;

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

double medianOf (std::vector<double> samples)
{
    std::sort (samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

template <class F>
double medianMs (F run, int rounds)
{
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round)
    {
        auto start = std::chrono::steady_clock::now();
        run();
        samples.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
    }
    return medianOf (samples);
}

// Starts a program (found on PATH) in `dir` with its standard output to
// `outPath` and its standard error to /dev/null. -1 when it cannot start.
pid_t spawn (const std::vector<std::string>& args, const std::string& dir, const std::string& outPath = "/dev/null",
             const std::string& errPath = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addchdir_np (&actions, dir.c_str());
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back (const_cast<char*> (arg.c_str()));
    argv.push_back (nullptr);

    pid_t pid = -1;
    const int failed = posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    return failed == 0 ? pid : -1;
}

// The file's text, or "" when it cannot be read.
std::string textOf (const std::string& path)
{
    auto text = pelvane::support::readFile (path);
    return text.ok() ? text.value() : std::string();
}

// Runs a program to its end, as spawn() starts it; true on exit status 0.
bool runProcess (const std::vector<std::string>& args, const std::string& dir, const std::string& outPath = "/dev/null")
{
    const pid_t pid = spawn (args, dir, outPath);
    int status = 0;
    return pid > 0 && ::waitpid (pid, &status, 0) == pid && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

int connectTo (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    const auto address = bench::loopback (port);
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

bool writeAllTo (int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size())
    {
        const ssize_t n = ::send (fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t> (n);
    }
    return true;
}

// One HTTP/1.1 response with a Content-Length from a kept-alive connection;
// its body, or nothing when the connection failed.
std::optional<std::string> readResponse (int fd, std::string& buffer)
{
    char chunk[16384];
    const auto fill = [&] {
        const ssize_t n = ::recv (fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append (chunk, static_cast<std::size_t> (n));
        return true;
    };
    std::size_t headerEnd;
    while ((headerEnd = buffer.find ("\r\n\r\n")) == std::string::npos)
        if (! fill())
            return std::nullopt;
    const auto at = buffer.find ("Content-Length: ");
    if (at == std::string::npos || at > headerEnd)
        return std::nullopt;
    const auto length = std::stoul (buffer.substr (at + 16));
    while (buffer.size() < headerEnd + 4 + length)
        if (! fill())
            return std::nullopt;
    auto body = buffer.substr (headerEnd + 4, length);
    buffer.erase (0, headerEnd + 4 + length);
    return body;
}

// The p50 round trip, in milliseconds, of a POST /message on one kept-alive
// connection to `pelvane mcp --transport sse`, with a stream open and read
// meanwhile. Negative when the server could not be reached.
double keepAliveMessageMs (const std::string& dir)
{
    const int port = bench::freePort();
    const std::string errPath = dir + "/sse.err";
    const pid_t server = spawn ({ PELVANE_BINARY, "mcp", "--transport", "sse", "--port", std::to_string (port) }, dir,
                                "/dev/null", errPath);
    if (server <= 0)
        return -1;

    double result = -1;
    const std::string listening = "SSE server listening on 127.0.0.1:" + std::to_string (port);
    for (int i = 0; i < 500 && textOf (errPath).find (listening) == std::string::npos; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    const std::string host = "127.0.0.1:" + std::to_string (port);
    const int stream = connectTo (port);
    const int messages = connectTo (port);
    if (stream >= 0 && messages >= 0
        && writeAllTo (stream, "GET /sse HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/event-stream\r\n\r\n"))
    {
        // The stream gets a copy of every reply; reading it keeps its queue empty.
        std::atomic<bool> done { false };
        std::thread drain ([&] {
            char chunk[16384];
            while (! done)
            {
                pollfd p { stream, POLLIN, 0 };
                if (::poll (&p, 1, 50) > 0 && ::recv (stream, chunk, sizeof chunk, 0) <= 0)
                    break;
            }
        });
        std::this_thread::sleep_for (std::chrono::milliseconds (100));   // the session exists

        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        const std::string request = "POST /message?sessionId=client-1 HTTP/1.1\r\nHost: " + host
                                    + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string (body.size())
                                    + "\r\n\r\n" + body;
        std::string buffer;
        std::vector<double> samples;
        bool ok = true;
        for (int round = 0; ok && round < kKeepAliveRounds + 20; ++round)
        {
            const auto start = std::chrono::steady_clock::now();
            ok = writeAllTo (messages, request) && readResponse (messages, buffer).has_value();
            if (round >= 20)
                samples.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
        }
        if (ok)
            result = medianOf (samples);
        done = true;
        drain.join();
    }
    if (stream >= 0)
        ::close (stream);
    if (messages >= 0)
        ::close (messages);
    ::kill (server, SIGTERM);
    int status = 0;
    ::waitpid (server, &status, 0);
    return result;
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
    ok = pelvane::support::writeFile (dir + "/bench.yaml", yaml).ok() && ok;
    const std::string runOut = dir + "/run.json";
    const double pelvaneMs = bestMs ([&] {
        ok = runProcess ({ PELVANE_BINARY, "--json", "run", "bench.yaml" }, dir, runOut)
             && textOf (runOut).find ("\"success\":true") != std::string::npos && ok;
    });
    const double makeMs = bestMs ([&] { ok = runProcess ({ "make", "-j1", "-s", "-C", dir }, dir) && ok; });
    const double shMs = bestMs ([&] { ok = runProcess ({ "sh", dir + "/steps.sh" }, dir) && ok; });

    // Start-up alone: a command that does nothing much, next to make's.
    const std::string startDir = dir + "/start";
    ok = pelvane::support::mkdirAll (startDir).ok() && pelvane::support::writeFile (startDir + "/Makefile", "all:\n\t@true\n").ok() && ok;
    const double startMs = medianMs ([&] { ok = runProcess ({ PELVANE_BINARY, "help" }, startDir) && ok; }, kStarts);
    const double makeNMs = medianMs ([&] { ok = runProcess ({ "make", "-n" }, startDir) && ok; }, kStarts);

    const double keepAliveMs = keepAliveMessageMs (dir);
    ok = keepAliveMs >= 0 && ok;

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
    std::printf ("pelvane run: %.1f ms\n", pelvaneMs);
    std::printf ("make -j1: %.1f ms\n", makeMs);
    std::printf ("sh: %.1f ms\n", shMs);
    std::printf ("start: %.2f ms\n", startMs);
    std::printf ("make -n: %.2f ms\n", makeNMs);
    std::printf ("http keep-alive p50: %.3f ms\n", keepAliveMs);
    std::printf ("mcp tools/list over stdio, no plans: %.4f ms\n", listEmptyMs);
    std::printf ("mcp tools/list over stdio, empty plans directory: %.4f ms\n", listEmptyDirMs);
    std::printf ("mcp tools/list over stdio, %d plans: %.4f ms\n", kPlans, listPlansMs);
    std::printf ("tools/list %d plans/no plans: %.2f\n", kPlans, listPlansMs / listEmptyMs);
    std::printf ("pelvane/make: %.2f\n", pelvaneMs / makeMs);
    return 0;
}
