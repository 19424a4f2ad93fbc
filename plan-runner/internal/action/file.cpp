#include "action/builtin.h"

#include "support/fs.h"
#include "support/path.h"

namespace pelvane::action
{

namespace
{

Result<Outputs> writeOrAppend (const char* action, const Params& params, bool append)
{
    auto required = requireParams (action, params, { "path", "content" });
    if (! required.ok())
        return Result<Outputs>::failure (required.error());

    const std::string path = param (params, "path");
    auto dir = support::mkdirAll (support::parentDir (path), 0755);
    if (! dir.ok())
        return Result<Outputs>::failure (std::string (action) + ": " + dir.error());

    auto written = support::writeFile (path, param (params, "content"), append, 0644);
    if (! written.ok())
        return Result<Outputs>::failure (std::string (action) + ": " + written.error());
    return Result<Outputs>::success ({ { "path", path } });
}

// Counts bytes, not characters: content "hello" and path "a.txt" give "Would write 5 bytes to
// a.txt". Required params aren't checked, so absent content shows as 0 bytes.
std::string describe (const char* verb, const Params& params)
{
    return std::string ("Would ") + verb + " " + std::to_string (param (params, "content").size())
         + " bytes to " + param (params, "path");
}

} // namespace

std::string FileWrite::DryRun (const Params& params) const { return describe ("write", params); }
Result<Outputs> FileWrite::Execute (const Params& params) const { return writeOrAppend ("file.write", params, false); }

std::string FileAppend::DryRun (const Params& params) const { return describe ("append", params); }
Result<Outputs> FileAppend::Execute (const Params& params) const { return writeOrAppend ("file.append", params, true); }

} // namespace pelvane::action
