#pragma once

// The built pelvane run as a user runs it, in a given folder, for the tests
// that check what the program prints and how it exits. Test thread only.

#include "support/fs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef PELVANE_BINARY
#error "PELVANE_BINARY must name the built pelvane"
#endif

namespace pelvane::test
{

struct Outcome
{
    std::string out;
    std::string err;
    int status = -1;
};

// Runs pelvane with the arguments in `dir`; its output goes to files there
// (.out and .err), so nothing can block on a pipe.
inline Outcome runPelvane (const std::string& dir, const std::vector<std::string>& args)
{
    const std::string outPath = dir + "/.out", errPath = dir + "/.err";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (::chdir (dir.c_str()) != 0)
            ::_exit (127);
        const int o = ::open (outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open (errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2 (o, 1);
        ::dup2 (e, 2);
        ::setenv ("PWD", dir.c_str(), 1);
        std::vector<char*> argv { const_cast<char*> (PELVANE_BINARY) };
        for (const auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);
        ::execv (PELVANE_BINARY, argv.data());
        ::_exit (127);
    }
    int wstatus = 0;
    ::waitpid (pid, &wstatus, 0);
    Outcome r;
    r.status = WIFEXITED (wstatus) ? WEXITSTATUS (wstatus) : -1;
    r.out = support::readFile (outPath).value();
    r.err = support::readFile (errPath).value();
    return r;
}

} // namespace pelvane::test
