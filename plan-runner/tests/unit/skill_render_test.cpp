// The SKILL.md text, and the skill command on real directories.
#include "skill/template.h"
#include "support/fs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace pelvane;

namespace
{
// The whole text expected for the name pelvane without plans. The tests below derive their
// expectations from it by replacing names or appending a section, so a change to the rendered
// wording has to be made here too. The text starts right after the opening parenthesis, with no
// blank line before the front matter.
const std::string base = R"(---
name: pelvane
description: Discover, validate, dry-run, and execute Pelvane YAML workflow plans
allowed-tools:
  - Bash
---

# Pelvane CLI

You can manage and execute Pelvane workflow plans with the `pelvane` CLI.
Always use `--json` for machine-readable output.

## Commands

### Validate
```bash
pelvane validate <plan.yaml> --json
```
Check plan structure. Always validate first.

### Explain
```bash
pelvane explain <plan.yaml> --input key=value --json
```
Shows resolved steps without executing.

### Dry-run
```bash
pelvane dry-run <plan.yaml> --input key=value --json
```
Simulates execution. Use before run.

### Run
```bash
pelvane run <plan.yaml> --input key=value --json
```
Executes the plan. Add `--approve` only when the user explicitly confirms destructive operations.

## Best Practices
1. Always validate → dry-run → run
2. Use `--json` for structured output
3. Never use `--approve` without user confirmation
4. Provide all required inputs with `--input key=value`
)";

// The search goes on behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, since an empty one would match without end.
std::string replaceAll (std::string s, const std::string& from, const std::string& to)
{
    for (auto pos = s.find (from); pos != std::string::npos; pos = s.find (from, pos + to.size()))
        s.replace (pos, from.size(), to);
    return s;
}
} // namespace

TEST (SkillRender, WithoutPlansEndsAfterTheLastRule)
{
    // An empty plan list leaves out the whole "Available Plans" section, its heading included.
    EXPECT_EQ (skill::render ({ "pelvane", {} }), base);
}

TEST (SkillRender, BinaryChangesTheIntroAndTheFourCommandsOnly)
{
    const std::string text = skill::render ({ "/opt/bin/pv", {} });
    std::string expected = replaceAll (base, "`pelvane` CLI", "`/opt/bin/pv` CLI");
    // The leading newline limits the match to lines that start with the command, which are the
    // four in the code blocks.
    expected = replaceAll (expected, "\npelvane ", "\n/opt/bin/pv ");
    EXPECT_EQ (text, expected);
    // The front matter keeps its own name.
    EXPECT_NE (text.find ("name: pelvane\n"), std::string::npos);
}

// Plans keep the order they are passed in, z.yaml before a.yaml, while inputs come out sorted by
// name although env is set first.
TEST (SkillRender, AvailablePlansWithEveryInputVariant)
{
    plan::Plan deploy;
    deploy.Name = "deploy";
    deploy.Description = "Ships it";
    // The fields are required, description and default: { true, "target", "dev" } prints as
    // required, then the default `dev`, then the text target. Empty strings leave their part out.
    deploy.Inputs["env"] = { true, "target", "dev" };
    deploy.Inputs["a_plain"] = { false, "", "" };
    deploy.Inputs["only_req"] = { true, "", "" };
    deploy.Inputs["with_def"] = { false, "", "x" };
    deploy.Inputs["with_desc"] = { false, "words <raw> & `kept`", "" };
    plan::Plan bare;
    // Without a description and inputs, just the heading and the file line remain.
    bare.Name = "bare";

    const std::string text = skill::render ({ "pelvane", { { "z.yaml", deploy }, { "a.yaml", bare } } });
    EXPECT_EQ (text, base + "\n## Available Plans\n"
                            "\n### deploy\n"
                            "Ships it\n"
                            "- **File:** `z.yaml`\n"
                            "- **Inputs:**\n"
                            "  - `a_plain`\n"
                            "  - `env` *(required)* (default: `dev`) — target\n"
                            "  - `only_req` *(required)*\n"
                            "  - `with_def` (default: `x`)\n"
                            "  - `with_desc` — words <raw> & `kept`\n"
                            "\n### bare\n"
                            "- **File:** `a.yaml`\n"
                            "\n");
}

namespace
{
int runIn (const std::string& dir, const std::string& args, std::string* out = nullptr)
{
    // PELVANE_BINARY has to be a string literal for this joining to compile, and its path must
    // still be valid after the cd. The directory must not contain a single quote.
    const std::string cmd = "cd '" + dir + "' && " PELVANE_BINARY " " + args + " >.out 2>.err";
    const int status = std::system (cmd.c_str());
    if (out)
        *out = support::readFile (dir + "/.out").value();
    // std::system returns a wait status, not an exit code; an end without a normal exit gives -1.
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}
} // namespace

TEST (SkillCommand, WritesReplacesAndRefusesABadPlansDir)
{
    test::TempDir temp;
    const std::string& dir = temp.path();
    ASSERT_EQ (::mkdir ((dir + "/plans").c_str(), 0755), 0);
    // Of the three files, good.yaml alone is listed. bad.yaml does not parse and is left out
    // without failing the command, and other.yml holds a valid plan but has a different ending.
    ASSERT_TRUE (support::writeFile (dir + "/plans/good.yaml", "name: good\nsteps:\n  - id: s\n    run: echo\n").ok());
    ASSERT_TRUE (support::writeFile (dir + "/plans/bad.yaml", "name: [\n").ok());
    ASSERT_TRUE (support::writeFile (dir + "/plans/other.yml", "name: other\nsteps:\n  - id: s\n    run: echo\n").ok());

    std::string out;
    EXPECT_EQ (runIn (dir, "skill --plans plans --output out/", &out), 0);
    // The slash at the end of "out/" is not doubled in the printed path.
    EXPECT_EQ (out, "Skill generated: out/SKILL.md\n");
    const std::string first = support::readFile (dir + "/out/SKILL.md").value();
    EXPECT_EQ (first, base + "\n## Available Plans\n\n### good\n- **File:** `good.yaml`\n\n");

    // A second run without plans replaces the whole file.
    EXPECT_EQ (runIn (dir, "skill --output out"), 0);
    // The new text is shorter than the old one, so leftovers of the first run would show up here.
    EXPECT_EQ (support::readFile (dir + "/out/SKILL.md").value(), base);

    // The default output directory.
    EXPECT_EQ (runIn (dir, "skill", &out), 0);
    EXPECT_EQ (out, "Skill generated: .claude/skills/pelvane/SKILL.md\n");

    // A plans directory that cannot be read creates nothing.
    EXPECT_EQ (runIn (dir, "skill --plans nope --output fresh"), 1);
    const std::string err = support::readFile (dir + "/.err").value();
    EXPECT_EQ (err.rfind ("Error: reading plans directory: ", 0), 0u) << err;
    struct stat st;
    // The missing directory shows that the plans are read before the output directory is created.
    EXPECT_NE (::stat ((dir + "/fresh").c_str(), &st), 0);
}
