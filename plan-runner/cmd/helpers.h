#pragma once

#include "artifact/result.h"
#include "engine/engine.h"
#include "plan/plan.h"

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <vector>

namespace pelvane::cmd
{

inline constexpr const char* shortHelp = "Declarative runbook executor for AI agents";
inline constexpr const char* longHelp = "Pelvane \xe2\x80\x94 validate, dry-run, and safely run multi-step YAML workflows.";

// Every option of every command; only the chosen command's are filled.
struct CommandLine
{
    bool json = false;

    std::string planPath;
    std::vector<std::string> inputs;
    bool approve = false;

    std::string plansDir;
    std::string transport = "stdio";
    int port = 19100;
    std::string output = ".claude/skills/pelvane";
    std::string binary = "pelvane";

    std::vector<std::string> helpTopic;
    std::string shell;
};

// The help text of a command, with its full name in the usage line.
std::string helpText (const CLI::App& command);

// Reports a command error on stderr ("Error: <text>", the command's usage, an
// empty line, the text again) and returns the exit status 1.
int commandError (const CLI::App& command, const std::string& text);

// key=value items, split at the first "="; items without "=" are dropped and
// a later key wins.
std::map<std::string, std::string> parseInputs (const std::vector<std::string>& items);

// Adds the non-empty defaults of the inputs that were not given.
std::map<std::string, std::string> withDefaults (const plan::Plan& p, std::map<std::string, std::string> inputs);

// The text forms of the three plan commands.
std::string explainText (const plan::Plan& p, const artifact::Result& r);
std::string dryRunText (const plan::Plan& p, const artifact::Result& r);
std::string runText (const plan::Plan& p, const artifact::Result& r);

// Load, complete the inputs, validate, execute and print: explain, dry-run, run.
int runPlanCommand (const CLI::App& command, const CommandLine& cl, engine::Mode mode);

// The subcommands. Each add* registers its options on the tree; each
// run* returns the exit status.
CLI::App* addValidate (CLI::App& root, CommandLine& cl);
int runValidate (const CLI::App& command, const CommandLine& cl);
CLI::App* addExplain (CLI::App& root, CommandLine& cl);
CLI::App* addDryRun (CLI::App& root, CommandLine& cl);
CLI::App* addRun (CLI::App& root, CommandLine& cl);

// The MCP server (cmd/mcp.cpp) and the skill generator (cmd/skill.cpp).
int runMcp (const CLI::App& command, const CommandLine& cl);
int runSkill (const CLI::App& command, const CommandLine& cl);

// Static completion scripts; "" for an unknown shell.
std::string completionScript (const std::string& shell);

// Builds the command tree, parses argv and runs the chosen command.
int execute (int argc, char** argv);

} // namespace pelvane::cmd
