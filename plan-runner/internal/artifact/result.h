#pragma once

#include "errors/run_error.h"

#include <string>
#include <vector>

namespace pelvane::artifact
{

struct StepResult
{
    std::string ID;
    std::string Status; // explain, dry-run, blocked, skipped, success, failed
    int ExitCode = 0;
    std::string StdoutRef;
    std::string StderrRef;
    std::string Duration;
    std::string Description;
    std::string Command;
    std::string DryRunInfo;
};

// The result document of one engine run.
struct Result
{
    std::string RunID;
    bool Success = true;
    std::string FailedStepID;
    std::vector<StepResult> Steps;
    std::vector<std::string> Artifacts;
    std::vector<errors::RunError> Errors;
};

// The document as JSON: indented (result.json, tool texts; no trailing
// newline) or compact (no newline added either; callers add one). Any thread.
std::string resultJson (const Result& r, bool indented);

} // namespace pelvane::artifact
