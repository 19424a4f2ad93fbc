#include "action/builtin.h"

#include "support/quote.h"

#include <map>
#include <memory>

namespace pelvane::action
{

namespace
{

using Registry = std::map<std::string, std::unique_ptr<const Action>>;

// Filled once, on first use (thread-safe), and only read afterwards.
const Registry& registry()
{
    static const Registry actions = [] {
        Registry r;
        // To add an action, register it here under a new name; emplace keeps the first entry when
        // a name repeats.
        r.emplace ("file.write", std::make_unique<FileWrite>());
        r.emplace ("file.append", std::make_unique<FileAppend>());
        r.emplace ("json.get", std::make_unique<JSONGet>());
        r.emplace ("json.set", std::make_unique<JSONSet>());
        r.emplace ("env.get", std::make_unique<EnvGet>());
        r.emplace ("http", std::make_unique<HTTPAction>());
        return r;
    }();
    return actions;
}

} // namespace

Result<const Action*> Get (const std::string& name)
{
    const auto& actions = registry();
    auto it = actions.find (name);
    if (it == actions.end())
        return Result<const Action*>::failure ("unknown action " + support::quote (name));
    return Result<const Action*>::success (it->second.get());
}

std::string param (const Params& params, const std::string& name)
{
    auto it = params.find (name);
    return it == params.end() ? std::string() : it->second;
}

Status requireParams (const char* action, const Params& params, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (param (params, name).empty())
            return Status::failure (std::string (action) + ": missing required param '" + name + "'");
    return okStatus();
}

} // namespace pelvane::action
