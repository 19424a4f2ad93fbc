/*
 * Turns command-line items into plan inputs, and plans, results and errors into the text the user
 * sees. parseInputs() feeds withDefaults(), whose map is then validated and executed. The three
 * plan formatters only build strings and leave printing to the caller, while commandError() writes
 * to stderr itself.
 */
#include "helpers.h"

#include "support/json_write.h"
#include "support/quote.h"

#include <iostream>

namespace pelvane::cmd
{

std::string helpText (const CLI::App& command)
{
    // App::help() would describe the selected subcommand instead, so format directly.
    std::string name = command.get_name();
    // Adds one level of parent name, so the usage line of a subcommand starts with the program
    // name.
    if (const auto* parent = command.get_parent())
        name = parent->get_name() + " " + name;
    return command.get_formatter()->make_help (&command, name, CLI::AppFormatMode::Normal);
}

int commandError (const CLI::App& command, const std::string& text)
{
    // The help layout ends in a blank line of its own; the usage is followed
    // by exactly one.
    std::string usage = helpText (command);
    // Leaves a single newline at the end, so "x\n\n\n" becomes "x\n"; the newline written after
    // the usage then makes the one empty line.
    while (usage.size() >= 2 && usage.compare (usage.size() - 2, 2, "\n\n") == 0)
        usage.pop_back();
    std::cerr << "Error: " << text << "\n" << usage << "\n" << text << "\n";
    std::cerr.flush();
    return 1;
}

std::map<std::string, std::string> parseInputs (const std::vector<std::string>& items)
{
    std::map<std::string, std::string> inputs;
    for (const auto& item : items)
    {
        // Only the first "=" splits: "a=b=c" gives a the value "b=c". "a=" stores an empty value,
        // which still counts as given.
        const auto eq = item.find ('=');
        if (eq == std::string::npos)
            continue;
        inputs[item.substr (0, eq)] = item.substr (eq + 1);
    }
    return inputs;
}

std::map<std::string, std::string> withDefaults (const plan::Plan& p, std::map<std::string, std::string> inputs)
{
    // Presence of the key decides, not its value, so an input given as empty keeps that and
    // doesn't get the default. An input with neither a value nor a default stays absent from the
    // map.
    for (const auto& [name, input] : p.Inputs)
        if (! inputs.count (name) && ! input.Default.empty())
            inputs[name] = input.Default;
    return inputs;
}

// Optional lines are left out when their field is empty; the step ID is printed regardless, and a
// blank line closes each step.
std::string explainText (const plan::Plan& p, const artifact::Result& r)
{
    std::string out = "Plan: " + p.Name + "\n";
    if (! p.Description.empty())
        out += "  " + p.Description + "\n";
    out += "\n";
    for (const auto& s : r.Steps)
    {
        out += "Step: " + s.ID + "\n";
        if (! s.Description.empty())
            out += "  Description: " + s.Description + "\n";
        if (! s.Command.empty())
            out += "  Command: " + s.Command + "\n";
        if (! s.DryRunInfo.empty())
            out += "  Info: " + s.DryRunInfo + "\n";
        out += "\n";
    }
    return out;
}

std::string dryRunText (const plan::Plan& p, const artifact::Result& r)
{
    std::string out = "Dry-run: " + p.Name + "\n\n";
    for (const auto& s : r.Steps)
    {
        out += "Step: " + s.ID + " [" + s.Status + "]\n";
        // The step's own dry-run information takes precedence; the command is shown only when
        // there is none.
        if (! s.DryRunInfo.empty())
            out += "  " + s.DryRunInfo + "\n";
        else if (! s.Command.empty())
            out += "  Would run: " + s.Command + "\n";
        out += "\n";
    }
    return out;
}

std::string runText (const plan::Plan& p, const artifact::Result& r)
{
    std::string out;
    if (r.Success)
        out = "Plan " + support::quote (p.Name) + " completed successfully.\n";
    else
    {
        // A failure names the step and then lists each error, with its hint if it has one.
        out = "Plan " + support::quote (p.Name) + " failed at step " + support::quote (r.FailedStepID) + ".\n";
        for (const auto& e : r.Errors)
        {
            out += "  Error: " + e.Message + "\n";
            if (! e.Hint.empty())
                out += "  Hint: " + e.Hint + "\n";
        }
    }
    // The run ID ends the text after success and failure alike.
    return out + "Run ID: " + r.RunID + "\n";
}

} // namespace pelvane::cmd
