#pragma once

#include "template/resolve.h"

#include <map>
#include <string>

namespace pelvane::engine
{

// The state of one engine call; owned by the caller for that call only.
struct RunContext
{
    std::string RunID;
    std::string WorkDir;
    std::map<std::string, std::string> Inputs;
    tmpl::Context TmplCtx; // Inputs copied in; StepOutputs filled as steps complete
    bool Approve = false;
};

// A fresh context with a new random run id and no step outputs. Any thread.
RunContext NewRunContext (const std::string& workDir, const std::map<std::string, std::string>& inputs, bool approve);

} // namespace pelvane::engine
