#pragma once

#include "errors/run_error.h"
#include "support/result.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::plan
{

using TextMap = std::map<std::string, std::string>;

struct Input
{
    bool Required = false;
    std::string Description;
    std::string Default; // empty = no default
};

struct HTTPRequest
{
    std::string URL;
    std::string Method; // empty = GET
    TextMap Headers;
    std::string Body; // empty = no body
};

struct Step
{
    std::string ID;
    std::string Description; // YAML key "name"
    std::string Run;
    std::string Action;
    TextMap Params;  // YAML key "with"
    TextMap Outputs; // output name -> source name
    bool Destructive = false;
    std::optional<HTTPRequest> HTTP; // "http: ~" is absent, "http: {}" present
};

struct Plan
{
    std::string Name;
    std::string Description;
    std::map<std::string, Input> Inputs;
    std::vector<Step> Steps;
};

// Loading and validation keep no state: any thread.

// Reads and loads a plan file ("reading plan file: ..." on a read failure).
Result<Plan> LoadFile (const std::string& path);

// Decodes YAML ("parsing YAML: ..."), then requires steps ("plan has no steps")
// and a name ("plan has no name").
Result<Plan> Load (std::string_view data);

// Node visits the loader allows (alias repeats included) before it gives up.
inline constexpr long maxYamlNodeVisits = 1000000;

// ---- validation ----

struct TemplateRef
{
    std::string StepID;
    std::string OutputName;
};

// The step-output references of a step's searched texts (run; with values by
// name; url, body, header values by name), in order.
std::vector<TemplateRef> collectTemplateRefs (const Step& step);

// The input names referenced in the same texts, in the same order.
std::vector<std::string> collectInputRefs (const Step& step);

// The first problem of the plan, or nothing. Required inputs are checked only
// when providedInputs is given.
std::optional<errors::RunError> Validate (const Plan& p, const std::optional<TextMap>& providedInputs);

} // namespace pelvane::plan
