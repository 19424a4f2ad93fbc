/*
 * Declares the run command's arguments and binds them to the shared CommandLine.
 */
#include "helpers.h"

namespace pelvane::cmd
{

CLI::App* addRun (CLI::App& root, CommandLine& cl)
{
    auto* sub = root.add_subcommand ("run", "Execute a plan");
    sub->add_option ("plan.yaml", cl.planPath)->required();
    // Each --input takes one value, so "--input a=1 p.yaml" leaves p.yaml as the plan; repeats
    // accumulate.
    sub->add_option ("--input", cl.inputs, "Input values (key=value)")
        ->allow_extra_args (false)
        ->multi_option_policy (CLI::MultiOptionPolicy::TakeAll);
    sub->add_flag ("--approve", cl.approve, "Allow destructive steps")->multi_option_policy (CLI::MultiOptionPolicy::TakeLast);
    return sub;
}

} // namespace pelvane::cmd
