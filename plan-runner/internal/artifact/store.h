#pragma once

#include "artifact/result.h"
#include "support/result.h"

#include <string>

namespace pelvane::artifact
{

// The run directory of one run: <workDir>/.pelvane/runs/<run id>, with the
// captured output of successful steps under steps/ and result.json. Any
// thread: each run has its own.
class Store
{
public:
    std::string RunID;
    std::string BaseDir;

    // Creates BaseDir/steps with every missing parent (0755); fails with
    // "creating artifact dir: ...". With workDir "" the path is relative.
    static pelvane::Result<Store> New (const std::string& runID, const std::string& workDir);

    // Writes steps/<id>.stdout and then steps/<id>.stderr, each only when not
    // empty; stops at the first error. Ids that would leave steps/ are refused.
    Status WriteStepOutput (const std::string& stepID, const std::string& stdoutText, const std::string& stderrText) const;

    // Writes result.json (indented, no trailing newline).
    Status WriteResult (const Result& result) const;
};

} // namespace pelvane::artifact
