#pragma once

#include "action/action.h"

#include <string>

namespace pelvane::action
{

// The built-in actions; the registry holds one of each.

class FileWrite : public Action
{
public:
    std::string DryRun (const Params& params) const override;
    Result<Outputs> Execute (const Params& params) const override;
};

class FileAppend : public Action
{
public:
    std::string DryRun (const Params& params) const override;
    Result<Outputs> Execute (const Params& params) const override;
};

class JSONGet : public Action
{
public:
    std::string DryRun (const Params& params) const override;
    Result<Outputs> Execute (const Params& params) const override;
};

class JSONSet : public Action
{
public:
    std::string DryRun (const Params& params) const override;
    Result<Outputs> Execute (const Params& params) const override;
};

class EnvGet : public Action
{
public:
    std::string DryRun (const Params& params) const override;
    Result<Outputs> Execute (const Params& params) const override;
};

class HTTPAction : public Action
{
public:
    std::string DryRun (const Params& params) const override;
    Result<Outputs> Execute (const Params& params) const override;
};

// A param's value, "" when absent.
std::string param (const Params& params, const std::string& name);

// Fails with "<action>: missing required param '<name>'" for the first of
// names that is absent or empty.
Status requireParams (const char* action, const Params& params, std::initializer_list<const char*> names);

} // namespace pelvane::action
