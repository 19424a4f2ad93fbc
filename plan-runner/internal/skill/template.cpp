/*
 * Builds a Markdown skill document in one growing string. render appends the front matter, the
 * command reference with the caller's binary name filled in, the best-practice list and then one
 * section per plan, while the two helpers append to the string they are handed. Call order is
 * therefore output order.
 */
#include "skill/template.h"

namespace pelvane::skill
{

namespace
{
// Starts with a newline because the text before it already ends in one, which leaves a blank line
// above the heading.
void commandSection (std::string& out, const std::string& title, const std::string& command, const std::string& advice)
{
    out += "\n### " + title + "\n";
    out += "```bash\n" + command + "\n```\n";
    out += advice + "\n";
}

void planSection (std::string& out, const PlanInfo& info)
{
    const plan::Plan& p = info.Plan;
    out += "\n### " + p.Name + "\n";
    if (! p.Description.empty())
        out += p.Description + "\n";
    out += "- **File:** `" + info.Filename + "`\n";
    if (p.Inputs.empty())
        return;
    out += "- **Inputs:**\n";
    for (const auto& [name, input] : p.Inputs) // sorted by name
    {
        // Everything about one input stays on a single list line, closed only after the optional
        // parts, e.g. "- `env` *(required)* (default: `dev`)".
        out += "  - `" + name + "`";
        if (input.Required)
            out += " *(required)*";
        // An input whose default is the empty string is listed like one without a default.
        if (! input.Default.empty())
            out += " (default: `" + input.Default + "`)";
        if (! input.Description.empty())
            out += " \xe2\x80\x94 " + input.Description;
        out += "\n";
    }
}
} // namespace

std::string render (const TemplateData& data)
{
    const std::string& b = data.Binary;
    std::string out;
    out += "---\n"
           "name: pelvane\n"
           "description: Discover, validate, dry-run, and execute Pelvane YAML workflow plans\n"
           "allowed-tools:\n"
           "  - Bash\n"
           "---\n"
           "\n"
           "# Pelvane CLI\n"
           "\n";
    out += "You can manage and execute Pelvane workflow plans with the `" + b + "` CLI.\n";
    out += "Always use `--json` for machine-readable output.\n";
    out += "\n## Commands\n";
    commandSection (out, "Validate", b + " validate <plan.yaml> --json", "Check plan structure. Always validate first.");
    commandSection (out, "Explain", b + " explain <plan.yaml> --input key=value --json", "Shows resolved steps without executing.");
    commandSection (out, "Dry-run", b + " dry-run <plan.yaml> --input key=value --json", "Simulates execution. Use before run.");
    commandSection (out, "Run", b + " run <plan.yaml> --input key=value --json",
                    "Executes the plan. Add `--approve` only when the user explicitly confirms destructive operations.");
    out += "\n## Best Practices\n"
           "1. Always validate \xe2\x86\x92 dry-run \xe2\x86\x92 run\n"
           "2. Use `--json` for structured output\n"
           "3. Never use `--approve` without user confirmation\n"
           "4. Provide all required inputs with `--input key=value`\n";

    // With no plans the heading is left out as well, so the text ends after the numbered list.
    if (data.Plans.empty())
        return out;
    out += "\n## Available Plans\n";
    for (const auto& info : data.Plans)
        planSection (out, info);
    out += "\n";
    return out;
}

} // namespace pelvane::skill
