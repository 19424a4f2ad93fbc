// Runs the built pelvane on plan files in temporary directories and compares
// stdout, stderr, exit status and the run directory byte for byte.
#include "support/fs.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "pelvane_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

using namespace pelvane;

namespace
{
using test::Outcome;

// Plans are written to dir and the program runs there too, so the tests can use bare names such as
// p.yaml and look for results under dir afterwards.
class Cli : public test::TempDirTest
{
protected:

    // A failing ASSERT here leaves just this helper. The failure is recorded, but the calling test
    // goes on.
    void writePlan (const std::string& name, const std::string& yaml) { ASSERT_TRUE (support::writeFile (dir + "/" + name, yaml).ok()); }

    // Runs pelvane in the temp dir; output goes to files, so nothing can block.
    Outcome pelvane (const std::vector<std::string>& args) { return test::runPelvane (dir, args); }

    // The three-part command error of a subcommand.
    std::string commandError (const std::string& sub, const std::string& text)
    {
        // The help ends in a blank line; the error puts exactly one after the usage.
        std::string usage = pelvane ({ sub, "--help" }).out;
        // Cuts the help back to a single final newline: "...exit\n\n" becomes "...exit\n". The
        // "\n" added below then makes exactly one blank line. The size test keeps size() - 2 from
        // wrapping around on short output.
        while (usage.size() >= 2 && usage.compare (usage.size() - 2, 2, "\n\n") == 0)
            usage.pop_back();
        // The message appears twice, first after "Error: " and again alone on the last line, with
        // the usage in between.
        return "Error: " + text + "\n" + usage + "\n" + text + "\n";
    }
};

// One plan that touches most paths: env is required and has no default, say uses the output of
// ver, save is destructive and so stops an unapproved run, and tail shows what happens to steps
// after that.
const char* const demoPlan = R"(name: demo
description: Ships the demo
inputs:
  env: {required: true}
  greeting: {default: hello}
steps:
  - id: ver
    name: Get version
    run: printf '1.2.3\n'
    outputs: {v: stdout}
  - id: say
    run: echo "${{inputs.greeting}} ${{steps.ver.outputs.v}} to ${{inputs.env}}"
  - id: save
    action: file.write
    with: {path: c.txt, content: "${{steps.ver.outputs.v}}"}
    destructive: true
  - id: tail
    run: echo done
)";
} // namespace

TEST_F (Cli, HelpListsCommandsInNameOrder)
{
    // No arguments at all is treated as a request for help, with status 0, not as an error.
    for (const auto& args : std::vector<std::vector<std::string>> { {}, { "--help" }, { "help" } })
    {
        auto r = pelvane (args);
        EXPECT_EQ (r.status, 0);
        EXPECT_EQ (r.err, "");
        EXPECT_EQ (r.out.rfind ("Pelvane \xe2\x80\x94 validate, dry-run, and safely run multi-step YAML workflows.\n", 0), 0u) << r.out;
        // Each search starts at the previous match, so a name that is listed too early is not
        // found. The line break and two blanks in front keep a command's name inside another one's
        // description from matching.
        std::size_t at = 0;
        for (const char* name : { "completion", "dry-run", "explain", "help", "mcp", "run", "skill", "validate" })
        {
            const auto pos = r.out.find (std::string ("\n  ") + name + " ", at);
            ASSERT_NE (pos, std::string::npos) << name;
            at = pos;
        }
    }
    auto sub = pelvane ({ "help", "run" });
    EXPECT_EQ (sub.status, 0);
    EXPECT_EQ (sub.out, pelvane ({ "run", "--help" }).out);
    EXPECT_NE (sub.out.find ("--approve"), std::string::npos);
}

TEST_F (Cli, CommandErrorHasThreePartsAndHelpListsTheGlobalFlag)
{
    // Spelled out in full instead of using commandError, which takes the usage from the program
    // itself and so would follow any change in it. The blanks after REQUIRED are part of the
    // output.
    const std::string usage = "Validate a plan file\n"
                              "Usage: pelvane validate [OPTIONS] plan.yaml\n"
                              "\n"
                              "Positionals:\n"
                              "  plan.yaml TEXT REQUIRED     \n"
                              "\n"
                              "Options:\n"
                              "  -h,--help                   Print this help message and exit\n"
                              "\n"
                              "Global Options:\n"
                              "  --json                      Output raw JSON\n";
    auto r = pelvane ({ "validate" });
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.out, "");
    // The usage ends in one newline and the "\n" after it makes the blank line before the repeated
    // message. The help output below ends in the same blank line.
    EXPECT_EQ (r.err, "Error: plan.yaml is required\n" + usage + "\nplan.yaml is required\n");

    auto help = pelvane ({ "help", "validate" });
    EXPECT_EQ (help.status, 0);
    EXPECT_EQ (help.out, usage + "\n");
}

TEST_F (Cli, ValidateOutputsAndStatuses)
{
    writePlan ("ok.yaml", demoPlan); // required input without default: fine for validate
    writePlan ("dup.yaml", "name: d\nsteps:\n  - {id: a, run: x}\n  - {id: a, run: y}\n");

    // The quotes around the id are escaped because this text is compared inside a JSON string; the
    // plain-text case at the end of the table has them bare.
    const std::string invalid = "[VALIDATION_ERROR] duplicate step id \\\"a\\\"";
    // --json works before and after the subcommand, and --json=false turns it off again. For an
    // invalid plan the JSON verdict goes to stdout and the plain message to stderr, both with
    // status 1.
    const struct
    {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        { { "validate", "ok.yaml" }, 0, "Plan is valid.\n", "" },
        { { "validate", "ok.yaml", "--json" }, 0, "{\"valid\":true}\n", "" },
        { { "--json", "validate", "ok.yaml" }, 0, "{\"valid\":true}\n", "" },
        { { "validate", "--json=false", "ok.yaml" }, 0, "Plan is valid.\n", "" },
        { { "validate", "dup.yaml", "--json" }, 1, "{\"error\":\"" + invalid + "\",\"valid\":false}\n", "" },
        { { "validate", "dup.yaml" }, 1, "", "Validation failed: [VALIDATION_ERROR] duplicate step id \"a\"\n" },
    };
    for (const auto& c : cases)
    {
        auto r = pelvane (c.args);
        EXPECT_EQ (r.status, c.status) << c.args.back();
        EXPECT_EQ (r.out, c.out) << c.args.back();
        EXPECT_EQ (r.err, c.err) << c.args.back();
    }

    // A load failure is a command error, also with --json.
    auto missing = pelvane ({ "validate", "--json", "nope.yaml" });
    EXPECT_EQ (missing.status, 1);
    EXPECT_EQ (missing.out, "");
    EXPECT_EQ (missing.err, commandError ("validate", "reading plan file: open nope.yaml: no such file or directory"));

    // Too few arguments, too many, an unknown command and an unknown flag. Just the start of the
    // message is compared, as its text differs for each.
    for (const auto& args : std::vector<std::vector<std::string>> { { "validate" }, { "validate", "ok.yaml", "dup.yaml" }, { "bogus" }, { "run", "--nope", "ok.yaml" } })
    {
        auto r = pelvane (args);
        EXPECT_EQ (r.status, 1) << args.back();
        EXPECT_EQ (r.out, "");
        EXPECT_EQ (r.err.rfind ("Error: ", 0), 0u) << r.err;
    }
}

TEST_F (Cli, ExplainAndDryRunText)
{
    writePlan ("p.yaml", demoPlan);
    auto explain = pelvane ({ "explain", "p.yaml", "--input", "env=prod" });
    EXPECT_EQ (explain.status, 0);
    EXPECT_EQ (explain.err, "");
    // The greeting comes from its default and env from the command line. The output of ver is not
    // known yet, so <ver.stdout> stands in for it; that placeholder has 12 characters, which is
    // where "12 bytes" comes from. Only ver has a name, so only ver gets a Description line.
    EXPECT_EQ (explain.out, "Plan: demo\n  Ships the demo\n\n"
                            "Step: ver\n  Description: Get version\n  Command: printf '1.2.3\\n'\n\n"
                            "Step: say\n  Command: echo \"hello <ver.stdout> to prod\"\n\n"
                            "Step: save\n  Command: action: file.write\n  Info: Would write 12 bytes to c.txt\n\n"
                            "Step: tail\n  Command: echo done\n\n");

    auto dry = pelvane ({ "dry-run", "--input", "env=prod", "p.yaml" });
    EXPECT_EQ (dry.status, 0);
    // Unlike explain, dry-run applies the gate for destructive steps: save is blocked and tail
    // after it is skipped.
    EXPECT_EQ (dry.out, "Dry-run: demo\n\n"
                        "Step: ver [dry-run]\n  Would run: printf '1.2.3\\n'\n\n"
                        "Step: say [dry-run]\n  Would run: echo \"hello <ver.stdout> to prod\"\n\n"
                        "Step: save [blocked]\n\n"
                        "Step: tail [skipped]\n\n");
    EXPECT_FALSE (support::readFile (dir + "/.pelvane").ok());

    // A blocked HTTP step shows its request as the command.
    writePlan ("h.yaml", "name: h\nsteps:\n  - {id: call, http: {url: \"http://127.0.0.1:9/x\"}, destructive: true}\n");
    EXPECT_EQ (pelvane ({ "dry-run", "h.yaml" }).out, "Dry-run: h\n\nStep: call [blocked]\n  Would run: GET http://127.0.0.1:9/x\n\n");

    // The plan that validate accepted without inputs is refused here, because explain has to fill
    // in the templates.
    auto missingInput = pelvane ({ "explain", "p.yaml" });
    EXPECT_EQ (missingInput.status, 1);
    EXPECT_EQ (missingInput.err, commandError ("explain", "[VALIDATION_ERROR] missing required input \"env\""));
}

TEST_F (Cli, InputsAreParsedItemByItem)
{
    writePlan ("i.yaml", R"(name: i
inputs:
  k: {}
  env: {}
  d: {default: dflt}
  e: {default: dflt}
steps:
  - {id: show, run: "printf '%s|' '${{inputs.k}}' '${{inputs.env}}' '${{inputs.d}}' '${{inputs.e}}'"}
)");
    // The split is at the first "=", so k becomes "a=b". "junk" has no "=" and changes nothing.
    // env is given twice and the later value wins, with its comma kept. "e=" sets an empty value
    // that replaces the default, while d keeps its own.
    auto r = pelvane ({ "--json", "explain", "--input", "k=a=b", "--input", "junk", "--input", "env=prod", "--input=env=dev,x", "--input", "e=", "i.yaml" });
    ASSERT_EQ (r.status, 0) << r.err;
    auto doc = support::parseJson (r.out);
    ASSERT_TRUE (doc.ok()) << r.out;
    EXPECT_EQ (doc.value()["steps"][0]["command"], "printf '%s|' 'a=b' 'dev,x' 'dflt' ''");
    EXPECT_EQ (r.out.back(), '\n');
}

TEST_F (Cli, RunWritesTheRunDirectory)
{
    writePlan ("p.yaml", demoPlan);
    // A run stopped by the gate still exits with 0; that it did not succeed is told in the text.
    auto blocked = pelvane ({ "run", "p.yaml", "--input", "env=prod" });
    EXPECT_EQ (blocked.status, 0);
    // "Run ID: " is 8 characters long and the id 36. The id differs on each run, so it is taken
    // from the output first and then put into the expected text.
    const std::string runID = blocked.out.substr (blocked.out.rfind ("Run ID: ") + 8, 36);
    EXPECT_EQ (blocked.out, "Plan \"demo\" failed at step \"save\".\n"
                            "  Error: step \"save\" is destructive and --approve was not set\n"
                            "  Hint: Re-run with --approve to allow destructive steps\n"
                            "Run ID: " + runID + "\n");
    const std::string runDir = dir + "/.pelvane/runs/" + runID;
    auto entries = support::listDir (runDir + "/steps");
    ASSERT_TRUE (entries.ok());
    // One file each for say and ver. The listing is in name order, so say comes first although ver
    // ran before it; save and tail left nothing.
    ASSERT_EQ (entries.value().size(), 2u);
    EXPECT_EQ (entries.value()[0].name, "say.stdout");
    EXPECT_EQ (entries.value()[1].name, "ver.stdout");
    EXPECT_EQ (support::readFile (runDir + "/steps/say.stdout").value(), "hello 1.2.3 to prod\n");
    // The write was really held back, not just reported as blocked.
    EXPECT_FALSE (support::readFile (dir + "/c.txt").ok());

    auto approved = pelvane ({ "run", "--approve", "--json", "p.yaml", "--input", "env=prod" });
    ASSERT_EQ (approved.status, 0) << approved.err;
    auto doc = support::parseJson (approved.out);
    ASSERT_TRUE (doc.ok());
    EXPECT_EQ (doc.value()["success"], true);
    EXPECT_EQ (doc.value()["artifacts"][0], dir + "/.pelvane/runs/" + doc.value()["run_id"].get<std::string>());
    // No newline at the end: the output of ver was trimmed before it went into the template, and
    // file.write adds nothing.
    EXPECT_EQ (support::readFile (dir + "/c.txt").value(), "1.2.3");
    // result.json is the same document, indented, in record key order, without a trailing newline.
    const auto resultJson = support::readFile (doc.value()["artifacts"][0].get<std::string>() + "/result.json");
    ASSERT_TRUE (resultJson.ok());
    // Comparing parsed documents says nothing about layout or key order, so the raw text is
    // checked as well.
    EXPECT_EQ (support::parseJson (resultJson.value()).value(), doc.value());
    const std::string id = doc.value()["run_id"];
    // Both sides are cut at 160 characters. With a 36-character id the cut falls inside the
    // stdout_ref value, ahead of the duration, which changes from run to run.
    EXPECT_EQ (resultJson.value().substr (0, 160),
               ("{\n  \"run_id\": \"" + id + "\",\n  \"success\": true,\n  \"steps\": [\n    {\n      \"id\": \"ver\",\n"
                "      \"status\": \"success\",\n      \"stdout_ref\": \"1.2.3\\n\",\n      \"duration\": \"").substr (0, 160));
    // These seven characters close the last artifact string, the array and the object, with
    // nothing after the brace.
    EXPECT_EQ (resultJson.value().substr (resultJson.value().size() - 7), "\"\n  ]\n}");
    // On stdout the same keys come in the same order, but without indentation.
    EXPECT_EQ (approved.out.rfind ("{\"run_id\":\"" + id + "\",\"success\":true,\"steps\":[{\"id\":\"ver\"", 0), 0u);
}

// The commands set up the HTTP client themselves: a run's HTTP step reaches
// a real server through the program, and so does one run as an MCP tool.
TEST_F (Cli, RunAndTheMcpServerMakeHttpRequests)
{
    httplib::Server server;
    std::vector<std::string> bodies;
    // The handler runs on a server thread, so additions to bodies are locked.
    std::mutex bodiesLock;
    server.Post ("/items", [&] (const httplib::Request& req, httplib::Response& res) {
        {
            const std::lock_guard<std::mutex> hold (bodiesLock);
            bodies.push_back (req.body);
        }
        res.status = 201;
        res.set_content ("created " + req.body, "text/plain");
    });
    const int port = server.bind_to_any_port ("127.0.0.1");
    std::thread serving ([&] { server.listen_after_bind(); });

    // The HTTP step posts the input and publishes both body and status for the shell step to
    // print. The inputs block may follow the steps, as the order of keys in a YAML mapping does
    // not matter.
    writePlan ("h.yaml", "name: h\nsteps:\n"
                         "  - {id: make, http: {url: \"http://127.0.0.1:" + std::to_string (port) + "/items\", method: POST, body: \"${{inputs.what}}\"}, "
                         "outputs: {body: stdout, code: status_code}}\n"
                         "  - {id: show, run: \"printf '%s|%s' '${{steps.make.outputs.body}}' ${{steps.make.outputs.code}}\"}\n"
                         "inputs:\n  what: {required: true}\n");
    // Nothing is asserted until the server thread has been joined, because a failed ASSERT would
    // return while the thread is still joinable.
    const auto run = pelvane ({ "run", "--json", "h.yaml", "--input", "what=one" });

    // writePlan serves here to write the program's standard input: a single JSON-RPC request on
    // one line, ended by a newline.
    writePlan ("in", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"plan.run","arguments":{"file":"h.yaml","inputs":{"what":"two"}}}})" "\n");
    // The cd lets the tool call find h.yaml by its bare name. Input comes from a file, so the
    // server sees its end after one request, and timeout keeps the test from hanging if it does
    // not exit.
    const std::string cmd = "cd '" + dir + "' && timeout 20 " PELVANE_BINARY " mcp <in >mcp.out 2>mcp.err";
    const int mcpStatus = std::system (cmd.c_str());
    server.stop();
    serving.join();

    ASSERT_EQ (run.status, 0) << run.err;
    const auto doc = support::parseJson (run.out);
    ASSERT_TRUE (doc.ok()) << run.out;
    EXPECT_EQ (doc.value()["success"], true) << run.out;
    // The published body and the status code, joined by the shell step: "created one" and 201.
    EXPECT_EQ (doc.value()["steps"][1]["stdout_ref"], "created one|201") << run.out;

    EXPECT_EQ (mcpStatus, 0);
    const auto mcpOut = support::readFile (dir + "/mcp.out").value();
    EXPECT_NE (mcpOut.find (R"(created two|201)"), std::string::npos) << mcpOut;
    // Each run posted exactly once, the command line first. The server thread has ended, so no
    // lock is needed to read the list.
    EXPECT_EQ (bodies, (std::vector<std::string> { "one", "two" }));
}

TEST_F (Cli, FailedRunAndAbortedRun)
{
    writePlan ("f.yaml", "name: f\nsteps:\n  - {id: bad, run: \"echo oops >&2; exit 4\"}\n  - {id: next, run: echo n}\n");
    // A failed step is a result of the run, not an error of the command, so the status is 0.
    auto failed = pelvane ({ "run", "f.yaml" });
    EXPECT_EQ (failed.status, 0);
    // The text is compared up to the run id, which is different each time. The hint quotes stderr
    // with its newline, so "for details" lands on the next line.
    EXPECT_EQ (failed.out.substr (0, failed.out.find ("Run ID: ")),
               "Plan \"f\" failed at step \"bad\".\n  Error: step \"bad\" failed with exit code 4\n  Hint: Check oops\n for details\n");

    // A shell step does not fill the "stderr" source, so step two cannot be resolved. That ends
    // the command itself: status 1, empty stdout and a command error, in contrast to the failed
    // step above.
    writePlan ("a.yaml", "name: a\nsteps:\n  - {id: one, run: echo 1, outputs: {o: stderr}}\n  - {id: two, run: \"echo ${{steps.one.outputs.o}}\"}\n");
    auto aborted = pelvane ({ "run", "a.yaml" });
    EXPECT_EQ (aborted.status, 1);
    EXPECT_EQ (aborted.out, "");
    EXPECT_EQ (aborted.err, commandError ("run", "resolving template for step \"two\": unresolved output \"o\" on step \"one\""));
    // Two runs have left directories here. The aborted one is recognised by its missing
    // result.json; the output of step one is there all the same, as it was written before step two
    // came up.
    auto runs = support::listDir (dir + "/.pelvane/runs");
    ASSERT_TRUE (runs.ok());
    bool sawAborted = false;
    for (const auto& run : runs.value())
        if (! support::readFile (dir + "/.pelvane/runs/" + run.name + "/result.json").ok())
        {
            sawAborted = true;
            EXPECT_EQ (support::readFile (dir + "/.pelvane/runs/" + run.name + "/steps/one.stdout").value(), "1\n");
        }
    EXPECT_TRUE (sawAborted);
}

TEST_F (Cli, UnsafeStepIdIsRefused)
{
    // Step ids become file names below the run's steps directory, and this one would lead out of
    // it. It is refused before any run directory is made.
    writePlan ("u.yaml", "name: u\nsteps:\n  - {id: ../../escape, run: echo x}\n");
    auto r = pelvane ({ "run", "u.yaml" });
    EXPECT_EQ (r.status, 1);
    EXPECT_EQ (r.err, commandError ("run", "[VALIDATION_ERROR] step \"../../escape\": id cannot be used as a file name"));
    EXPECT_FALSE (support::readFile (dir + "/.pelvane").ok());
}

TEST_F (Cli, CompletionScripts)
{
    for (const char* shell : { "bash", "zsh", "fish", "powershell" })
    {
        auto r = pelvane ({ "completion", shell });
        EXPECT_EQ (r.status, 0) << shell;
        EXPECT_NE (r.out.find ("dry-run"), std::string::npos) << shell;
        EXPECT_NE (r.out.find ("validate"), std::string::npos) << shell;
    }
    auto bash = pelvane ({ "completion", "bash" });
    // With "-o default" bash falls back to its usual file name completion when the function offers
    // nothing, which is what a plan argument needs.
    EXPECT_NE (bash.out.find ("complete -o default -F _pelvane pelvane"), std::string::npos);

    // The bash script completes commands, flags and arguments, also after --json.
    ASSERT_TRUE (support::writeFile (dir + "/c.bash", bash.out).ok());
    // The script's t function plays the part of bash: it puts its arguments into COMP_WORDS,
    // points COMP_CWORD at the last one, calls _pelvane and prints COMPREPLY. So "t pelvane ru"
    // completes word 1 and prints [run].
    const std::string probe = dir + "/probe.sh";
    ASSERT_TRUE (support::writeFile (probe, "source '" + dir + "/c.bash'\n"
                                             "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _pelvane; echo \"[${COMPREPLY[*]}]\"; }\n"
                                             "t pelvane ru\nt pelvane --json ru\nt pelvane --json run --ap\n"
                                             "t pelvane help va\nt pelvane completion z\nt pelvane mcp --t\n").ok());
    const std::string outPath = dir + "/probe.out";
    // stderr goes to the same file, so a complaint from bash also makes the comparison below fail.
    ASSERT_EQ (std::system (("bash '" + probe + "' > '" + outPath + "' 2>&1").c_str()), 0);
    EXPECT_EQ (support::readFile (outPath).value(), "[run]\n[run]\n[--approve]\n[validate]\n[zsh]\n[--transport]\n");
    EXPECT_EQ (pelvane ({ "completion", "tcsh" }).status, 1);
}
