#pragma once

#include "template/pieces.h"

#include <string>
#include <utility>
#include <vector>

namespace pelvane::runner
{

struct ShellResult
{
    std::string Stdout;
    std::string Stderr;
    int ExitCode = 0;   // the exit status; -1 when ended by a signal; 1 when it could not start
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs `sh -c script` in workDir ("" = the current directory) with stdin on
// /dev/null, capturing both output streams. The child's environment is this
// process's without inherited PELVANE_REF_* variables, plus extraEnv.
// Blocks the calling thread until the command ends. Any thread: separate
// calls share nothing.
ShellResult Run (const std::string& script, const std::string& workDir, const EnvList& extraEnv = {});

// Runs a resolved command whose substituted values must stay data: each value
// run is passed to the shell as a variable, never as code (see shell_safe.cpp).
ShellResult runPieces (const tmpl::Pieces& command, const std::string& workDir);

} // namespace pelvane::runner
