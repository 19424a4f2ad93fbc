#include "action/builtin.h"

#include "support/quote.h"

#include <cstdlib>

namespace pelvane::action
{

std::string EnvGet::DryRun (const Params& params) const
{
    return "Would read environment variable " + support::quote (param (params, "name"));
}

Result<Outputs> EnvGet::Execute (const Params& params) const
{
    auto required = requireParams ("env.get", params, { "name" });
    if (! required.ok())
        return Result<Outputs>::failure (required.error());

    const std::string name = param (params, "name");
    const char* value = std::getenv (name.c_str());   // set but empty is a value
    if (value == nullptr || name.find ('\0') != std::string::npos)
        return Result<Outputs>::failure ("env.get: environment variable " + support::quote (name) + " not set");
    return Result<Outputs>::success ({ { "value", value } });
}

} // namespace pelvane::action
