/*
 * Checks how YAML text becomes a plan and which exact error text comes back when it does not. Most
 * tests go through two helpers, one that turns a load into its error text and one that expects
 * success and hands back the plan. The cases cover the order of the error checks, the decoding of
 * scalars, nulls and booleans, the line numbers in messages, ignored content and a limit on
 * document complexity. Loading from a path is tested last, for its error texts. The messages are
 * compared word for word, so rewording one in the loader means changing it here too.
 */
#include "plan/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace pelvane;
using plan::Load;

namespace
{
// Success gives a marker text instead of an empty one, so a document that loads unexpectedly shows
// up clearly in the failed comparison.
std::string loadError (const std::string& yaml)
{
    auto r = Load (yaml);
    return r.ok() ? "<ok>" : r.error();
}

// A failed expectation does not stop the test, so an empty plan is returned instead of reading a
// value that is not there.
plan::Plan loadOk (const std::string& yaml)
{
    auto r = Load (yaml);
    EXPECT_TRUE (r.ok()) << r.error();
    return r.ok() ? r.value() : plan::Plan {};
}
} // namespace

TEST (PlanLoader, ErrorsInOrder)
{
    EXPECT_EQ (loadError (""), "plan has no steps");
    EXPECT_EQ (loadError ("name: x\n"), "plan has no steps");
    EXPECT_EQ (loadError ("name: x\nsteps: []\n"), "plan has no steps");
    EXPECT_EQ (loadError ("name: x\nsteps: ~\n"), "plan has no steps");
    EXPECT_EQ (loadError ("steps:\n  - id: a\n    run: echo\n"), "plan has no name");
    // With both the name and the steps absent, the steps are reported; the missing name comes up
    // only once there are steps, as in the case above.
    EXPECT_EQ (loadError ("description: only\n"), "plan has no steps");
    // Only the start is compared, because the position and the wording after it come from
    // yaml-cpp.
    EXPECT_EQ (loadError ("steps: [a\n").rfind ("parsing YAML: yaml-cpp: error at line", 0), 0u) << loadError ("steps: [a\n");
}

TEST (PlanLoader, DecodesRecordsWithTheirKeys)
{
    // The defaults are written in forms that a typed reader would change, such as 1.50 and 0x1F,
    // and must come back as the same text. The null entries test where a null leaves an empty
    // value and where it leaves the whole record out.
    auto p = loadOk (R"(name: deploy
description: ships it
timeout: 30
inputs:
  port: {default: 8080, required: yes, description: the port}
  ratio: {default: 1.50}
  hex: {default: 0x1F}
  flag: {default: true}
  nothing: {default: ~}
  bare: ~
steps:
  - id: build
    name: Build it
    run: make
    outputs: {version: stdout}
    destructive: "on"
    timeout: 5
  - id: call
    http: {url: "http://x", method: POST, headers: {X-A: "1"}, body: "{}"}
  - id: act
    action: json.get
    with: {file: a.json, path: ~}
  - id: none
    http: ~
  - ~
)");
    EXPECT_EQ (p.Name, "deploy");
    EXPECT_EQ (p.Description, "ships it");
    EXPECT_EQ (p.Inputs.at ("port").Default, "8080");
    EXPECT_TRUE (p.Inputs.at ("port").Required);
    EXPECT_EQ (p.Inputs.at ("port").Description, "the port");
    EXPECT_EQ (p.Inputs.at ("ratio").Default, "1.50");
    EXPECT_EQ (p.Inputs.at ("hex").Default, "0x1F");
    EXPECT_EQ (p.Inputs.at ("flag").Default, "true");
    EXPECT_EQ (p.Inputs.at ("nothing").Default, "");
    EXPECT_FALSE (p.Inputs.at ("bare").Required);

    // Asserted rather than expected, since the indexing below needs all five entries. The bare
    // null at the end of the list counts as a step.
    ASSERT_EQ (p.Steps.size(), 5u);
    EXPECT_EQ (p.Steps[0].ID, "build");
    // The step's name key ends up in its Description field.
    EXPECT_EQ (p.Steps[0].Description, "Build it");
    EXPECT_EQ (p.Steps[0].Run, "make");
    EXPECT_EQ (p.Steps[0].Outputs.at ("version"), "stdout");
    EXPECT_TRUE (p.Steps[0].Destructive);
    ASSERT_TRUE (p.Steps[1].HTTP.has_value());
    EXPECT_EQ (p.Steps[1].HTTP->URL, "http://x");
    EXPECT_EQ (p.Steps[1].HTTP->Method, "POST");
    EXPECT_EQ (p.Steps[1].HTTP->Headers.at ("X-A"), "1");
    EXPECT_EQ (p.Steps[1].HTTP->Body, "{}");
    EXPECT_EQ (p.Steps[2].Params.at ("file"), "a.json");
    EXPECT_EQ (p.Steps[2].Params.at ("path"), "");
    // A null http leaves the record unset, while the empty mapping in the document below sets it
    // with nothing inside.
    EXPECT_FALSE (p.Steps[3].HTTP.has_value());
    EXPECT_EQ (p.Steps[4].ID, "");

    auto empty = loadOk ("name: x\nsteps:\n  - id: a\n    http: {}\n");
    EXPECT_TRUE (empty.Steps[0].HTTP.has_value());
}

TEST (PlanLoader, BooleanForms)
{
    // Quoting matters: the quoted words yes and Off are still read as booleans, but a quoted true
    // is an error, as is the number 1. Null and an empty value both mean false.
    const std::pair<std::string, std::string> cases[] = {
        { "true", "true" },   { "True", "true" },  { "FALSE", "false" }, { "yes", "true" },
        { "\"yes\"", "true" }, { "'Off'", "false" }, { "n", "false" },     { "~", "false" },
        { "", "false" },      { "\"true\"", "error" }, { "1", "error" },   { "[true]", "error" },
    };
    for (const auto& [written, expected] : cases)
    {
        auto r = Load ("name: x\nsteps:\n  - id: a\n    run: b\n    destructive: " + written + "\n");
        // Folds the three outcomes into one word, so a rejected value can be listed in the same
        // table as the accepted ones.
        std::string got = r.ok() ? (r.value().Steps[0].Destructive ? "true" : "false") : "error";
        EXPECT_EQ (got, expected) << written;
        if (! r.ok())
        {
            EXPECT_EQ (r.error().rfind ("parsing YAML: ", 0), 0u);
        }
    }
}

TEST (PlanLoader, DecodeErrors)
{
    const std::pair<std::string, std::string> cases[] = {
        { "name: x\nsteps:\n  - id: a\n    run: [echo]\n", "parsing YAML: line 4: cannot decode a sequence into the text field \"run\"" },
        { "name: x\nname: y\nsteps: [{id: a, run: b}]\n", "parsing YAML: line 2: mapping key \"name\" already defined at line 1" },
        { "- a\n- b\n", "parsing YAML: line 1: cannot decode a sequence into a plan" },
        { "just text\n", "parsing YAML: line 1: cannot decode a scalar into a plan" },
        { "name: x\nsteps: {id: a}\n", "parsing YAML: line 2: cannot decode a mapping into \"steps\"" },
        { "name: x\nsteps:\n  - id: a\n    with: {k: {n: 1}}\n", "parsing YAML: line 4: cannot decode a mapping into the text field \"with.k\"" },
    };
    for (const auto& [yaml, message] : cases)
        EXPECT_EQ (loadError (yaml), message) << yaml;
}

TEST (PlanLoader, UnknownKeysAndExtraDocumentsIgnored)
{
    // Unknown keys are not walked, so their duplicates and shapes do not matter.
    auto p = loadOk ("name: x\nextra: {a: 1, a: 2}\nsteps:\n  - id: a\n    run: b\n    timeout: [1]\n---\nname: other\n");
    // The second document's name must not replace the first one's.
    EXPECT_EQ (p.Name, "x");
    // "<<" is not a merge key here: an unknown key at record level, a plain key in a map.
    auto m = loadOk ("name: x\nsteps:\n  - id: a\n    <<: {run: hidden}\n    action: env.get\n    with: {<<: v}\n");
    // An empty Run shows that the mapping under the merge key was not merged into the step.
    EXPECT_EQ (m.Steps[0].Run, "");
    EXPECT_EQ (m.Steps[0].Params.at ("<<"), "v");
}

TEST (PlanLoader, AliasBombHitsTheBudget)
{
    // Each level doubles the work of walking the steps list.
    std::string yaml = "name: bomb\nx0: &a0 {k: v}\n";
    // One mapping of 2000 keys is written once and used by 1000 steps through its alias. The text
    // stays small, but decoding every step would visit two million pairs.
    yaml += "w: &w {";
    for (int i = 0; i < 2000; ++i)
        yaml += (i ? "," : "") + std::string ("k") + std::to_string (i) + ": v";
    yaml += "}\nsteps:\n";
    for (int i = 0; i < 1000; ++i)
        yaml += "  - {id: s, run: r, with: *w}\n";
    // The load has to give up with an error instead of doing all that work.
    EXPECT_EQ (loadError (yaml), "parsing YAML: document too complex");
}

TEST (PlanLoader, LoadFileErrors)
{
    auto missing = plan::LoadFile ("/nonexistent/plan.yaml");
    ASSERT_FALSE (missing.ok());
    EXPECT_EQ (missing.error(), "reading plan file: open /nonexistent/plan.yaml: no such file or directory");
    // A directory exists but cannot be read as a plan, so this reaches a different failure than
    // the missing file; only the common prefix is checked.
    auto dir = plan::LoadFile ("/tmp");
    ASSERT_FALSE (dir.ok());
    EXPECT_EQ (dir.error().rfind ("reading plan file: ", 0), 0u);
}
