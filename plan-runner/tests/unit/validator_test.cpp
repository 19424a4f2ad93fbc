/*
 * Feeds small YAML plans through Load and Validate and compares the outcome as one string. Most
 * plans are a shared header, declaring one required and one optional input, with a step list
 * appended. A helper folds a load failure, a valid plan, or an error with its hint into text, so a
 * row needs just one comparison. Validate reports a single error, so plans with several faults pin
 * the order of the checks.
 */
#include "plan/plan.h"

#include <gtest/gtest.h>

using namespace pelvane;

namespace
{
// The error text and hint of validating a plan, or "valid".
std::string check (const std::string& yaml, const std::optional<plan::TextMap>& inputs = std::nullopt)
{
    // A plan that does not load gets its own prefix, so a YAML slip in a row cannot pass for a
    // validation result.
    auto p = plan::Load (yaml);
    if (! p.ok())
        return "load: " + p.error();
    auto e = plan::Validate (p.value(), inputs);
    if (! e)
        return "valid";
    // Even an error about one step names it only in the message; the StepID field stays empty.
    EXPECT_TRUE (e->StepID.empty());
    // The separator appears only with a hint, so an expected text without " | " also asserts that
    // there is no hint.
    return e->Error() + (e->Hint.empty() ? "" : " | " + e->Hint);
}

// Ends right after "steps:", so whatever is appended must be list items indented by two spaces.
const std::string head = "name: p\ninputs:\n  env: {required: true}\n  opt: {}\nsteps:\n";
} // namespace

TEST (Validator, OneRowPerMessage)
{
    // A name does not stand in for an id, as the first row shows. An empty http block still counts
    // as a chosen kind, so it fails for its url and not for having "none of". A reference to a
    // step further down is reported as unknown, while a step that refers to itself gets the
    // forward reference message. An empty outputs map counts as no outputs.
    const std::pair<std::string, std::string> cases[] = {
        { "  - name: label\n    run: x\n", "[VALIDATION_ERROR] step at index 0 has no id" },
        { "  - {id: a, run: x}\n  - {run: y}\n", "[VALIDATION_ERROR] step at index 1 has no id" },
        { "  - {id: a, run: x}\n  - {id: a, run: y}\n", "[VALIDATION_ERROR] duplicate step id \"a\"" },
        { "  - {id: a}\n", "[VALIDATION_ERROR] step \"a\" has none of run/action/http | A step must have exactly one of: run, action, or http" },
        { "  - {id: a, run: x, http: {method: GET}}\n", "[VALIDATION_ERROR] step \"a\" has multiple of run/action/http | A step must have exactly one of: run, action, or http" },
        { "  - {id: a, http: {method: POST}}\n", "[VALIDATION_ERROR] step \"a\": http requires a url" },
        { "  - {id: a, http: {}}\n", "[VALIDATION_ERROR] step \"a\": http requires a url" },
        { "  - {id: a, action: file.delete}\n", "[TOOL_NOT_FOUND] step \"a\": unknown action \"file.delete\" | Known actions: file.write, file.append, json.get, json.set, env.get" },
        { "  - {id: a, action: http, with: {url: x}}\n", "valid" },
        { "  - {id: a, run: \"${{steps.b.outputs.v}}\"}\n  - {id: b, run: x, outputs: {v: stdout}}\n", "[VALIDATION_ERROR] step \"a\" references unknown step \"b\"" },
        { "  - {id: a, run: \"${{steps.a.outputs.v}}\", outputs: {v: stdout}}\n", "[VALIDATION_ERROR] step \"a\" has forward reference to step \"a\"" },
        { "  - {id: a, run: x, outputs: {}}\n  - {id: b, run: \"${{steps.a.outputs.v}}\"}\n", "[VALIDATION_ERROR] step \"b\" references step \"a\" which has no outputs" },
        { "  - {id: a, run: x, outputs: {v: stdout}}\n  - {id: b, run: \"${{steps.a.outputs.w}}\"}\n", "[VALIDATION_ERROR] step \"b\" references non-existent output \"w\" on step \"a\"" },
        { "  - {id: a, run: \"${{inputs.nope}}\"}\n", "[VALIDATION_ERROR] step \"a\" references unknown input \"nope\"" },
        { "  - {id: a, run: \"${{inputs.opt}} ${{inputs.env}}\"}\n", "valid" },
    };
    for (const auto& [steps, expected] : cases)
        EXPECT_EQ (check (head + steps), expected) << steps;
}

TEST (Validator, StepIdsMustBeFileNames)
{
    // The ids are pasted into the YAML as written, so the inner quotes belong to YAML. In the last
    // row YAML decodes \0 to a real NUL, which the message then shows as \x00.
    const std::pair<std::string, std::string> cases[] = {
        { "\".\"", "\".\"" },
        { "\"..\"", "\"..\"" },
        { "../x", "\"../x\"" },
        { "a/b", "\"a/b\"" },
        { "\"a\\0b\"", "\"a\\x00b\"" },
    };
    for (const auto& [id, shown] : cases)
        EXPECT_EQ (check (head + "  - id: " + id + "\n    run: x\n"),
                   "[VALIDATION_ERROR] step " + shown + ": id cannot be used as a file name | Step ids must not be \".\" or \"..\", nor contain \"/\" or NUL")
            << id;
    // The file-name check comes before the duplicate check, after the empty one.
    EXPECT_EQ (check (head + "  - {id: \"..\", run: x}\n  - {id: \"..\", run: x}\n").substr (0, 30), "[VALIDATION_ERROR] step \"..\": ");
    // Three dots make an ordinary file name; the dot rule compares the whole id, not its
    // beginning.
    EXPECT_EQ (check (head + "  - {id: ...,  run: x}\n"), "valid");
}

TEST (Validator, SearchedTextsAndOrder)
{
    // Only run, with values, url, body and header values are searched.
    EXPECT_EQ (check (head + "  - {id: a, http: {url: x, method: \"${{inputs.m}}\", headers: {\"${{inputs.h}}\": v}}, outputs: {o: \"${{inputs.s}}\"}, name: \"${{inputs.n}}\"}\n"),
               "valid");
    // Both references are unknown, so the one reported shows that the url is searched before the
    // body.
    EXPECT_EQ (check (head + "  - {id: a, http: {url: \"${{inputs.u}}\", body: \"${{inputs.b}}\"}}\n"),
               "[VALIDATION_ERROR] step \"a\" references unknown input \"u\"");
    // Likewise, the body is searched before the header values.
    EXPECT_EQ (check (head + "  - {id: a, http: {url: x, body: \"${{inputs.b}}\", headers: {H: \"${{inputs.h}}\"}}}\n"),
               "[VALIDATION_ERROR] step \"a\" references unknown input \"b\"");
    // with values in name order: "a" before "z".
    EXPECT_EQ (check (head + "  - {id: s, action: env.get, with: {z: \"${{inputs.zz}}\", a: \"${{inputs.aa}}\"}}\n"),
               "[VALIDATION_ERROR] step \"s\" references unknown input \"aa\"");
    // Step references are all checked before input references.
    EXPECT_EQ (check (head + "  - {id: s, run: \"${{inputs.no}} ${{steps.x.outputs.y}}\"}\n"),
               "[VALIDATION_ERROR] step \"s\" references unknown step \"x\"");
}

TEST (Validator, RequiredInputsOnlyWithAMap)
{
    const std::string yaml = head + "  - {id: a, run: x}\n";
    // Without a map the required input is not looked at, so a plan can be checked before its
    // inputs are known.
    EXPECT_EQ (check (yaml), "valid");
    // An empty map, unlike no map, means that inputs were given and "env" is not among them.
    EXPECT_EQ (check (yaml, plan::TextMap {}), "[VALIDATION_ERROR] missing required input \"env\" | Provide --input env=<value>");
    // Being present is enough: an empty value satisfies a required input.
    EXPECT_EQ (check (yaml, plan::TextMap { { "env", "" } }), "valid");
    // A default also satisfies it. The plan is spelled out in full because the shared header gives
    // "env" no default.
    EXPECT_EQ (check ("name: p\ninputs:\n  env: {required: true, default: dev}\nsteps:\n  - {id: a, run: x}\n", plan::TextMap {}), "valid");
    // Inputs come before steps.
    EXPECT_EQ (check (head + "  - {run: x}\n", plan::TextMap {}).substr (0, 40), "[VALIDATION_ERROR] missing required inpu");
}
