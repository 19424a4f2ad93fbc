/*
 * Builds the starting state of one engine call, with separate copies of the inputs for the run and
 * for templates.
 */
#include "engine/context.h"

#include "support/uuid.h"

namespace pelvane::engine
{

RunContext NewRunContext (const std::string& workDir, const std::map<std::string, std::string>& inputs, bool approve)
{
    RunContext ctx;
    ctx.RunID = support::newUuidV4();
    ctx.WorkDir = workDir;
    ctx.Inputs = inputs;
    ctx.TmplCtx.Inputs = inputs;
    ctx.Approve = approve;
    return ctx;
}

} // namespace pelvane::engine
