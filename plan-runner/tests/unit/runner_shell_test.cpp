#include "runner/shell.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace runner = pelvane::runner;

namespace
{

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv
{
public:
    ScopedEnv (const char* name, const char* value) : name (name)
    {
        const char* old = std::getenv (name);
        had = old != nullptr;
        if (had) previous = old;
        if (value != nullptr) ::setenv (name, value, 1); else ::unsetenv (name);
    }
    ~ScopedEnv()
    {
        if (had) ::setenv (name.c_str(), previous.c_str(), 1); else ::unsetenv (name.c_str());
    }

private:
    std::string name, previous;
    bool had = false;
};

} // namespace

TEST (RunnerShell, CapturesBothStreamsAndExitStatus)
{
    auto r = runner::Run ("printf 'out\\n\\n'; printf 'err\\n' >&2; exit 2", "");
    EXPECT_EQ (r.Stdout, "out\n\n");   // trailing newlines kept
    EXPECT_EQ (r.Stderr, "err\n");
    EXPECT_EQ (r.ExitCode, 2);
}

TEST (RunnerShell, CapturesBinaryAndLargeOutputOnBothStreams)
{
    // Both streams far beyond a pipe buffer: reading only one would deadlock.
    auto r = runner::Run ("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; printf '\\001\\377'", "");
    ASSERT_EQ (r.ExitCode, 0);
    ASSERT_EQ (r.Stdout.size(), 1000002u);
    EXPECT_EQ (r.Stdout.substr (1000000), "\x01\xff");
    EXPECT_EQ (r.Stderr.size(), 700000u);
}

TEST (RunnerShell, SignalEndsWithMinusOne)
{
    EXPECT_EQ (runner::Run ("kill -9 $$", "").ExitCode, -1);
}

TEST (RunnerShell, StartFailuresGiveOneWithEmptyTexts)
{
    struct Case { const char* what; std::string script; std::string dir; };
    const Case cases[] = {
        { "missing working directory", "echo hi; echo err >&2", "/nonexistent/pelvane-dir" },
        { "NUL byte in the command", std::string ("echo a\0b", 8), "" },
    };
    for (const auto& c : cases)
    {
        auto r = runner::Run (c.script, c.dir);
        EXPECT_EQ (r.ExitCode, 1) << c.what;
        EXPECT_EQ (r.Stdout, "") << c.what;
        EXPECT_EQ (r.Stderr, "") << c.what;
    }

    auto nulEnv = runner::Run ("echo hi", "", { { "X", std::string ("a\0b", 3) } });
    EXPECT_EQ (nulEnv.ExitCode, 1);
    EXPECT_EQ (nulEnv.Stdout, "");
}

TEST (RunnerShell, ShellIsLookedUpOnAbsolutePathEntriesOnly)
{
    pelvane::test::TempDir temp;
    const std::string& dir = temp.path();
    {
        ScopedEnv path ("PATH", "/nonexistent-pelvane:relative/bin:");
        EXPECT_EQ (runner::Run ("echo hi", dir).ExitCode, 1);
    }
    {
        ScopedEnv path ("PATH", "relative:/usr/bin:/bin");
        EXPECT_EQ (runner::Run ("echo hi", dir).Stdout, "hi\n");
    }
}

TEST (RunnerShell, RunsInWorkDirWithEmptyStdin)
{
    pelvane::test::TempDir temp;
    const std::string& dir = temp.path();
    auto r = runner::Run ("pwd; cat; echo \"rc=$?\"", dir);
    EXPECT_EQ (r.Stdout, dir + "\nrc=0\n");
    EXPECT_EQ (r.ExitCode, 0);
}

TEST (RunnerShell, IgnoredAndBlockedSignalsAreResetInTheChild)
{
    // Like an HTTP library in the same process: SIGPIPE ignored, and a
    // blocked signal in the calling thread.
    auto oldPipe = std::signal (SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset (&block);
    sigaddset (&block, SIGTERM);
    pthread_sigmask (SIG_BLOCK, &block, &old);

    auto pipe = runner::Run ("yes | head -n 1", "");
    auto term = runner::Run ("kill -TERM $$; echo survived", "");

    pthread_sigmask (SIG_SETMASK, &old, nullptr);
    std::signal (SIGPIPE, oldPipe);

    EXPECT_EQ (pipe.Stdout, "y\n");
    EXPECT_EQ (pipe.Stderr, "");   // no "Broken pipe" from yes
    EXPECT_EQ (pipe.ExitCode, 0);
    EXPECT_EQ (term.ExitCode, -1);
    EXPECT_EQ (term.Stdout, "");
}

TEST (RunnerShell, ChildInheritsOnlyTheStandardDescriptors)
{
    // A descriptor without close-on-exec in the parent must not leak.
    int leaky = ::open ("/dev/null", O_RDONLY);
    ASSERT_GE (leaky, 3);
    auto r = runner::Run ("ls /proc/self/fd", "");
    ::close (leaky);
    // ls itself holds one more descriptor for the directory it lists.
    EXPECT_EQ (r.Stdout, "0\n1\n2\n3\n");
}

TEST (RunnerShell, EnvironmentDropsInheritedReferencesAndAddsExtra)
{
    ScopedEnv inherited ("PELVANE_REF_7", "from-parent");
    ScopedEnv other ("PELVANE_RUNNER_TEST", "kept");
    auto r = runner::Run ("printf '%s|%s|%s|%s' \"${PELVANE_REF_7-unset}\" \"$PELVANE_REF_0\" \"$PELVANE_RUNNER_TEST\" \"$EXTRA\"", "",
                  { { "PELVANE_REF_0", "v 0" }, { "EXTRA", "" }, { "PELVANE_RUNNER_TEST", "replaced" } });
    EXPECT_EQ (r.Stdout, "unset|v 0|replaced|");
    // The parent's environment is untouched.
    EXPECT_STREQ (std::getenv ("PELVANE_RUNNER_TEST"), "kept");
    EXPECT_EQ (std::getenv ("PELVANE_REF_0"), nullptr);
}

TEST (RunnerShell, ConcurrentRunsDoNotWaitForEachOther)
{
    // Run A's background child holds only A's pipes (close-on-exec), so a
    // short run B started meanwhile ends while A is still running.
    std::atomic<bool> slowDone { false };
    std::thread slow ([&] {
        runner::Run ("sleep 2", "");
        slowDone = true;
    });
    std::thread slow2 ([] { runner::Run ("sleep 2", ""); });
    for (int n = 0; n < 20; ++n)
        EXPECT_EQ (runner::Run ("echo quick", "").Stdout, "quick\n");
    EXPECT_FALSE (slowDone.load());
    slow2.join();
    slow.join();
}
