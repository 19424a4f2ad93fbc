// The stop and crash handlers, run in forked children so that a handler
// that ends the process ends only the child.

#include "support/SignalHandlers.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace
{
// The raw outcome of one forked child, filled in by runInChild once that child has ended.
struct ChildResult
{
    // As waitpid stores it, so it needs WIFEXITED or WIFSIGNALED before an exit code or signal
    // number is taken from it.
    int status = 0;
    std::string output;   // the child's stdout and stderr
};

// Runs body in a child whose stdout and stderr go to a file.
ChildResult runInChild (const std::function<void()>& body)
{
    // A writable array, because mkstemp replaces the X characters in place; the resulting name is
    // needed again to read and unlink the file.
    char outputPath[] = "/tmp/nuv-signal-test-XXXXXX";
    const int outputFd = mkstemp (outputPath);

    const pid_t pid = fork();
    if (pid == 0)
    {
        // Both streams share one open file and so one offset: their text lands in the order it was
        // written and neither overwrites the other.
        dup2 (outputFd, STDOUT_FILENO);
        dup2 (outputFd, STDERR_FILENO);
        body();
        // Leaves without exit handlers or a stdio flush, so output buffered in the parent before
        // the fork is not written a second time by the child.
        _exit (0);
    }

    ChildResult result;
    // Waiting comes before reading, so the file holds everything the child wrote.
    waitpid (pid, &result.status, 0);
    // Opened anew by path to read from the start; outputFd shares the offset that the child's
    // writes moved forward.
    std::ifstream in (outputPath);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    close (outputFd);
    unlink (outputPath);
    return result;
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Overwrites the global directory, cutting text that does not fit. Called inside a child, it
// changes only that child's copy.
void setCrashLogDir (const std::string& dir)
{
    std::snprintf (g_crashLogDir, sizeof (g_crashLogDir), "%s", dir.c_str());
}

TEST (SignalHandlers, StopSignalReportsItselfAndClearsTheRunFlag)
{
    const auto child = runInChild ([] {
        // The handler is called as a plain function, with no signal raised, so it returns and the
        // next call can follow.
        signalHandler (SIGTERM);
        signalHandler (SIGINT);   // a second signal only repeats the message
        // The parent's g_running is untouched by the child, so the flag travels back as the exit
        // code: 0 when cleared, 1 when still set.
        _exit (g_running.load() ? 1 : 0);
    });

    ASSERT_TRUE (WIFEXITED (child.status));
    EXPECT_EQ (WEXITSTATUS (child.status), 0) << "g_running must be cleared";
    EXPECT_EQ (child.output, "\n[NUV-AudioEngine] Received signal 15, shutting down...\n"
                             "\n[NUV-AudioEngine] Received signal 2, shutting down...\n");
}

// Runs in the test process itself, so HOME and the crash directory are put back at the end for
// later tests.
TEST (SignalHandlers, CrashLogDirectoryFollowsHome)
{
    const char* savedHome = std::getenv ("HOME");
    // Copied at once, since the setenv calls below may invalidate the pointer from getenv.
    const std::string saved = savedHome != nullptr ? savedHome : "";
    nuvtest::TemporaryFolder home { "nuv-crash-test" };

    setCrashLogDir ("/tmp");
    setenv ("HOME", home.string().c_str(), 1);
    initCrashLogPath();
    EXPECT_EQ (std::string (g_crashLogDir), home.string() + "/Library/Logs");
    EXPECT_TRUE (std::filesystem::is_directory (home.string() + "/Library/Logs")) << "created with its parent";

    initCrashLogPath();   // an existing directory is fine
    EXPECT_EQ (std::string (g_crashLogDir), home.string() + "/Library/Logs");

    // With HOME empty or unset, the directory set beforehand must stay as it was.
    for (const char* emptyHome : { "", static_cast<const char*> (nullptr) })
    {
        setCrashLogDir ("/tmp");
        if (emptyHome != nullptr)
            setenv ("HOME", emptyHome, 1);
        else
            unsetenv ("HOME");
        initCrashLogPath();
        EXPECT_STREQ (g_crashLogDir, "/tmp");
    }

    // 5 + 300 characters of HOME plus 13 for "/Library/Logs" make 318; the expected result is the
    // first 255, "/tmp/" and 250 times 'h'.
    const std::string longHome = "/tmp/" + std::string (300, 'h');
    setenv ("HOME", longHome.c_str(), 1);
    initCrashLogPath();
    EXPECT_EQ (std::string (g_crashLogDir), (longHome + "/Library/Logs").substr (0, 255));

    setenv ("HOME", saved.c_str(), 1);
    setCrashLogDir ("/tmp");
}

TEST (SignalHandlers, CrashReportsAreAppendedWithTheSignalNameAndEndTheProcessWithIt)
{
    // SIGUSR2 stands for a signal the handler has no name for; its default action also ends a
    // process.
    const std::vector<std::pair<int, std::string>> cases = {
        { SIGSEGV, "SIGSEGV" }, { SIGBUS, "SIGBUS" }, { SIGABRT, "SIGABRT" },
        { SIGFPE, "SIGFPE" },   { SIGILL, "SIGILL" }, { SIGUSR2, "UNKNOWN" },
    };

    for (const auto& [signalNumber, name] : cases)
    {
        nuvtest::TemporaryFolder logs { "nuv-crash-test" };
        std::string reportPath;
        int childPid = 0;

        // The child finds a report of its pid already there and appends to it.
        int pidPipe[2];
        // The report's file name contains the child's pid, which runInChild does not return, so
        // the child sends it through a pipe.
        ASSERT_EQ (pipe (pidPipe), 0);
        // The init-capture makes an ordinary copy, as C++17 does not let a lambda capture a
        // structured binding directly.
        const auto child = runInChild ([&, signalNumber = signalNumber] {
            setCrashLogDir (logs.string());
            const std::string path = logs.string() + "/nuv-engine-crash-" + std::to_string (getpid()) + ".log";
            // The temporary stream closes at the end of this statement, so the earlier text is in
            // the file before the handler appends.
            std::ofstream (path) << "earlier report\n";
            const int pid = getpid();
            // Sent before the handler ends the process. The few bytes wait in the pipe until the
            // parent reads them after waitpid.
            write (pidPipe[1], &pid, sizeof (pid));
            crashSignalHandler (signalNumber);
            _exit (99);   // not reached: the signal's default action ends the child
        });
        read (pidPipe[0], &childPid, sizeof (childPid));
        close (pidPipe[0]);
        close (pidPipe[1]);

        ASSERT_TRUE (WIFSIGNALED (child.status)) << name;
        EXPECT_EQ (WTERMSIG (child.status), signalNumber);

        reportPath = logs.string() + "/nuv-engine-crash-" + std::to_string (childPid) + ".log";
        const auto report = readFile (reportPath);
        const std::string expectedStart = "earlier report\n\n==== NUV Audio Engine crash ====\nSignal: " + name + " ("
                                          + std::to_string (signalNumber) + ")\nPID: " + std::to_string (childPid)
                                          + "\nBacktrace:\n";
        // rfind with position 0 tests for a prefix. The backtrace varies, so only the report's
        // start and end are compared.
        EXPECT_EQ (report.rfind (expectedStart, 0), 0u) << report;
        EXPECT_EQ (report.substr (report.size() - 34), std::string (32, '=') + "\n\n");
        EXPECT_EQ (child.output, "[NUV-AudioEngine] FATAL " + name + " — crash log: " + reportPath + "\n");
    }
}

// Volatile, so the compiler cannot assume its value and must keep the exit from the recursion.
volatile bool keepRecursing = true;

// The volatile array takes at least 512 bytes per call, so an 8 MiB stack ends within 16384 calls.
// The addition after the recursive call keeps it from being a plain tail call that could become a
// loop.
[[gnu::noinline]] int recurseUntilTheStackEnds (int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char> (depth);
    return keepRecursing ? recurseUntilTheStackEnds (depth + 1) + frame[0] : 0;
}

// The handler runs on a stack of its own, so even an overflow is reported:
// on the main thread, and on a thread the server starts.
TEST (SignalHandlers, AStackOverflowStillWritesItsReportAndEndsWithTheSignal)
{
    for (const bool onItsOwnThread : { false, true })
    {
        SCOPED_TRACE (onItsOwnThread ? "on a thread of its own" : "on the main thread");
        nuvtest::TemporaryFolder logs { "nuv-crash-test" };
        int pidPipe[2];
        ASSERT_EQ (pipe (pidPipe), 0);
        const auto child = runInChild ([&] {
            unsetenv ("HOME");
            installCrashHandlers();
            // Set after the handlers are installed, so this directory is the one in force when the
            // overflow comes.
            setCrashLogDir (logs.string());
            const int pid = getpid();
            write (pidPipe[1], &pid, sizeof (pid));
            // On the main thread the signal ends the child inside this call, so the worker below
            // starts only in the other case.
            if (! onItsOwnThread)
                recurseUntilTheStackEnds (0);
            std::thread worker ([] {
                // An alternate signal stack belongs to a single thread, so the worker needs its
                // own before it overflows.
                useCrashStackOnThisThread();
                recurseUntilTheStackEnds (0);
            });
            worker.join();
        });
        int childPid = 0;
        read (pidPipe[0], &childPid, sizeof (childPid));
        close (pidPipe[0]);
        close (pidPipe[1]);

        ASSERT_TRUE (WIFSIGNALED (child.status)) << child.output;
        EXPECT_EQ (WTERMSIG (child.status), SIGSEGV);
        const auto reportPath = logs.string() + "/nuv-engine-crash-" + std::to_string (childPid) + ".log";
        const auto report = readFile (reportPath);
        EXPECT_EQ (report.rfind ("\n==== NUV Audio Engine crash ====\nSignal: SIGSEGV (11)\n", 0), 0u) << report;
        EXPECT_EQ (report.substr (report.size() - 34), std::string (32, '=') + "\n\n");
        // Searched for rather than compared whole, so other output from the child does not fail
        // the test.
        EXPECT_NE (child.output.find ("[NUV-AudioEngine] FATAL SIGSEGV — crash log: " + reportPath + "\n"), std::string::npos)
            << child.output;
    }
}

TEST (SignalHandlers, AReportThatCannotBeOpenedGoesToStandardError)
{
    const auto child = runInChild ([] {
        // The parent directory does not exist, so opening the report fails. The closing message
        // still names the path that was tried.
        setCrashLogDir ("/nonexistent-nuv-dir/Logs");
        crashSignalHandler (SIGSEGV);
    });

    ASSERT_TRUE (WIFSIGNALED (child.status));
    EXPECT_EQ (WTERMSIG (child.status), SIGSEGV);
    EXPECT_EQ (child.output.rfind ("\n==== NUV Audio Engine crash ====\nSignal: SIGSEGV (11)\n", 0), 0u) << child.output;
    // The separator and the message must be adjacent, which shows the full report came first. The
    // match stops before the pid, which this test does not collect.
    EXPECT_NE (child.output.find (std::string (32, '=') + "\n\n[NUV-AudioEngine] FATAL SIGSEGV — crash log: "
                                  "/nonexistent-nuv-dir/Logs/nuv-engine-crash-"),
               std::string::npos)
        << child.output;
}
} // namespace
