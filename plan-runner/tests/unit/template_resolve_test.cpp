#include "template/refscan.h"
#include "template/resolve.h"

#include <gtest/gtest.h>

using namespace pelvane::tmpl;

namespace
{
Context sampleContext()
{
    Context c;
    c.Inputs = { { "env", "prod" }, { "x", "X" }, { "x ", "spaced" }, { "${{inputs.x", "odd" }, { "empty", "" } };
    c.StepOutputs["build"] = { { "version", "1.2" }, { "tmpl", "v${{inputs.env}}" } };
    c.StepOutputs["half"] = { { "open", "${{inputs." } };
    return c;
}

std::string resolved (const std::string& s)
{
    auto r = Resolve (s, sampleContext());
    return r.ok() ? r.value() : "ERR " + r.error();
}
} // namespace

TEST (TemplateResolve, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        { "no refs here", "no refs here" },
        { "v=${{steps.build.outputs.version}}", "v=1.2" },
        { "${{inputs.env}}-${{inputs.env}}", "prod-prod" },
        { "${{steps.build.outputs.tmpl}}", "vprod" }, // inserted values are searched by the input pass
        { "${{ inputs.x }}", "${{ inputs.x }}" },
        { "${{inputs .x}}", "${{inputs .x}}" },
        { "${{inputs.x }}", "spaced" },                // blanks inside names match
        { "${{inputs.${{inputs.x}}", "odd" },          // one match, name "${{inputs.x"
        { "$${{inputs.x}}}", "$X}" },                  // restart at the next byte
        { "${{inputs.}}${{inputs.x}}", "${{inputs.}}X" },
        { "${ {inputs.x}}", "${ {inputs.x}}" },
        { "${{inputs.empty}}!", "!" },
        { "${{steps.a.b.outputs.c}}", "${{steps.a.b.outputs.c}}" }, // a dotted id cannot be referenced
        { "${{steps.missing.outputs.v}}", "ERR unresolved step reference \"missing\"" },
        { "${{steps.build.outputs.nope}}", "ERR unresolved output \"nope\" on step \"build\"" },
        { "${{steps.a.outputs.v}} ${{steps.build.outputs.w}}", "ERR unresolved output \"w\" on step \"build\"" },
        { "${{steps.a.outputs.v}} ${{steps.b.outputs.v}}", "ERR unresolved step reference \"b\"" },
        { "${{inputs.nope}} ${{steps.a.outputs.v}}", "ERR unresolved step reference \"a\"" }, // step error skips inputs
        { "${{inputs.a}} ${{inputs.b}}", "ERR unresolved input \"b\"" },
        { "${{steps.half.outputs.open}}x}}", "X" }, // a span built across a value
        { "${{steps.half.outputs.open}}zz}}", "ERR unresolved input \"zz\"" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (resolved (in), out) << in;
}

TEST (TemplateResolve, PartsMarkValues)
{
    auto r = resolveParts ("echo ${{inputs.env}}${{steps.build.outputs.version}} done", sampleContext());
    ASSERT_TRUE (r.ok());
    const auto& p = r.value();
    ASSERT_EQ (p.size(), 3u);
    EXPECT_EQ (p[0].text, "echo ");
    EXPECT_FALSE (p[0].isValue);
    EXPECT_EQ (p[1].text, "prod1.2"); // adjacent values form one run
    EXPECT_TRUE (p[1].isValue);
    EXPECT_EQ (p[2].text, " done");

    // A reference assembled from a value and author text is a value as a whole.
    Context c = sampleContext();
    c.StepOutputs["half"]["open"] = "${{inputs.";
    auto mixed = resolveParts ("a ${{steps.half.outputs.open}}x}} b", c);
    ASSERT_TRUE (mixed.ok());
    ASSERT_EQ (mixed.value().size(), 3u);
    EXPECT_EQ (mixed.value()[1].text, "X");
    EXPECT_TRUE (mixed.value()[1].isValue);
}

TEST (TemplateScan, LongTextsAreLinearAndExact)
{
    const std::string name (200000, 'n');
    auto refs = scanInputRefs ("${{inputs." + name + "}}");
    ASSERT_EQ (refs.size(), 1u);
    EXPECT_EQ (refs[0].Name, name);

    // Many unterminated candidates must not rescan the rest of the text each time.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "${{inputs.${{steps.a.outputs.";
    EXPECT_TRUE (scanInputRefs (many).empty());
    EXPECT_TRUE (scanStepRefs (many).empty());

    auto steps = scanStepRefs ("x${{steps.a.outputs.b}}}y${{steps.c.outputs.d\ne}}");
    ASSERT_EQ (steps.size(), 2u);
    EXPECT_EQ (steps[0].StepID, "a");
    EXPECT_EQ (steps[0].OutputName, "b");
    EXPECT_EQ (steps[1].OutputName, "d\ne");
}
