/*
 * Runs a script with sh in a child process and returns its two output streams and exit status. Run
 * checks its arguments, finds the shell, builds the environment and the two pipes, and lets
 * SpawnSetup describe the child's descriptors, directory and signals to posix_spawn. The parent
 * then closes its write ends, drains both pipes and only after that waits for the child. Each
 * failure before the child exists returns the same result, empty output with status 1, after
 * closing the pipes opened so far.
 */
#include "runner/shell.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pelvane::runner
{

namespace
{

// Must stay the same as the prefix refName writes in shell_safe.cpp, or inherited variables of
// that name would no longer be filtered out.
constexpr const char* kRefPrefix = "PELVANE_REF_";

// The first executable "sh" on PATH. Relative entries (and the empty entry,
// which means the current directory) are skipped: what runs must not depend
// on the directory the plan happens to be run from.
std::string findShell()
{
    const char* path = std::getenv ("PATH");
    if (path == nullptr)
        return {};

    std::string entries = path;
    size_t start = 0;
    // For "/bin:/usr/bin", 13 characters long, the first pass takes "/bin" and sets start to 5;
    // the second finds no colon, takes "/usr/bin" and sets start to 14, which ends the loop.
    while (start <= entries.size())
    {
        size_t end = entries.find (':', start);
        if (end == std::string::npos)
            end = entries.size();
        std::string dir = entries.substr (start, end - start);
        start = end + 1;

        if (dir.empty() || dir[0] != '/')
            continue;
        std::string candidate = dir + (dir.back() == '/' ? "sh" : "/sh");
        struct stat st {};
        // A directory can also pass the X_OK test, so the entry must be a regular file as well.
        // stat follows symbolic links, so a link to a shell is accepted.
        if (::stat (candidate.c_str(), &st) == 0 && S_ISREG (st.st_mode)
            && ::access (candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The strings reach the child as C strings, which end at the first NUL; without this check the
// rest would be cut off silently.
bool hasNul (const std::string& s)
{
    return s.find ('\0') != std::string::npos;
}

// environ without inherited PELVANE_REF_* and without names that extraEnv
// sets again, then extraEnv.
std::vector<std::string> childEnvironment (const EnvList& extraEnv)
{
    std::set<std::string> overridden;
    for (const auto& [name, value] : extraEnv)
        overridden.insert (name);

    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        std::string entry = *e;
        if (entry.rfind (kRefPrefix, 0) == 0)
            continue;
        // The name is compared in full, up to the first "=", so overriding PATH leaves PATH_EXTRA
        // alone. Dropping the inherited entry avoids two entries with the same name.
        if (overridden.count (entry.substr (0, entry.find ('='))) != 0)
            continue;
        env.push_back (std::move (entry));
    }
    for (const auto& [name, value] : extraEnv)
        env.push_back (name + "=" + value);
    return env;
}

// A pipe whose two ends are close-on-exec and above 2, so that the
// child's dup2 onto 1 and 2 always makes a fresh, inheritable descriptor
// even when this process runs with a standard stream closed.
bool makePipe (int fds[2])
{
    // Setting close-on-exec in the same call leaves no moment in which another thread could start
    // a process that inherits the pipe.
    if (::pipe2 (fds, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i)
    {
        if (fds[i] > 2)
            continue;
        // Picks the lowest free descriptor from 3 up. If stdin is closed here, for example, the
        // read end may come out as 0 and is moved. The old descriptor is closed even when this
        // fails, and the -1 is handled after the loop.
        int moved = ::fcntl (fds[i], F_DUPFD_CLOEXEC, 3);
        ::close (fds[i]);
        fds[i] = moved;
    }
    if (fds[0] < 0 || fds[1] < 0)
    {
        if (fds[0] >= 0) ::close (fds[0]);
        if (fds[1] >= 0) ::close (fds[1]);
        return false;
    }
    return true;
}

void closeIfOpen (int& fd)
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

// Reads both pipes until both reach end of file.
void capture (int outFd, int errFd, std::string& out, std::string& err)
{
    // Both pipes are served together because a child that fills one blocks until it is read;
    // draining them one after the other could leave both processes waiting.
    struct pollfd fds[2] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
    std::string* sinks[2] = { &out, &err };
    char buffer[65536];
    int open = 2;

    while (open > 0)
    {
        // There is no timeout. End of file comes once every copy of a write end is closed,
        // including those held by background processes the script started.
        int ready = ::poll (fds, 2, -1);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i)
        {
            // Any event leads to a read, not just POLLIN: a hang-up is reported without being
            // asked for, and the read then returns the remaining data or end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read (fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
            {
                sinks[i]->append (buffer, static_cast<size_t> (n));
            }
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            {
                fds[i].fd = -1;   // poll skips negative descriptors
                --open;
            }
        }
    }
}

int waitForExit (pid_t pid)
{
    int status = 0;
    // A signal caught by this process may interrupt the wait, which is then repeated; any other
    // error is reported as status 1.
    while (::waitpid (pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return 1;
    }
    if (WIFEXITED (status))
        return WEXITSTATUS (status);
    return -1;   // ended by a signal
}

// Owns the two posix_spawn objects. The flags record which init calls succeeded, so the destructor
// releases only those, even when prepare stops halfway.
struct SpawnSetup
{
    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attr {};
    bool actionsReady = false;
    bool attrReady = false;

    ~SpawnSetup()
    {
        if (actionsReady) posix_spawn_file_actions_destroy (&actions);
        if (attrReady) posix_spawnattr_destroy (&attr);
    }

    bool prepare (int outWrite, int errWrite, const std::string& workDir)
    {
        if (posix_spawn_file_actions_init (&actions) != 0)
            return false;
        actionsReady = true;
        // The child performs these in the order added. closefrom must follow both dup2 calls,
        // since it closes the pipe descriptors they copy from, and it leaves just 0, 1 and 2 open.
        if (posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0) != 0
            || posix_spawn_file_actions_adddup2 (&actions, outWrite, 1) != 0
            || posix_spawn_file_actions_adddup2 (&actions, errWrite, 2) != 0
            || posix_spawn_file_actions_addclosefrom_np (&actions, 3) != 0)
            return false;
        if (! workDir.empty() && posix_spawn_file_actions_addchdir_np (&actions, workDir.c_str()) != 0)
            return false;

        if (posix_spawnattr_init (&attr) != 0)
            return false;
        attrReady = true;

        // The child starts with default dispositions and nothing blocked,
        // whatever this process ignores (libraries ignore SIGPIPE) or blocks.
        sigset_t defaults;
        sigfillset (&defaults);
        // The disposition of SIGKILL and SIGSTOP cannot be changed, so they are taken out of the
        // set.
        sigdelset (&defaults, SIGKILL);
        sigdelset (&defaults, SIGSTOP);
        sigset_t noMask;
        sigemptyset (&noMask);
        // The signal set and the mask take effect only if their flags are set too.
        return posix_spawnattr_setsigdefault (&attr, &defaults) == 0
            && posix_spawnattr_setsigmask (&attr, &noMask) == 0
            && posix_spawnattr_setflags (&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }
};

} // namespace

ShellResult Run (const std::string& script, const std::string& workDir, const EnvList& extraEnv)
{
    ShellResult failed { {}, {}, 1 };

    if (hasNul (script) || hasNul (workDir))
        return failed;
    // An "=" in a name would move the split between name and value: name "A=B" with value "c"
    // would reach the child as A holding "B=c".
    for (const auto& [name, value] : extraEnv)
        if (name.empty() || hasNul (name) || name.find ('=') != std::string::npos || hasNul (value))
            return failed;

    std::string shell = findShell();
    if (shell.empty())
        return failed;

    std::vector<std::string> env = childEnvironment (extraEnv);
    // Holds pointers into the strings of env, so env must not be changed or destroyed before
    // posix_spawn returns.
    std::vector<char*> envp;
    envp.reserve (env.size() + 1);
    for (auto& e : env)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    std::string arg0 = "sh", arg1 = "-c", arg2 = script;
    char* argv[] = { arg0.data(), arg1.data(), arg2.data(), nullptr };

    int outPipe[2], errPipe[2];
    if (! makePipe (outPipe))
        return failed;
    if (! makePipe (errPipe))
    {
        ::close (outPipe[0]);
        ::close (outPipe[1]);
        return failed;
    }

    pid_t pid = -1;
    int spawnError = 0;
    {
        // The inner scope releases the spawn objects as soon as the child has been started or has
        // failed to start.
        SpawnSetup setup;
        if (! setup.prepare (outPipe[1], errPipe[1], workDir))
            spawnError = -1;
        else
            spawnError = posix_spawn (&pid, shell.c_str(), &setup.actions, &setup.attr, argv, envp.data());
    }

    // As long as the parent held a write end, capture would not see end of file and would wait
    // forever.
    closeIfOpen (outPipe[1]);
    closeIfOpen (errPipe[1]);

    if (spawnError != 0)
    {
        closeIfOpen (outPipe[0]);
        closeIfOpen (errPipe[0]);
        return failed;
    }

    ShellResult result;
    // Must come before waitForExit: a child with more output than the pipe holds cannot exit until
    // someone reads it.
    capture (outPipe[0], errPipe[0], result.Stdout, result.Stderr);
    closeIfOpen (outPipe[0]);
    closeIfOpen (errPipe[0]);
    result.ExitCode = waitForExit (pid);
    return result;
}

} // namespace pelvane::runner
