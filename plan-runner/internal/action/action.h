#pragma once

#include "support/result.h"

#include <map>
#include <string>

namespace pelvane::action
{

using Params = std::map<std::string, std::string>;
using Outputs = std::map<std::string, std::string>;

// A built-in action. Both operations are const and keep no state, so one
// instance serves parallel runs: any thread, several at once.
class Action
{
public:
    virtual ~Action() = default;

    // The dry-run description; pure (reads and writes nothing).
    virtual std::string DryRun (const Params& params) const = 0;

    // Runs the action; an absent param reads as "".
    virtual Result<Outputs> Execute (const Params& params) const = 0;
};

// The registry of built-in actions, fixed after start-up: "file.write",
// "file.append", "json.get", "json.set", "env.get" and "http".
// Fails with `unknown action "<name>"` for any other name. Any thread.
Result<const Action*> Get (const std::string& name);

} // namespace pelvane::action
