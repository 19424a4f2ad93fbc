#include "mcp/tools.h"

#include "artifact/result.h"
#include "engine/context.h"
#include "mcp/plan_cache.h"
#include "support/fs.h"
#include "support/json_write.h"
#include "support/path.h"

#include <exception>

namespace pelvane::mcp
{

namespace
{
using json = nlohmann::json;

// The size check comes first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix. For "a.yaml" and ".yaml" the comparison starts at 6 - 5 = 1.
bool endsWith (const std::string& s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.compare (s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Fills gaps only: a key the caller sent keeps its value even when that value is empty. The map is
// taken by value, so the caller's copy is untouched.
plan::TextMap withDefaults (const plan::Plan& p, plan::TextMap inputs)
{
    for (const auto& [name, input] : p.Inputs)
        if (! input.Default.empty() && inputs.find (name) == inputs.end())
            inputs[name] = input.Default;
    return inputs;
}

// Validate and execute a loaded plan; the tool text.
std::string validateAndRun (const plan::Plan& p, const plan::TextMap& given, engine::Mode mode, bool approve,
                            const std::string& workDir)
{
    const plan::TextMap inputs = withDefaults (p, given);
    if (auto err = plan::Validate (p, inputs))
        return err->Error();
    auto ctx = engine::NewRunContext (workDir, inputs, approve);
    auto result = engine::Execute (p, ctx, mode);
    if (! result.ok())
        return result.error();
    return artifact::resultJson (result.value(), true);
}

// The plans directory's files, parsed once per change of each file.
PlanCache& shippedPlans()
{
    // Created on first use and kept for the life of the process, so a listing and a later call
    // work from the same parsed plans.
    static PlanCache cache;
    return cache;
}

Response invalidParams()
{
    Response r;
    r.error = RPCError { -32602, "Invalid params" };
    return r;
}
} // namespace

std::string toolDefJson (const ToolDef& def)
{
    std::string out = R"({"name":)";
    support::appendJsonString (out, def.name);
    out += R"(,"description":)";
    support::appendJsonString (out, def.description);
    out += R"(,"inputSchema":)";
    out += def.inputSchema;
    out += '}';
    return out;
}

const std::vector<ToolDef>& builtinTools()
{
    // The names here must match the comparisons in handleToolCall; an entry without a branch there
    // would be listed but treated as a plan name when called.
    static const std::vector<ToolDef> tools = {
        { "plan.validate", "Validate a plan YAML file",
          R"({"properties":{"file":{"type":"string"}},"required":["file"],"type":"object"})" },
        { "plan.explain", "Explain a plan without executing",
          R"({"properties":{"file":{"type":"string"},"inputs":{"type":"object"}},"required":["file"],"type":"object"})" },
        { "plan.dry_run", "Dry-run a plan",
          R"({"properties":{"file":{"type":"string"},"inputs":{"type":"object"}},"required":["file"],"type":"object"})" },
        { "plan.run", "Execute a plan",
          R"({"properties":{"approve":{"type":"boolean"},"file":{"type":"string"},"inputs":{"type":"object"}},"required":["file"],"type":"object"})" },
        { "plan.schema", "Return the plan YAML schema", R"({"properties":{},"type":"object"})" },
    };
    return tools;
}

std::vector<std::string> planFiles (const std::string& plansDir)
{
    std::vector<std::string> files;
    if (plansDir.empty())
        return files;
    auto entries = support::listDir (plansDir);
    if (! entries.ok())
        return files;
    for (const auto& e : entries.value())
        if (! e.isDir && endsWith (e.name, ".yaml"))
            files.push_back (support::join ({ plansDir, e.name }));
    return files;
}

// Keys are written in alphabetical order by hand, which keeps the schema sorted. A plan with one
// required input "env" and no default or description gives
// {"properties":{"env":{"type":"string"}},"required":["env"],"type":"object"}.
ToolDef planToToolDef (const plan::Plan& p)
{
    ToolDef def;
    def.name = p.Name;
    def.description = p.Description.empty() ? "Execute the " + p.Name + " plan" : p.Description;

    support::JsonWriter w;
    w.beginObject().key ("properties").beginObject();
    std::vector<std::string> required; // p.Inputs is a sorted map, so this is sorted too
    for (const auto& [name, input] : p.Inputs)
    {
        w.key (name).beginObject();
        if (! input.Default.empty())
            w.key ("default").string (input.Default);
        if (! input.Description.empty())
            w.key ("description").string (input.Description);
        // Every input is declared a string because readTextMap keeps only string values.
        w.key ("type").string ("string").endObject();
        if (input.Required)
            required.push_back (name);
    }
    w.endObject();
    // With no required inputs the key is left out rather than written as an empty array.
    if (! required.empty())
    {
        w.key ("required").beginArray();
        for (const auto& name : required)
            w.string (name);
        w.endArray();
    }
    w.key ("type").string ("object").endObject();
    def.inputSchema = w.take();
    return def;
}

std::vector<ToolDef> loadPlanTools (const std::string& plansDir)
{
    std::vector<ToolDef> tools;
    const auto files = planFiles (plansDir);
    for (const auto& path : files)
    {
        const auto loaded = shippedPlans().load (path);
        // A file that fails to load is skipped, so one broken plan does not hide the others.
        if (loaded->plan.ok())
            tools.push_back (loaded->tool);
    }
    // Gets the whole directory listing, including files that failed to load, not just those that
    // became tools.
    shippedPlans().retainOnly (files);
    return tools;
}

std::string toolsListResult (const std::string& plansDir)
{
    std::string out = R"({"tools":[)";
    bool first = true;
    auto add = [&] (const ToolDef& def) {
        if (! first)
            out += ',';
        first = false;
        out += toolDefJson (def);
    };
    for (const auto& def : builtinTools())
        add (def);
    for (const auto& def : loadPlanTools (plansDir))
        add (def);
    out += "]}";
    return out;
}

// Matches the name inside the plan, not the file name, so files are loaded in turn until one fits.
std::optional<std::string> findPlanFile (const std::string& plansDir, const std::string& name)
{
    for (const auto& path : planFiles (plansDir))
    {
        const auto loaded = shippedPlans().load (path);
        if (loaded->plan.ok() && loaded->plan.value().Name == name)
            return path;
    }
    return std::nullopt;
}

plan::TextMap readTextMap (const json& value)
{
    plan::TextMap map;
    if (! value.is_object())
        return map;
    // A non-string value is not converted but its key stays: {"count":3} gives count an empty
    // text, and withDefaults then leaves it alone because the key is present.
    for (const auto& [k, v] : value.items())
        map[k] = v.is_string() ? v.get<std::string>() : std::string();
    return map;
}

// A field of the wrong type counts as absent. "approve":"true" is a string, so approve stays
// false.
ToolArgs readToolArgs (const json& arguments)
{
    ToolArgs args;
    if (! arguments.is_object())
        return args;
    if (const auto it = arguments.find ("file"); it != arguments.end() && it->is_string())
        args.file = it->get<std::string>();
    if (const auto it = arguments.find ("inputs"); it != arguments.end())
        args.inputs = readTextMap (*it);
    if (const auto it = arguments.find ("approve"); it != arguments.end() && it->is_boolean())
        args.approve = it->get<bool>();
    return args;
}

std::string resolvePath (const std::string& workDir, const std::string& file)
{
    if (! file.empty() && file[0] == '/')
        return file;
    return support::join ({ workDir, file });
}

// Reads the file directly instead of through the plan cache. A load error is returned as it is;
// only a validation error gets the prefix.
std::string toolValidate (const std::string& path)
{
    auto loaded = plan::LoadFile (path);
    if (! loaded.ok())
        return loaded.error();
    // An empty input map, so a required input without a default is reported.
    if (auto err = plan::Validate (loaded.value(), plan::TextMap {}))
        return "Validation failed: " + err->Error();
    return "Plan is valid.";
}

std::string toolExecute (const std::string& path, const plan::TextMap& inputs, engine::Mode mode, bool approve,
                         const std::string& workDir)
{
    auto loaded = plan::LoadFile (path);
    if (! loaded.ok())
        return loaded.error();
    return validateAndRun (loaded.value(), inputs, mode, approve, workDir);
}

std::optional<std::string> toolExecuteShippedPlan (const std::string& name, const json& arguments,
                                                   const std::string& workDir, const std::string& plansDir)
{
    const auto path = findPlanFile (plansDir, name);
    if (! path)
        return std::nullopt;
    const auto loaded = shippedPlans().load (*path);
    // The file may have changed since findPlanFile looked at it. Returning the error text rather
    // than nothing keeps the caller from reporting a known name as an unknown tool.
    if (! loaded->plan.ok())
        return loaded->plan.error();
    // The whole arguments object is the inputs; plan tools are never approved.
    return validateAndRun (loaded->plan.value(), readTextMap (arguments), engine::ModeRun, false, workDir);
}

std::string toolResult (const std::string& text)
{
    support::JsonWriter w;
    w.beginObject().key ("content").beginArray();
    w.beginObject().key ("text").string (text).key ("type").string ("text").endObject();
    w.endArray().endObject();
    return w.take();
}

// Missing params are an error, but an explicit null is accepted and leaves both name and arguments
// empty.
Response handleToolCall (const Request& request, const std::string& workDir, const std::string& plansDir)
{
    if (! request.hasParams)
        return invalidParams();
    const json& params = request.params;
    if (! params.is_null() && ! params.is_object())
        return invalidParams();

    std::string name;
    json arguments;
    if (params.is_object())
    {
        // A null name counts as missing and stays empty; a number or other non-string is rejected.
        if (const auto it = params.find ("name"); it != params.end() && ! it->is_null())
        {
            if (! it->is_string())
                return invalidParams();
            name = it->get<std::string>();
        }
        // Taken without a type check, since readToolArgs and readTextMap both treat a non-object
        // as empty.
        if (const auto it = params.find ("arguments"); it != params.end())
            arguments = *it;
    }

    Response res;
    std::string text;
    try
    {
        const ToolArgs args = readToolArgs (arguments);
        // Built-in names are tested first, so a plan with the same name as one is listed but
        // cannot be reached by a call. Only plan.run passes on the caller's approve flag.
        if (name == "plan.validate")
            text = toolValidate (resolvePath (workDir, args.file));
        else if (name == "plan.explain")
            text = toolExecute (resolvePath (workDir, args.file), args.inputs, engine::ModeExplain, false, workDir);
        else if (name == "plan.dry_run")
            text = toolExecute (resolvePath (workDir, args.file), args.inputs, engine::ModeDryRun, false, workDir);
        else if (name == "plan.run")
            text = toolExecute (resolvePath (workDir, args.file), args.inputs, engine::ModeRun, args.approve, workDir);
        else if (name == "plan.schema")
            text = planSchemaText();
        else if (auto shipped = toolExecuteShippedPlan (name, arguments, workDir, plansDir))
            text = std::move (*shipped);
        else
        {
            // Returns at once so that the response carries an error and no result.
            res.error = RPCError { -32602, "Unknown tool: " + name };
            return res;
        }
    }
    catch (const std::exception& e)
    {
        text = std::string ("internal error: ") + e.what();
    }
    catch (...)
    {
        text = "internal error: unknown exception";
    }
    res.result = toolResult (text);
    return res;
}

} // namespace pelvane::mcp
