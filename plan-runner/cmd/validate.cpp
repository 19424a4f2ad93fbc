/*
 * Checks a plan in two stages, loading and then validation, and reports the verdict as text or
 * JSON.
 */
#include "helpers.h"

#include "support/json_write.h"

#include <iostream>

namespace pelvane::cmd
{

CLI::App* addValidate (CLI::App& root, CommandLine& cl)
{
    auto* sub = root.add_subcommand ("validate", "Validate a plan file");
    sub->add_option ("plan.yaml", cl.planPath)->required();
    return sub;
}

int runValidate (const CLI::App& command, const CommandLine& cl)
{
    // A load failure goes through commandError even with --json; the JSON error object below is
    // for plans that loaded but didn't validate.
    auto loaded = plan::LoadFile (cl.planPath);
    if (! loaded.ok())
        return commandError (command, loaded.error());

    // Without an input map: required inputs are not checked here.
    if (auto err = plan::Validate (loaded.value(), std::nullopt))
    {
        if (cl.json)
        {
            // With --json the failure goes to stdout, as success does, so a consumer reads one
            // stream; plain-text failures go to stderr.
            support::JsonWriter w;
            w.beginObject().key ("error").string (err->Error()).key ("valid").boolean (false).endObject();
            std::cout << w.str() << "\n";
        }
        else
            std::cerr << "Validation failed: " << err->Error() << "\n";
        return 1;
    }

    if (cl.json)
        std::cout << "{\"valid\":true}\n";
    else
        std::cout << "Plan is valid.\n";
    return 0;
}

} // namespace pelvane::cmd
