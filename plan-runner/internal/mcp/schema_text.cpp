/*
 * Supplies the description of the plan format as fixed text; it is not derived from the plan
 * parser, so a change to the format must be made here too.
 */
#include "mcp/tools.h"

namespace pelvane::mcp
{

const std::string& planSchemaText()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string text = R"(Plan YAML Schema:
  name: string (required)
  description: string (optional)
  inputs:
    <input_name>:
      required: bool
      description: string
      default: string
  steps:
    - id: string (required, unique)
      name: string (human-readable step label)
      run: string (shell command)
      action: string (built-in action name)
      with: map[string]string (for actions)
      http:
        url: string (required)
        method: string (default GET)
        headers: map[string]string
        body: string (template-resolved)
      outputs:
        <name>: stdout
      destructive: bool
Note: each step must have exactly one of: run, action, http)";
    return text;
}

} // namespace pelvane::mcp
