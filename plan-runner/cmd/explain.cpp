/*
 * Registers the explain command and holds the path that explain, dry-run and run share, with the
 * mode choosing what differs. The first step that fails ends the command through commandError, so
 * nothing is printed on stdout unless execution returned a result.
 */
#include "helpers.h"

#include "support/fs.h"

#include <iostream>

namespace pelvane::cmd
{

CLI::App* addExplain (CLI::App& root, CommandLine& cl)
{
    auto* sub = root.add_subcommand ("explain", "Show resolved plan steps without executing");
    sub->add_option ("plan.yaml", cl.planPath)->required();
    // Each --input takes one value, so a plan path after it is not swallowed; repeats add up, so
    // "--input a=1 --input b=2" gives two items.
    sub->add_option ("--input", cl.inputs, "Input values (key=value)")
        ->allow_extra_args (false)
        ->multi_option_policy (CLI::MultiOptionPolicy::TakeAll);
    return sub;
}

int runPlanCommand (const CLI::App& command, const CommandLine& cl, engine::Mode mode)
{
    auto loaded = plan::LoadFile (cl.planPath);
    if (! loaded.ok())
        return commandError (command, loaded.error());
    const plan::Plan& p = loaded.value();

    // Defaults go in before validation, so an input left out but having a default is checked with
    // that value.
    const auto inputs = withDefaults (p, parseInputs (cl.inputs));
    if (auto err = plan::Validate (p, inputs))
        return commandError (command, err->Error());

    std::string workDir = ".";
    if (mode == engine::ModeRun)
    {
        auto wd = support::getwd();
        if (! wd.ok())
            return commandError (command, wd.error());
        workDir = wd.value();
    }

    // Approval counts in run mode alone; --approve has no effect in the others.
    auto ctx = engine::NewRunContext (workDir, inputs, mode == engine::ModeRun && cl.approve);
    auto result = engine::Execute (p, ctx, mode);
    if (! result.ok())
        return commandError (command, result.error());

    // JSON takes precedence over the text form of any mode.
    if (cl.json)
        std::cout << artifact::resultJson (result.value(), false) << "\n";
    else if (mode == engine::ModeExplain)
        std::cout << explainText (p, result.value());
    else if (mode == engine::ModeDryRun)
        std::cout << dryRunText (p, result.value());
    else
        std::cout << runText (p, result.value());
    // A failed or blocked run is still a completed command.
    return 0;
}

} // namespace pelvane::cmd
