/*
 * Turns the command line into one call of a command function. build ties the options to the fields
 * of a single CommandLine, parsing fills them, and dispatch picks the command from what the parser
 * marked as parsed. The help command is caught before parsing. Parse errors and exceptions from a
 * command both end in commandError, with the usage of the selected command.
 */
#include "helpers.h"

#include <curl/curl.h>

#include <iostream>

namespace pelvane::cmd
{

namespace
{
// A repeated option keeps its last value instead of being an error: "--port 1 --port 2" gives 2.
constexpr auto takeLast = CLI::MultiOptionPolicy::TakeLast;

// libcurl's global state, for the commands whose plans may make HTTP
// requests; the others skip its cost. Made before the command starts any
// thread, on the main thread.
class HttpClientSetup
{
public:
    HttpClientSetup() { curl_global_init (CURL_GLOBAL_DEFAULT); }
    ~HttpClientSetup() { curl_global_cleanup(); }

    // A copy would run the cleanup twice for one initialisation.
    HttpClientSetup (const HttpClientSetup&) = delete;
    HttpClientSetup& operator= (const HttpClientSetup&) = delete;
};

// The root app owns the subcommands; the pointers are plain views into it, null until build has
// run.
struct Tree
{
    CLI::App root { longHelp, "pelvane" };
    CLI::App* completion = nullptr;
    CLI::App* dryRun = nullptr;
    CLI::App* explain = nullptr;
    CLI::App* help = nullptr;
    CLI::App* mcp = nullptr;
    CLI::App* run = nullptr;
    CLI::App* skill = nullptr;
    CLI::App* validate = nullptr;
};

// Subcommands are listed in help in the order added, so add them by name.
void build (Tree& t, CommandLine& cl)
{
    auto& root = t.root;
    auto* json = root.add_flag ("--json", cl.json, "Output raw JSON")->multi_option_policy (takeLast);

    t.completion = root.add_subcommand ("completion", "Generate the autocompletion script for the specified shell");
    t.completion->add_option ("shell", cl.shell, "bash, zsh, fish or powershell")->required();

    t.dryRun = addDryRun (root, cl);
    t.explain = addExplain (root, cl);

    t.help = root.add_subcommand ("help", "Help about any command");
    t.help->add_option ("command", cl.helpTopic, "The command to describe");

    t.mcp = root.add_subcommand ("mcp", "Start MCP server (stdio or SSE transport)");
    t.mcp->add_option ("--plans", cl.plansDir, "Directory containing plan YAML files to expose as tools")->multi_option_policy (takeLast);
    t.mcp->add_option ("--transport", cl.transport, "Transport mode: stdio or sse")->multi_option_policy (takeLast);
    t.mcp->add_option ("--port", cl.port, "Port for SSE transport (default 19100)")->multi_option_policy (takeLast);

    t.run = addRun (root, cl);

    t.skill = root.add_subcommand ("skill", "Generate a Claude Code Skill (SKILL.md) for Pelvane");
    t.skill->add_option ("--plans", cl.plansDir, "Directory containing plan YAML files")->multi_option_policy (takeLast);
    t.skill->add_option ("--output", cl.output, "Output directory for SKILL.md")->multi_option_policy (takeLast);
    t.skill->add_option ("--binary", cl.binary, "Binary name to use in generated instructions")->multi_option_policy (takeLast);

    t.validate = addValidate (root, cl);

    // --json works before or after any command, so every command's help lists it.
    const std::string globalOptions = "Global Options:\n" + CLI::Formatter().make_option (json, false);
    // With an empty filter, get_subcommands lists every registered command, so this loop must come
    // after the last one is added. fallthrough passes an option the command does not know up to
    // the root, which is how "explain --json" reaches the root's flag.
    for (auto* sub : root.get_subcommands ({}))
        sub->fallthrough()->footer (globalOptions);
}

// The deepest command the parser selected, or the root.
const CLI::App& selected (const Tree& t)
{
    // Without an argument, get_subcommands lists the commands found by the parser, and the loop
    // returns the first of them. execute also relies on this after a failed parse, to choose whose
    // usage to show.
    for (const auto* sub : t.root.get_subcommands())
        return *sub;
    return t.root;
}

// Looks at the first topic word and ignores the rest. No topic prints the root help; an unknown
// one is an error with status 1.
int helpCommand (const Tree& t, const CommandLine& cl)
{
    if (cl.helpTopic.empty())
    {
        std::cout << helpText (t.root);
        return 0;
    }
    const std::string& topic = cl.helpTopic.front();
    for (const auto* sub : t.root.get_subcommands ({}))
        if (sub->get_name() == topic)
        {
            std::cout << helpText (*sub);
            return 0;
        }
    return commandError (*t.help, "unknown help topic \"" + topic + "\"");
}

// The parser accepts any shell name; an empty script is what marks it as unsupported here.
int completionCommand (const Tree& t, const CommandLine& cl)
{
    const std::string script = completionScript (cl.shell);
    if (script.empty())
        return commandError (*t.completion, "unsupported shell \"" + cl.shell + "\" (must be bash, zsh, fish or powershell)");
    std::cout << script;
    return 0;
}

// Needs a finished parse, since it asks each command whether it was parsed.
int dispatch (const Tree& t, const CommandLine& cl)
{
    if (t.completion->parsed())
        return completionCommand (t, cl);
    if (t.dryRun->parsed())
        return runPlanCommand (*t.dryRun, cl, engine::ModeDryRun);
    if (t.explain->parsed())
        return runPlanCommand (*t.explain, cl, engine::ModeExplain);
    if (t.help->parsed())
        return helpCommand (t, cl);
    if (t.mcp->parsed())
    {
        // Lives until runMcp has returned, so the cleanup comes after the server has ended, also
        // when an exception leaves this block.
        const HttpClientSetup http;
        return runMcp (*t.mcp, cl);
    }
    if (t.run->parsed())
    {
        const HttpClientSetup http;
        return runPlanCommand (*t.run, cl, engine::ModeRun);
    }
    if (t.skill->parsed())
        return runSkill (*t.skill, cl);
    if (t.validate->parsed())
        return runValidate (*t.validate, cl);

    // No command: the help.
    std::cout << helpText (t.root);
    return 0;
}
} // namespace

int execute (int argc, char** argv)
{
    Tree t;
    CommandLine cl;
    // The options refer to fields of cl, so cl must stay in place until parsing is done.
    build (t, cl);

    // "help <command>": the parser would take the topic for the command itself.
    std::vector<std::string> words;
    // Skips anything that starts with a dash, so "--json help run" gives the words "help" and
    // "run", and the topic becomes "run".
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
            words.push_back (argv[i]);
    if (! words.empty() && words[0] == "help")
    {
        // A bare "help" leaves the topic empty, which prints the root help.
        cl.helpTopic.assign (words.begin() + 1, words.end());
        return helpCommand (t, cl);
    }

    try
    {
        t.root.parse (argc, argv);
    }
    catch (const CLI::ParseError& e)
    {
        // --help arrives as a "parse error" with exit code 0.
        if (e.get_exit_code() == 0)
        {
            std::cout << helpText (selected (t));
            return 0;
        }
        return commandError (selected (t), e.what());
    }

    // Keeps an exception thrown by a command from ending the process; it is reported like other
    // errors and gives status 1.
    try
    {
        return dispatch (t, cl);
    }
    catch (const std::exception& e)
    {
        return commandError (selected (t), e.what());
    }
    catch (...)
    {
        // Reached by thrown values not derived from std::exception, which carry no text to show.
        return commandError (selected (t), "internal error");
    }
}

} // namespace pelvane::cmd
