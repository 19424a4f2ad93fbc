#pragma once

#include "artifact/result.h"
#include "engine/context.h"
#include "plan/plan.h"
#include "support/result.h"

namespace pelvane::engine
{

enum Mode
{
    ModeExplain = 0, // describe only; never blocked
    ModeDryRun = 1,  // describe with dry-run texts; destructive steps blocked
    ModeRun = 2,     // execute, unless destructive and not approved
};

// Walks a validated plan. An error means the run was aborted (no result, no
// result.json); a failed or blocked step is a result with Success false.
// Runs the steps on the calling thread. Any thread: calls with their own
// contexts may run at once (the HTTP transport's tool calls).
pelvane::Result<artifact::Result> Execute (const plan::Plan& p, RunContext& ctx, Mode mode);

} // namespace pelvane::engine
