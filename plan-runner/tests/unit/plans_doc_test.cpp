// docs/plans.md against the built pelvane: every yaml example is a plan that
// validates and dry-runs, and the transcript of the worked example prints
// what the program prints.
#include "plan/plan.h"
#include "support/fs.h"
#include "support/json_read.h"
#include "pelvane_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>


#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef PELVANE_BINARY
#error "PELVANE_BINARY must name the built pelvane"
#endif
#ifndef PELVANE_DOCS_DIR
#error "PELVANE_DOCS_DIR must name the documents folder"
#endif

using namespace pelvane;

namespace
{
// Extracts the fenced blocks of a Markdown document and holds them against the program's
// behaviour. Blocks marked yaml are written to the test's folder, validated and dry-run, with the
// plan loader telling which inputs need a value. An unmarked block holding a dry-run command is
// split into commands and expected outputs, which are replayed against the first yaml block. The
// order of blocks in the document therefore matters: another yaml example placed first would
// become the plan the transcript runs on.
const std::string docPath = std::string (PELVANE_DOCS_DIR) + "/plans.md";

using test::Outcome;

struct Block
{
    std::string info;   // the text after the opening fence
    std::string text;
};

// Works as a two-state scan: a line starting with three backticks closes the open block, or opens
// one if none is open. Indented fences count as ordinary text, and a block still open at the end
// of the file is dropped. A file that cannot be opened gives an empty list, which the callers turn
// into a failure.
std::vector<Block> fencedBlocks (const std::string& path)
{
    std::ifstream in (path);
    std::vector<Block> blocks;
    std::optional<Block> open;
    for (std::string line; std::getline (in, line);)
    {
        if (line.rfind ("```", 0) == 0)
        {
            if (open)
            {
                blocks.push_back (std::move (*open));
                // A moved-from optional still holds a value, so without the reset the next fence
                // would close a block again instead of opening one.
                open.reset();
            }
            else
                open = Block { line.substr (3), {} };
        }
        else if (open)
            open->text += line + "\n";
    }
    return blocks;
}

// Splits on white space alone and knows no shell quoting, so transcript commands cannot use quoted
// arguments that contain spaces.
std::vector<std::string> words (const std::string& line)
{
    std::istringstream in (line);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back (word);
    return result;
}

class PlansDoc : public test::TempDirTest
{
protected:
    // Runs pelvane in the temp dir; output goes to files, so nothing can block.
    Outcome pelvane (const std::vector<std::string>& args) { return test::runPelvane (dir, args); }

    std::vector<std::string> yamlPlans()
    {
        std::vector<std::string> plans;
        for (const auto& block : fencedBlocks (docPath))
            if (block.info == "yaml")
                plans.push_back (block.text);
        return plans;
    }
};

TEST_F (PlansDoc, EveryExamplePlanValidatesAndDryRuns)
{
    const auto plans = yamlPlans();
    ASSERT_FALSE (plans.empty()) << "no yaml example in " << docPath;

    for (std::size_t i = 0; i < plans.size(); ++i)
    {
        SCOPED_TRACE ("yaml example " + std::to_string (i + 1) + " of " + docPath);
        const std::string file = "example" + std::to_string (i + 1) + ".yaml";
        ASSERT_TRUE (support::writeFile (dir + "/" + file, plans[i]).ok());

        const auto valid = pelvane ({ "validate", file });
        EXPECT_EQ (valid.status, 0) << valid.err;
        EXPECT_EQ (valid.out, "Plan is valid.\n");

        // A value for every required input without a default.
        auto loaded = plan::Load (plans[i]);
        ASSERT_TRUE (loaded.ok()) << loaded.error();
        std::vector<std::string> args { "dry-run", file, "--json" };
        // An input named tag, required and without a default, adds the two arguments --input and
        // tag=example.
        for (const auto& [name, input] : loaded.value().Inputs)
            if (input.Required && input.Default.empty())
                args.insert (args.end(), { "--input", name + "=example" });

        const auto dry = pelvane (args);
        ASSERT_EQ (dry.status, 0) << dry.err;
        auto result = support::parseJson (dry.out);
        ASSERT_TRUE (result.ok()) << dry.out;
        const auto& steps = result.value()["steps"];
        // Equal counts show that the dry run reports on as many steps as the plan has, so none is
        // silently left out.
        ASSERT_EQ (steps.size(), loaded.value().Steps.size()) << dry.out;
        // A step without a status yields the empty string, which is not in the set and so fails as
        // well.
        for (const auto& step : steps)
            EXPECT_TRUE (std::set<std::string> ({ "dry-run", "blocked", "skipped" }).count (step.value ("status", "")))
                << step.dump();
    }
}

// The worked example's transcript: each "$ pelvane validate|dry-run ..."
// line, run on the first yaml example, prints the lines under it. Real runs
// are left out: their run ids are new each time.
TEST_F (PlansDoc, WorkedExampleTranscriptIsWhatPelvanePrints)
{
    const auto plans = yamlPlans();
    ASSERT_FALSE (plans.empty());
    // The transcript's commands run in this folder, so they have to call the plan tag.yaml.
    ASSERT_TRUE (support::writeFile (dir + "/tag.yaml", plans.front()).ok());

    std::string transcript;
    for (const auto& block : fencedBlocks (docPath))
        if (block.info.empty() && block.text.find ("$ pelvane dry-run") != std::string::npos)
        {
            transcript = block.text;
            break;
        }
    ASSERT_FALSE (transcript.empty()) << "no transcript in " << docPath;

    std::istringstream in (transcript);
    std::vector<std::pair<std::vector<std::string>, std::string>> commands;
    // Lines before the first command are dropped, and everything up to the next "$ " belongs to
    // the command above it. A blank line between two commands thus counts as expected output.
    for (std::string line; std::getline (in, line);)
    {
        if (line.rfind ("$ ", 0) == 0)
            commands.push_back ({ words (line.substr (2)), {} });
        else if (! commands.empty())
            commands.back().second += line + "\n";
    }

    std::set<std::string> checked;
    for (const auto& [command, expected] : commands)
    {
        // Both command[0] and command[1] are read next, so a one-word command has to stop the test
        // here.
        ASSERT_GE (command.size(), 2u);
        if (command[0] != "pelvane" || (command[1] != "validate" && command[1] != "dry-run"))
            continue;
        SCOPED_TRACE ("$ pelvane " + command[1]);
        // The leading word pelvane is dropped because runPelvane puts the binary's path in its
        // place.
        const auto got = pelvane (std::vector<std::string> (command.begin() + 1, command.end()));
        EXPECT_EQ (got.status, 0) << got.err;
        EXPECT_EQ (got.out, expected);
        checked.insert (command[1]);
    }
    // Without this check, a transcript whose commands were all skipped would pass with nothing
    // compared.
    EXPECT_EQ (checked, (std::set<std::string> { "validate", "dry-run" }));
}
} // namespace
