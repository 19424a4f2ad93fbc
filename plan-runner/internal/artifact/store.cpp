#include "artifact/store.h"

#include "support/fs.h"
#include "support/path.h"
#include "support/quote.h"

namespace pelvane::artifact
{

pelvane::Result<Store> Store::New (const std::string& runID, const std::string& workDir)
{
    Store s;
    s.RunID = runID;
    s.BaseDir = support::join ({ workDir, ".pelvane", "runs", runID });
    auto made = support::mkdirAll (support::join ({ s.BaseDir, "steps" }), 0755);
    if (! made.ok())
        return pelvane::Result<Store>::failure ("creating artifact dir: " + made.error());
    return pelvane::Result<Store>::success (std::move (s));
}

Status Store::WriteStepOutput (const std::string& stepID, const std::string& stdoutText, const std::string& stderrText) const
{
    // The id is the file name stem; it must not reach outside steps/.
    if (stepID == "." || stepID == ".." || stepID.find ('/') != std::string::npos
        || stepID.find ('\0') != std::string::npos)
        return Status::failure ("step id " + support::quote (stepID) + " cannot be used as a file name");

    const std::string base = BaseDir + "/steps/" + stepID;
    if (! stdoutText.empty())
    {
        auto w = support::writeFile (base + ".stdout", stdoutText);
        if (! w.ok())
            return w;
    }
    if (! stderrText.empty())
    {
        auto w = support::writeFile (base + ".stderr", stderrText);
        if (! w.ok())
            return w;
    }
    return okStatus();
}

Status Store::WriteResult (const Result& result) const
{
    return support::writeFile (BaseDir + "/result.json", resultJson (result, true));
}

} // namespace pelvane::artifact
