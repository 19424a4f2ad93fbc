#pragma once

#include "engine/engine.h"
#include "mcp/server.h"
#include "plan/plan.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelvane::mcp
{

// Everything here is reached from dispatch and so, over HTTP, from several
// threads at once: any thread. The tool lists and plan lookups read the plans
// directory on every call.

// One entry of a tool list; the schema is compact JSON with sorted keys.
struct ToolDef
{
    std::string name;
    std::string description;
    std::string inputSchema;
};

// {"name":…,"description":…,"inputSchema":…}, compact.
std::string toolDefJson (const ToolDef& def);

// The five built-in tools, in list order.
const std::vector<ToolDef>& builtinTools();

// The ".yaml" non-directories of plansDir in byte order; nothing when
// plansDir is empty or cannot be listed.
std::vector<std::string> planFiles (const std::string& plansDir);

// One tool per plan file that loads (validity is not checked).
std::vector<ToolDef> loadPlanTools (const std::string& plansDir);
ToolDef planToToolDef (const plan::Plan& p);

// {"tools":[built-ins…, plan tools…]}
std::string toolsListResult (const std::string& plansDir);

// The first plan file whose plan is named exactly name.
std::optional<std::string> findPlanFile (const std::string& plansDir, const std::string& name);

// The arguments of a built-in tool, read leniently (never an error).
struct ToolArgs
{
    std::string file;
    plan::TextMap inputs;
    bool approve = false;
};
ToolArgs readToolArgs (const nlohmann::json& arguments);

// A JSON object as a text map: non-string values become "". Anything else is
// an empty map.
plan::TextMap readTextMap (const nlohmann::json& value);

// Absolute paths unchanged; anything else joined to workDir.
std::string resolvePath (const std::string& workDir, const std::string& file);

std::string toolValidate (const std::string& path);
std::string toolExecute (const std::string& path, const plan::TextMap& inputs, engine::Mode mode, bool approve, const std::string& workDir);
// The text of a plan tool call, or nothing when no plan has that name.
std::optional<std::string> toolExecuteShippedPlan (const std::string& name, const nlohmann::json& arguments,
                                                   const std::string& workDir, const std::string& plansDir);

// {"content":[{"text":text,"type":"text"}]}
std::string toolResult (const std::string& text);

// The fixed outline returned by plan.schema.
const std::string& planSchemaText();

// tools/call. Never throws: a failure inside a tool becomes the tool text
// "internal error: …".
Response handleToolCall (const Request& request, const std::string& workDir, const std::string& plansDir);

} // namespace pelvane::mcp
