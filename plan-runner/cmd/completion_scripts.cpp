/*
 * Generates shell completion scripts as plain text, with the commands and their flags taken from
 * one table. completionScript() picks the builder for a shell, and each builder joins fixed script
 * text with lines made from the table rows. A new command or flag therefore needs only a table
 * change to reach all four scripts. The scripts offer command names first and the chosen command's
 * flags after that.
 */
#include "helpers.h"

#include <vector>

namespace pelvane::cmd
{

namespace
{
// Both strings go into the scripts unescaped, inside double quotes for bash and single quotes for
// PowerShell, so they must not contain quotes or other shell syntax. Flags must be long options
// separated by exactly one blank, because fishScript() cuts them up by position.
struct CommandFlags
{
    const char* name;
    const char* flags; // blank-separated
};

// The command table the scripts complete from.
const std::vector<CommandFlags>& commandTable()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<CommandFlags> table = {
        { "completion", "" },
        { "dry-run", "--input" },
        { "explain", "--input" },
        { "help", "" },
        { "mcp", "--plans --transport --port" },
        { "run", "--input --approve" },
        { "skill", "--plans --output --binary" },
        { "validate", "" },
    };
    return table;
}

std::string commandNames()
{
    std::string names;
    for (const auto& c : commandTable())
        names += (names.empty() ? "" : " ") + std::string (c.name);
    return names;
}

std::string bashScript()
{
    // The script takes the first word before the cursor that doesn't start with a dash as the
    // command, so global flags may come first: in "pelvane --json run --i" the command is run, and
    // --input is offered.
    std::string s = "# bash completion for pelvane\n"
                    "_pelvane()\n"
                    "{\n"
                    "    local cur cmd flags i\n"
                    "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                    "    cmd=\"\"\n"
                    "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
                    "        if [[ \"${COMP_WORDS[i]}\" != -* ]]; then\n"
                    "            cmd=\"${COMP_WORDS[i]}\"\n"
                    "            break\n"
                    "        fi\n"
                    "    done\n"
                    "    if [ -z \"$cmd\" ]; then\n"
                    "        COMPREPLY=( $(compgen -W \"" + commandNames() + " --json --help\" -- \"$cur\") )\n"
                    "        return\n"
                    "    fi\n"
                    "    case \"$cmd\" in\n";
    // Writes one case arm per command, such as run) flags="--input --approve" ;;. An unknown
    // command matches no arm and is left with --json and --help.
    for (const auto& c : commandTable())
        s += "        " + std::string (c.name) + ") flags=\"" + c.flags + "\" ;;\n";
    // completion and help take fixed words, so they are tested before the general cases; for other
    // commands a leading dash selects flags and anything else file names.
    s += "    esac\n"
         "    if [ \"$cmd\" = completion ]; then\n"
         "        COMPREPLY=( $(compgen -W \"bash zsh fish powershell\" -- \"$cur\") )\n"
         "    elif [ \"$cmd\" = help ]; then\n"
         "        COMPREPLY=( $(compgen -W \"" + commandNames() + "\" -- \"$cur\") )\n"
         "    elif [[ \"$cur\" == -* ]]; then\n"
         "        COMPREPLY=( $(compgen -W \"$flags --json --help\" -- \"$cur\") )\n"
         "    else\n"
         "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
         "    fi\n"
         "}\n"
         "complete -o default -F _pelvane pelvane\n";
    return s;
}

std::string zshScript()
{
    // zsh counts words from 1 and the first is the program itself, so position 2 is the command.
    // Unlike the bash script, this one expects the command right there, not after a global flag.
    std::string s = "#compdef pelvane\n"
                    "# zsh completion for pelvane\n"
                    "_pelvane()\n"
                    "{\n"
                    "    if (( CURRENT == 2 )); then\n"
                    "        compadd -- " + commandNames() + " --json --help\n"
                    "        return\n"
                    "    fi\n"
                    "    case \"$words[2]\" in\n";
    for (const auto& c : commandTable())
        s += "        " + std::string (c.name) + ") compadd -- " + c.flags + " --json --help; _files ;;\n";
    s += "    esac\n"
         "}\n"
         "compdef _pelvane pelvane\n";
    return s;
}

std::string fishScript()
{
    std::string s = "# fish completion for pelvane\n"
                    "complete -c pelvane -l json -d 'Output raw JSON'\n";
    for (const auto& c : commandTable())
    {
        // The condition limits command names to the time before a subcommand is typed, and -f
        // keeps file names out of that list.
        s += "complete -c pelvane -f -n '__fish_use_subcommand' -a " + std::string (c.name) + "\n";
        std::string flags = c.flags;
        std::size_t at = 0;
        // Emits one line per flag, without its dashes because fish's -l wants the bare name. For
        // "--input --approve" the first pass finds the blank at 7 and takes "input" from 2; the
        // second starts at 8, ends at 17 and takes "approve". An empty string skips the loop.
        while (at < flags.size())
        {
            auto end = flags.find (' ', at);
            if (end == std::string::npos)
                end = flags.size();
            s += "complete -c pelvane -n '__fish_seen_subcommand_from " + std::string (c.name) + "' -l "
                 + flags.substr (at + 2, end - at - 2) + "\n";
            at = end + 1;
        }
    }
    return s;
}

std::string powershellScript()
{
    std::string s = "# powershell completion for pelvane\n"
                    "Register-ArgumentCompleter -Native -CommandName 'pelvane' -ScriptBlock {\n"
                    "    param($wordToComplete, $commandAst, $cursorPosition)\n"
                    "    $words = $commandAst.CommandElements | ForEach-Object { $_.ToString() }\n"
                    "    $flags = @{\n";
    // The keys are quoted because a name such as dry-run contains a hyphen.
    for (const auto& c : commandTable())
        s += "        '" + std::string (c.name) + "' = '" + c.flags + "'\n";
    // Two words with a non-empty current word mean the command is still being typed, so names are
    // offered; with an empty current word the command is complete and its flags follow. Trim()
    // drops the leading blank that a command without flags would leave, which the split would turn
    // into an empty candidate.
    s += "    }\n"
         "    if ($words.Count -le 1 -or ($words.Count -eq 2 -and $wordToComplete)) {\n"
         "        $candidates = '" + commandNames() + " --json --help' -split ' '\n"
         "    } else {\n"
         "        $candidates = (($flags[$words[1]] + ' --json --help').Trim()) -split ' '\n"
         "    }\n"
         "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
         "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
         "    }\n"
         "}\n";
    return s;
}
} // namespace

std::string completionScript (const std::string& shell)
{
    if (shell == "bash")
        return bashScript();
    if (shell == "zsh")
        return zshScript();
    if (shell == "fish")
        return fishScript();
    if (shell == "powershell")
        return powershellScript();
    return {};
}

} // namespace pelvane::cmd
