/*
 * Registers the dry-run subcommand and binds its plan path and inputs to the shared CommandLine,
 * which must outlive the parse because CLI11 writes through references to it.
 */
#include "helpers.h"

namespace pelvane::cmd
{

CLI::App* addDryRun (CLI::App& root, CommandLine& cl)
{
    auto* sub = root.add_subcommand ("dry-run", "Show what would be executed without running");
    sub->add_option ("plan.yaml", cl.planPath)->required();
    sub->add_option ("--input", cl.inputs, "Input values (key=value)")
        ->allow_extra_args (false)
        ->multi_option_policy (CLI::MultiOptionPolicy::TakeAll);
    return sub;
}

} // namespace pelvane::cmd
