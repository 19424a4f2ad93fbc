// Request decoding, response bytes, the tool list and tool calls of the MCP
// dispatcher, without a transport.
#include "mcp/server.h"
#include "mcp/tools.h"
#include "support/fs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace pelvane;

namespace
{
// What the stdio transport would write for one line (without the newline).
std::string answer (const std::string& line, const std::string& workDir = "/w", const std::string& plansDir = "")
{
    // An empty result from decodeLine stands for every parse failure, so the fixed parse error
    // text is the answer and respond is never reached. A decoded request goes through respond and
    // encodeResponse even when its method is unknown, as the line "null" shows.
    auto req = mcp::decodeLine (line);
    if (! req)
        return std::string (mcp::parseErrorResponse);
    return mcp::encodeResponse (mcp::respond (*req, workDir, plansDir));
}

// Adds plan file writing to the temporary directory fixture. The tests mostly pass dir as both
// work directory and plans directory, so a relative file argument and a listed plan tool lead to
// the same files.
class McpTempDir : public test::TempDirTest
{
protected:
    // ASSERT_TRUE returns from this void helper only. A failed write marks the test as failed, but
    // the test body carries on after the call.
    void write (const std::string& name, const std::string& text) { ASSERT_TRUE (support::writeFile (dir + "/" + name, text).ok()); }
};

// The id is null because a line that does not decode has no id to echo.
const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
// Here the null comes from a decoded request that carries no id. Such a request is still answered,
// notifications included.
const std::string notFoundNull = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})";
} // namespace

TEST (McpDecode, LineToResponseBytes)
{
    const struct
    {
        // With tools/call, absent params give "Invalid params", but params of null pass as an
        // empty object would and fail later, on the empty tool name.
        std::string line, expected;
    } rows[] = {
        // top-level kinds
        { "", parseError },
        { "   ", parseError },
        { "[]", parseError },
        { "7", parseError },
        { "\"ping\"", parseError },
        { "true", parseError },
        { "null", notFoundNull },
        { "{} {}", parseError },
        { "{\"method\":\"ping\"", parseError },
        { "  {\"method\":\"ping\",\"id\":1}  ", R"({"jsonrpc":"2.0","id":1,"result":{}})" },
        // member types
        { R"({"jsonrpc":1,"method":"ping"})", parseError },
        { R"({"method":5,"id":1})", parseError },
        { R"({"method":null,"id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})" },
        { R"({"jsonrpc":null,"method":"ping","id":1})", R"({"jsonrpc":"2.0","id":1,"result":{}})" },
        { R"({"jsonrpc":"1.0","method":"ping","id":1})", R"({"jsonrpc":"2.0","id":1,"result":{}})" },
        { R"({"method":"x","method":"ping","id":1})", R"({"jsonrpc":"2.0","id":1,"result":{}})" },
        { R"({"Method":"ping","id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})" },
        // ids
        { R"({"method":"ping","id":0})", R"({"jsonrpc":"2.0","id":0,"result":{}})" },
        { R"({"method":"ping","id":7})", R"({"jsonrpc":"2.0","id":7,"result":{}})" },
        { R"({"method":"ping","id":7.0})", R"({"jsonrpc":"2.0","id":7,"result":{}})" },
        { R"({"method":"ping","id":1.5})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})" },
        { R"({"method":"ping","id":18446744073709551615})", R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})" },
        { R"({"method":"ping","id":-9223372036854775808})", R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})" },
        { R"({"method":"ping","id":"x"})", R"({"jsonrpc":"2.0","id":"x","result":{}})" },
        { R"({"method":"ping","id":"<a&b>"})", R"({"jsonrpc":"2.0","id":"\u003ca\u0026b\u003e","result":{}})" },
        { R"({"method":"ping","id":{"b":1,"a":[true,null]}})", R"({"jsonrpc":"2.0","id":{"a":[true,null],"b":1},"result":{}})" },
        { R"({"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})" },
        // the methods dispatch answers
        { R"({"method":"initialize","id":0,"params":{"protocolVersion":"2025-11-25"}})",
          R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"pelvane","version":"0.2.0"}}})" },
        { R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","id":null,"result":{}})" },
        { R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", notFoundNull },
        { R"({"method":"resources/list","id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})" },
        // tools/call params
        { R"({"method":"tools/call","id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})" },
        { R"({"method":"tools/call","id":1,"params":[]})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})" },
        { R"({"method":"tools/call","id":1,"params":{"name":3}})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})" },
        { R"({"method":"tools/call","id":1,"params":null})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: "}})" },
        { R"({"method":"tools/call","id":1,"params":{"name":"n\"o<"}})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: n\"o\u003c"}})" },
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed line tells which
    // row failed.
    for (const auto& r : rows)
        EXPECT_EQ (answer (r.line), r.expected) << "line: " << r.line;
}

TEST (McpDecode, PostBodyTakesTheFirstValueOnly)
{
    // The trailing text is ignored here, whereas decodeLine refuses a second value on its line:
    // "{} {}" is a parse error in the table above.
    auto req = mcp::decodeBody (R"({"method":"ping","id":2} trailing junk)");
    ASSERT_TRUE (req);
    EXPECT_EQ (req->method, "ping");
    EXPECT_EQ (req->id, 2);
    EXPECT_FALSE (mcp::decodeBody (""));
    EXPECT_FALSE (mcp::decodeBody ("[1]"));
    // Invalid UTF-8 is replaced, not refused.
    EXPECT_TRUE (mcp::decodeLine ("{\"method\":\"p\xff\",\"id\":1}"));
    // Nesting beyond the depth limit is a parse error, not a crash.
    EXPECT_FALSE (mcp::decodeLine (std::string (20000, '[') + std::string (20000, ']')));
}

TEST (McpTools, BuiltinToolLinesByteForByte)
{
    // Each entry must stand at the index its tool has in builtinTools. Schema keys are in
    // alphabetical order, but the outer members run name, description, inputSchema. A tool without
    // required arguments has no "required" member at all.
    const char* expected[] = {
        R"({"name":"plan.validate","description":"Validate a plan YAML file","inputSchema":{"properties":{"file":{"type":"string"}},"required":["file"],"type":"object"}})",
        R"({"name":"plan.explain","description":"Explain a plan without executing","inputSchema":{"properties":{"file":{"type":"string"},"inputs":{"type":"object"}},"required":["file"],"type":"object"}})",
        R"({"name":"plan.dry_run","description":"Dry-run a plan","inputSchema":{"properties":{"file":{"type":"string"},"inputs":{"type":"object"}},"required":["file"],"type":"object"}})",
        R"({"name":"plan.run","description":"Execute a plan","inputSchema":{"properties":{"approve":{"type":"boolean"},"file":{"type":"string"},"inputs":{"type":"object"}},"required":["file"],"type":"object"}})",
        R"({"name":"plan.schema","description":"Return the plan YAML schema","inputSchema":{"properties":{},"type":"object"}})",
    };
    const auto& tools = mcp::builtinTools();
    // ASSERT, since the loop indexes expected by the size of tools and more than five tools would
    // read past its end.
    ASSERT_EQ (tools.size(), 5u);
    std::string list = R"({"tools":[)";
    for (std::size_t i = 0; i < tools.size(); ++i)
    {
        EXPECT_EQ (mcp::toolDefJson (tools[i]), expected[i]);
        // The comma goes before every entry but the first, so the joined text can be compared with
        // the whole list result.
        list += (i ? "," : "") + std::string (expected[i]);
    }
    EXPECT_EQ (mcp::toolsListResult (""), list + "]}");
    // A plans directory that does not exist adds no tools and is not reported as an error.
    EXPECT_EQ (mcp::toolsListResult ("/nonexistent/plans"), list + "]}");
}

TEST (McpTools, SchemaTextShape)
{
    const std::string& t = mcp::planSchemaText();
    // Length and line feed count pin the text without repeating it: 22 line feeds and none at the
    // end make 23 lines.
    EXPECT_EQ (t.size(), 665u);
    EXPECT_EQ (std::count (t.begin(), t.end(), '\n'), 22);
    EXPECT_NE (t.back(), '\n');
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ (t.rfind ("Plan YAML Schema:\n", 0), 0u);
}

TEST (McpTools, ArgumentsAreReadLeniently)
{
    using json = nlohmann::json;
    // An input whose value is not a string keeps its key and gets empty text: "b":2 becomes { "b",
    // "" }. The key must survive, because a plan can require an input by name.
    auto a = mcp::readToolArgs (json::parse (R"({"file":"p.yaml","inputs":{"a":"1","b":2,"c":null},"approve":true})"));
    EXPECT_EQ (a.file, "p.yaml");
    EXPECT_EQ (a.inputs, (plan::TextMap { { "a", "1" }, { "b", "" }, { "c", "" } }));
    EXPECT_TRUE (a.approve);

    // A member of the wrong type reads as if it were absent. For approve this means that only a
    // JSON true approves, not the string "yes".
    auto wrong = mcp::readToolArgs (json::parse (R"({"file":5,"inputs":["x"],"approve":"yes"})"));
    EXPECT_EQ (wrong.file, "");
    EXPECT_TRUE (wrong.inputs.empty());
    EXPECT_FALSE (wrong.approve);

    // Arguments that are not an object at all give the same defaults, without an exception.
    for (const char* text : { "null", "[1]", "\"s\"", "3" })
    {
        auto d = mcp::readToolArgs (json::parse (text));
        EXPECT_EQ (d.file, "");
        EXPECT_TRUE (d.inputs.empty());
        EXPECT_FALSE (d.approve);
    }
}

TEST (McpTools, ResolvePath)
{
    EXPECT_EQ (mcp::resolvePath ("/srv", "/abs/p.yaml"), "/abs/p.yaml");
    EXPECT_EQ (mcp::resolvePath ("/srv", "p.yaml"), "/srv/p.yaml");
    // The joined path is normalised: "." and doubled slashes vanish, and in the next case ".."
    // removes "srv", leaving /p.yaml.
    EXPECT_EQ (mcp::resolvePath ("/srv", "./a//p.yaml"), "/srv/a/p.yaml");
    EXPECT_EQ (mcp::resolvePath ("/srv", "../p.yaml"), "/p.yaml");
    // An empty name gives the work directory itself, without a trailing slash.
    EXPECT_EQ (mcp::resolvePath ("/srv", ""), "/srv");
    EXPECT_EQ (mcp::resolvePath ("", "p.yaml"), "p.yaml");
}

TEST_F (McpTempDir, PlanToolsFollowTheBuiltinsInFileOrder)
{
    // The input is both required and has a default. The schema below shows both, so a default does
    // not take env out of "required".
    write ("a.yaml", "name: deploy\ninputs:\n  env:\n    required: true\n    description: target env\n    default: dev\n"
                     "steps:\n  - id: s\n    run: echo ${{inputs.env}}\n");
    // This plan would load, but its .yml suffix keeps it out of the list.
    write ("b.yml", "name: ignored\nsteps:\n  - id: s\n    run: echo\n");
    // The unclosed bracket makes this invalid YAML, so the file is skipped and the later ones are
    // still loaded.
    write ("c.yaml", "not: [valid");
    write ("d.yaml", "name: plain\ndescription: Says hi\nsteps:\n  - id: s\n    run: echo hi\n");
    // The inputs are written z before a, while the schema lists a before z. The unknown action is
    // a validation fault, not a parse fault, so the plan keeps its place in the list.
    write ("e.yaml", "name: broken\ninputs:\n  z:\n    required: true\n  a: {}\nsteps:\n  - id: s\n    action: no.such\n");
    // A directory with a plan file's suffix must be passed over too.
    ASSERT_EQ (::mkdir ((dir + "/f.yaml").c_str(), 0755), 0);

    const auto tools = mcp::loadPlanTools (dir);
    // Of the six entries, a, d and e remain. ASSERT guards the indexing that follows.
    ASSERT_EQ (tools.size(), 3u);
    EXPECT_EQ (mcp::toolDefJson (tools[0]),
               R"({"name":"deploy","description":"Execute the deploy plan","inputSchema":{"properties":{"env":{"default":"dev","description":"target env","type":"string"}},"required":["env"],"type":"object"}})");
    EXPECT_EQ (mcp::toolDefJson (tools[1]),
               R"({"name":"plain","description":"Says hi","inputSchema":{"properties":{},"type":"object"}})");
    // Listed although it does not validate; no "required" without required inputs.
    EXPECT_EQ (mcp::toolDefJson (tools[2]),
               R"({"name":"broken","description":"Execute the broken plan","inputSchema":{"properties":{"a":{"type":"string"},"z":{"type":"string"}},"required":["z"],"type":"object"}})");

    // Calling the invalid plan gives the validation error as text.
    const std::string call = answer (R"({"method":"tools/call","id":1,"params":{"name":"broken","arguments":{"z":"1"}}})", dir, dir);
    // A plan that fails validation still gives a "result" member; the protocol's "error" member is
    // kept for faults such as an unknown tool.
    EXPECT_EQ (call, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"[TOOL_NOT_FOUND] step \"s\": unknown action \"no.such\"","type":"text"}]}})");
}

TEST_F (McpTempDir, DuplicateNamesAndBuiltinNames)
{
    write ("1.yaml", "name: twin\nsteps:\n  - id: first\n    run: echo one\n");
    write ("2.yaml", "name: twin\nsteps:\n  - id: second\n    run: echo two\n");
    write ("3.yaml", "name: plan.schema\nsteps:\n  - id: s\n    run: echo shadow\n");

    const std::string list = mcp::toolsListResult (dir);
    // The first and the last match lie at different positions only if the name occurs at least
    // twice, so both twins are listed.
    EXPECT_NE (list.find (R"({"name":"twin")"), list.rfind (R"({"name":"twin")"));
    // The description tells the plan's entry from the built-in one of the same name, whose
    // description is "Return the plan YAML schema".
    EXPECT_NE (list.find (R"({"name":"plan.schema","description":"Execute the plan.schema plan")"), std::string::npos);

    // The first file by name wins.
    const std::string twin = answer (R"({"method":"tools/call","id":1,"params":{"name":"twin"}})", dir, dir);
    // The tool's JSON output is itself a string inside the response, so its quotes arrive with
    // backslashes and the raw literal must contain them.
    EXPECT_NE (twin.find (R"(\"id\": \"first\")"), std::string::npos) << twin;
    EXPECT_EQ (twin.find ("second"), std::string::npos);
    // The built-in is reached first.
    const std::string schema = answer (R"({"method":"tools/call","id":1,"params":{"name":"plan.schema"}})", dir, dir);
    EXPECT_NE (schema.find ("Plan YAML Schema:"), std::string::npos);
}

TEST_F (McpTempDir, ToolTexts)
{
    write ("need.yaml", "name: need\ninputs:\n  who:\n    required: true\nsteps:\n  - id: s\n    run: echo ${{inputs.who}}\n");
    write ("ok.yaml", "name: ok\nsteps:\n  - id: w\n    action: file.write\n    with:\n      path: c.txt\n      content: hi\n");
    // The input is named approve on purpose, to show that it is kept apart from the approve
    // argument of plan.run. The touched file is the evidence of whether the destructive step ran.
    write ("gate.yaml", "name: gate\ninputs:\n  approve:\n    required: true\nsteps:\n  - id: rm\n    run: touch gone\n    destructive: true\n");

    // Pastes args in as raw JSON and returns the decoded text, so the expectations below see plain
    // quotes, unlike those made on answer().
    auto text = [&] (const std::string& name, const std::string& args) {
        const std::string line = R"({"method":"tools/call","id":1,"params":{"name":")" + name + R"(","arguments":)" + args + "}}";
        auto req = mcp::decodeLine (line);
        auto res = mcp::respond (*req, dir, dir);
        // EXPECT, because the bare return inside ASSERT does not compile in a lambda that returns
        // a string.
        EXPECT_TRUE (res.result) << line;
        auto doc = nlohmann::json::parse (res.result.value_or ("{}"));
        return doc["content"][0]["text"].get<std::string>();
    };

    EXPECT_EQ (text ("plan.validate", R"({"file":"ok.yaml"})"), "Plan is valid.");
    // The absolute path is used as given. Validation gets no inputs here, so a required input
    // without a default is reported as missing.
    EXPECT_EQ (text ("plan.validate", R"({"file":")" + dir + R"(/need.yaml"})"),
               "Validation failed: [VALIDATION_ERROR] missing required input \"who\"");
    // Only the prefix is compared, since the rest of the message depends on the cause.
    EXPECT_EQ (text ("plan.validate", R"({"file":"missing.yaml"})").rfind ("reading plan file: ", 0), 0u);
    EXPECT_EQ (text ("plan.validate", "{}").rfind ("reading plan file: ", 0), 0u);
    // Execution errors have no prefix.
    EXPECT_EQ (text ("plan.explain", R"({"file":"need.yaml"})"), "[VALIDATION_ERROR] missing required input \"who\"");
    // Explain runs with the server's work dir, so paths are joined.
    EXPECT_NE (text ("plan.explain", R"({"file":"ok.yaml"})").find ("Would write 2 bytes to " + dir + "/c.txt"), std::string::npos);
    // A plan tool is never approved, and "approve" is just an input there.
    const std::string gated = text ("gate", R"({"approve":true})");
    // The required input counts as supplied, so the plan passes validation and is stopped at the
    // destructive step instead.
    EXPECT_NE (gated.find (R"("status": "blocked")"), std::string::npos) << gated;
    // Must come before the plan.run call below, which creates this very file.
    EXPECT_FALSE (support::readFile (dir + "/gone").ok());
    // plan.run honours approve.
    const std::string approved = text ("plan.run", R"({"file":"gate.yaml","inputs":{"approve":"x"},"approve":true})");
    // The inner approve only fills the plan's input; the outer one lets the step run.
    EXPECT_NE (approved.find (R"("success": true)"), std::string::npos) << approved;
    // The command names the file without a path, so finding it here also shows that the step ran
    // in the work directory.
    EXPECT_TRUE (support::readFile (dir + "/gone").ok());
}

TEST_F (McpTempDir, PlanFilesChangedBetweenTwoListsAreSeen)
{
    // Loads the directory anew on each call and joins the names in list order, so one string
    // checks both content and order.
    const auto names = [&] {
        std::string seen;
        for (const auto& def : mcp::loadPlanTools (dir))
            seen += def.name + ";";
        return seen;
    };
    // Sets both times explicitly, as a file system that keeps only seconds
    // would leave them after an edit within the same second.
    const auto stampAt = [&] (const std::string& name, time_t seconds) {
        const timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
        ASSERT_EQ (::utimensat (AT_FDCWD, (dir + "/" + name).c_str(), times, 0), 0);
    };

    write ("a.yaml", "name: alpha\nsteps:\n  - id: s\n    run: echo\n");
    stampAt ("a.yaml", 1000000000);
    EXPECT_EQ (names(), "alpha;");
    // The second call finds nothing changed and must give the same list.
    EXPECT_EQ (names(), "alpha;");

    // Edited to another size, with the same times.
    write ("a.yaml", "name: alphabet\nsteps:\n  - id: s\n    run: echo\n");
    // The name grows from five to eight letters while the times stay equal, so a check of the
    // modification time alone would still report alpha.
    stampAt ("a.yaml", 1000000000);
    EXPECT_EQ (names(), "alphabet;");

    // Edited to the same size, with a new modification time.
    write ("a.yaml", "name: omegabet\nsteps:\n  - id: s\n    run: echo\n");
    // alphabet and omegabet both have eight letters, so the size cannot tell them apart; the time,
    // one second later, can.
    stampAt ("a.yaml", 1000000001);
    EXPECT_EQ (names(), "omegabet;");

    // Added, broken, mended and removed.
    write ("b.yaml", "name: beta\nsteps:\n  - id: s\n    run: echo\n");
    EXPECT_EQ (names(), "omegabet;beta;");
    write ("b.yaml", "name: beta\nsteps: [");
    // The broken file drops out without leaving its earlier plan behind, and the other file is
    // unaffected.
    EXPECT_EQ (names(), "omegabet;");
    write ("b.yaml", "name: gamma\nsteps:\n  - id: s\n    run: echo\n");
    EXPECT_EQ (names(), "omegabet;gamma;");
    ASSERT_EQ (std::remove ((dir + "/a.yaml").c_str()), 0);
    EXPECT_EQ (names(), "gamma;");

    // A plan tool call runs the file as it is now.
    const std::string call = R"({"method":"tools/call","id":1,"params":{"name":"gamma"}})";
    EXPECT_NE (answer (call, dir, dir).find (R"(\"id\": \"s\")"), std::string::npos);
    write ("b.yaml", "name: gamma\nsteps:\n  - id: changed\n    run: echo\n");
    // The same call is repeated with no list in between, so the call itself has to notice the
    // edit.
    EXPECT_NE (answer (call, dir, dir).find (R"(\"id\": \"changed\")"), std::string::npos);
}

TEST_F (McpTempDir, DispatchFromSeveralThreadsAtOnceWhilePlanFilesAreReplaced)
{
    // The HTTP transport's request threads all come through here, sharing the
    // plan cache. Files are replaced by rename, so every read sees one whole
    // version: each answer must be of the one version or of the other. Their
    // times are long past, so the cache keeps what it reads.
    const std::string versions[2] = {
        "name: swap\ndescription: first\nsteps:\n  - id: one\n    run: echo 1\n",
        "name: swap\ndescription: the second\nsteps:\n  - id: two\n    run: echo 2\n",
    };
    // The times are set before the rename, so the file never appears under its final name with a
    // fresh time. Only the main thread calls this, which is why one temporary name is enough.
    const auto replace = [&] (const std::string& name, const std::string& text) {
        ASSERT_TRUE (support::writeFile (dir + "/next.tmp", text).ok());
        // Both versions get equal times, but their descriptions differ in length, "first" against
        // "the second", so their sizes differ.
        const timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
        ASSERT_EQ (::utimensat (AT_FDCWD, (dir + "/next.tmp").c_str(), past, 0), 0);
        ASSERT_EQ (std::rename ((dir + "/next.tmp").c_str(), (dir + "/" + name).c_str()), 0);
    };
    // The plan must exist before the callers start, or their first calls would find no tool named
    // swap.
    replace ("p.yaml", versions[0]);

    const std::string list = R"({"method":"tools/list","id":1})";
    const std::string call = R"({"method":"tools/call","id":2,"params":{"name":"swap"}})";
    std::mutex faultsMutex;
    std::vector<std::string> faults;
    // The callers collect bad replies here instead of asserting, and the main thread judges them
    // at the end.
    const auto check = [&] (bool good, const std::string& reply) {
        if (good)
            return;
        std::lock_guard<std::mutex> lock (faultsMutex);
        faults.push_back (reply);
    };

    constexpr int callerCount = 6;
    std::atomic<int> finished { 0 };
    std::vector<std::thread> callers;
    for (int t = 0; t < callerCount; ++t)
        callers.emplace_back ([&] {
            for (int i = 0; i < 30; ++i)
            {
                const std::string listed = answer (list, dir, dir);
                // Two "not found" results that differ mean exactly one description is present.
                // Neither gives true != true and both give false != false, so either case is
                // recorded as a fault.
                check ((listed.find (R"("description":"first")") == std::string::npos)
                           != (listed.find (R"("description":"the second")") == std::string::npos),
                       listed);
                const std::string ran = answer (call, dir, dir);
                // The run must also succeed, and its output must name the step of exactly one
                // version.
                check (ran.find (R"(\"success\": true)") != std::string::npos
                           && (ran.find (R"(\"id\": \"one\")") == std::string::npos)
                                  != (ran.find (R"(\"id\": \"two\")") == std::string::npos),
                       ran);
            }
            // Counted after a caller's last answer, so the replacing goes on as long as any caller
            // still sends requests.
            ++finished;
        });

    // Until the callers are done, the version changes, and another file comes
    // and goes, which the list drops from the cache.
    for (int i = 1; finished.load() < callerCount; ++i)
    {
        // i starts at 1 because versions[0] is already in place: the first pass installs the
        // second version, the next one the first again.
        replace ("p.yaml", versions[i % 2]);
        // Even passes put q.yaml in place and odd ones remove it. On the first pass there is
        // nothing to remove, and the result is not checked.
        if (i % 2 == 0)
            replace ("q.yaml", "name: other\nsteps:\n  - id: s\n    run: echo\n");
        else
            std::remove ((dir + "/q.yaml").c_str());
        std::this_thread::yield();
    }
    // After the joins no thread writes to faults, so it can be read below without the mutex.
    for (auto& caller : callers)
        caller.join();

    // The streamed part is evaluated only when the expectation fails, so front() is never called
    // on an empty vector.
    EXPECT_TRUE (faults.empty()) << faults.size() << " answers of neither version, the first: " << faults.front();
}
