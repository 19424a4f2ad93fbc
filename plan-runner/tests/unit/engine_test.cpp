/*
 * Runs the engine inside the test process: YAML is loaded into a plan, executed in explain,
 * dry-run or run mode, and the result is compared with the files left in a temporary directory. A
 * step that fails or is blocked still gives a result that describes it, whereas a reference that
 * cannot be resolved or an unknown action gives an error and no result. Each execution gets its
 * own run id, which the fixture keeps to find that run's files. The last test uses the artifact
 * store directly.
 */
#include "artifact/store.h"
#include "engine/engine.h"
#include "support/fs.h"
#include "temp_dir.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace pelvane;

namespace
{
class Engine : public test::TempDirTest
{
protected:

    // Uses EXPECT because ASSERT can return only from void functions. After a load failure an
    // empty plan is returned, so the test continues with the failure recorded.
    plan::Plan load (const std::string& yaml)
    {
        auto p = plan::Load (yaml);
        EXPECT_TRUE (p.ok()) << p.error();
        return p.ok() ? p.value() : plan::Plan {};
    }

    // An empty workDir stands for the fixture's temporary directory. Steps that are destructive
    // are held back unless approve is passed as true.
    pelvane::Result<artifact::Result> execute (const std::string& yaml, engine::Mode mode, bool approve = false,
                                               std::map<std::string, std::string> inputs = {}, std::string workDir = "")
    {
        auto ctx = engine::NewRunContext (workDir.empty() ? dir : workDir, inputs, approve);
        // Overwritten by each call, whatever the mode, so a run's files have to be checked before
        // the next execute.
        runID = ctx.RunID;
        return engine::Execute (load (yaml), ctx, mode);
    }

    // Built on dir, so it fits runs that kept the default workDir.
    std::string runDir() const { return dir + "/.pelvane/runs/" + runID; }

    std::string runID;
};

// Joins the names in listing order with a blank after each, as in "a.stdout b.stdout ". A
// directory that cannot be listed gives the same empty string as one without files.
std::string stepFiles (const std::string& stepsDir)
{
    auto entries = support::listDir (stepsDir);
    std::string names;
    if (entries.ok())
        for (const auto& e : entries.value())
            names += e.name + " ";
    return names;
}

// The printf output has blanks in front and a newline behind it, so that raw and trimmed text can
// be told apart.
const char* const chain = R"(name: chain
steps:
  - id: first
    name: First
    run: printf '  1.2.3\n'
    outputs: {v: stdout}
  - id: second
    run: echo "got ${{steps.first.outputs.v}}"
)";
} // namespace

TEST_F (Engine, ExplainAndDryRunShowPlaceholders)
{
    for (auto mode : { engine::ModeExplain, engine::ModeDryRun })
    {
        auto r = execute (chain, mode);
        ASSERT_TRUE (r.ok()) << r.error();
        const auto& steps = r.value().Steps;
        ASSERT_EQ (steps.size(), 2u);
        EXPECT_EQ (steps[0].Description, "First");
        // The placeholder names the step and the source it reads, stdout, not the output's own
        // name v.
        EXPECT_EQ (steps[1].Command, "echo \"got <first.stdout>\"");
        // Both modes resolve the command alike; they differ in the status and in the "Would run"
        // line, which explain leaves empty.
        EXPECT_EQ (steps[1].Status, mode == engine::ModeExplain ? "explain" : "dry-run");
        EXPECT_EQ (steps[1].DryRunInfo, mode == engine::ModeExplain ? "" : "Would run: echo \"got <first.stdout>\"");
        EXPECT_TRUE (r.value().Artifacts.empty());
    }
    EXPECT_FALSE (support::readFile (dir + "/.pelvane").ok()) << "no run directory outside run mode";
}

TEST_F (Engine, RunPublishesTrimmedShellOutputAndWritesFiles)
{
    auto r = execute (chain, engine::ModeRun);
    ASSERT_TRUE (r.ok()) << r.error();
    const auto& res = r.value();
    EXPECT_TRUE (res.Success);
    EXPECT_EQ (res.Steps[0].StdoutRef, "  1.2.3\n"); // the ref keeps the raw text
    // The reference sits inside double quotes, where the shell would keep leading blanks. "got
    // 1.2.3" therefore shows that the value was trimmed at both ends before it was inserted.
    EXPECT_EQ (res.Steps[1].StdoutRef, "got 1.2.3\n");
    EXPECT_EQ (res.Steps[1].Command, "echo \"got 1.2.3\"");
    EXPECT_FALSE (res.Steps[0].Duration.empty());
    ASSERT_EQ (res.Artifacts.size(), 1u);
    EXPECT_EQ (res.Artifacts[0], runDir());

    EXPECT_EQ (stepFiles (runDir() + "/steps"), "first.stdout second.stdout ");
    EXPECT_EQ (support::readFile (runDir() + "/steps/first.stdout").value(), "  1.2.3\n");
    // The file holds exactly the indented form of the returned result, byte for byte.
    EXPECT_EQ (support::readFile (runDir() + "/result.json").value(), artifact::resultJson (res, true));
}

TEST_F (Engine, FailedStepStopsTheRun)
{
    auto r = execute (R"(name: f
steps:
  - {id: ok, run: "true"}
  - {id: bad, run: "echo out; echo 'broken <x>' >&2; exit 3"}
  - {id: later, name: Later, run: echo never}
)", engine::ModeRun);
    // A failing step does not make Execute fail; the failure is described in the result.
    ASSERT_TRUE (r.ok()) << r.error();
    const auto& res = r.value();
    EXPECT_FALSE (res.Success);
    EXPECT_EQ (res.FailedStepID, "bad");
    EXPECT_EQ (res.Steps[1].Status, "failed");
    EXPECT_EQ (res.Steps[1].ExitCode, 3);
    EXPECT_EQ (res.Steps[1].StderrRef, "broken <x>\n");
    ASSERT_EQ (res.Errors.size(), 1u);
    // Error() puts type, step id and message together, which is why the id shows up twice.
    EXPECT_EQ (res.Errors[0].Error(), "[STEP_FAILED] step bad: step \"bad\" failed with exit code 3");
    // The hint takes stderr as it is, with its newline in the middle of the sentence.
    EXPECT_EQ (res.Errors[0].Hint, "Check broken <x>\n for details");

    // The skipped step carries nothing but id and status.
    const auto& skipped = res.Steps[2];
    EXPECT_EQ (skipped.Status, "skipped");
    EXPECT_EQ (skipped.Description, "");
    EXPECT_EQ (skipped.Command, "");
    EXPECT_EQ (stepFiles (runDir() + "/steps"), ""); // "ok" printed nothing; "bad" failed

    const std::string doc = support::readFile (runDir() + "/result.json").value();
    EXPECT_NE (doc.find ("\"stderr_ref\": \"broken \\u003cx\\u003e\\n\""), std::string::npos) << doc;
    EXPECT_NE (doc.find ("{\n      \"id\": \"later\",\n      \"status\": \"skipped\"\n    }"), std::string::npos) << doc;
    EXPECT_NE (doc.find ("\"retryable\": false"), std::string::npos);
    EXPECT_NE (doc.back(), '\n');
}

TEST_F (Engine, DestructiveGate)
{
    // Step a is harmless, rm is destructive and uses its output, w is destructive and uses the
    // output of rm. An unapproved run therefore gets as far as rm.
    const char* yaml = R"(name: g
steps:
  - {id: a, run: echo a, outputs: {v: stdout}}
  - {id: rm, run: "echo rm ${{steps.a.outputs.v}}", destructive: true, outputs: {o: stdout}}
  - {id: w, action: file.write, destructive: true, with: {path: x.txt, content: "${{steps.rm.outputs.o}}"}}
  - {id: tail, run: echo t}
)";
    // Explain passes over the gate: destructive steps are described like the others and the result
    // counts as a success.
    auto explain = execute (yaml, engine::ModeExplain);
    ASSERT_TRUE (explain.ok());
    EXPECT_EQ (explain.value().Steps[1].Status, "explain");
    EXPECT_TRUE (explain.value().Success);
    EXPECT_EQ (explain.value().Steps[2].DryRunInfo, "Would write 11 bytes to " + dir + "/x.txt"); // "<rm.stdout>"

    // Step a really runs, rm is blocked with its template already filled in, and the run stops
    // there with a single error.
    auto run = execute (yaml, engine::ModeRun);
    ASSERT_TRUE (run.ok());
    const auto& res = run.value();
    EXPECT_EQ (res.Steps[0].Status, "success");
    EXPECT_EQ (res.Steps[1].Status, "blocked");
    EXPECT_EQ (res.Steps[1].Command, "echo rm a"); // a blocked shell step keeps its command
    EXPECT_EQ (res.Steps[3].Status, "skipped");
    ASSERT_EQ (res.Errors.size(), 1u);
    EXPECT_EQ (res.Errors[0].Type, "SIDE_EFFECT_BLOCKED");
    EXPECT_EQ (res.Errors[0].Message, "step \"rm\" is destructive and --approve was not set");
    EXPECT_EQ (res.Errors[0].Hint, "Re-run with --approve to allow destructive steps");

    // A blocked action shows neither command nor info.
    auto blockedAction = execute ("name: b\nsteps:\n  - {id: w, action: file.write, destructive: true, with: {path: x, content: y}}\n",
                                  engine::ModeDryRun);
    ASSERT_TRUE (blockedAction.ok());
    EXPECT_EQ (blockedAction.value().Steps[0].Status, "blocked");
    EXPECT_EQ (blockedAction.value().Steps[0].Command, "");
    EXPECT_EQ (blockedAction.value().Steps[0].DryRunInfo, "");

    // With approval the whole chain runs. The shell step prints "rm a\n", and the file gets the
    // trimmed "rm a".
    auto approved = execute (yaml, engine::ModeRun, true);
    ASSERT_TRUE (approved.ok());
    EXPECT_TRUE (approved.value().Success);
    EXPECT_EQ (support::readFile (dir + "/x.txt").value(), "rm a");
}

TEST_F (Engine, ActionParamsAndOutputs)
{
    // The blanks inside the JSON value show further down whether action outputs are trimmed.
    ASSERT_TRUE (support::writeFile (dir + "/d.json", R"({"a":{"b":"  spaced  "}})").ok());
    const char* yaml = R"(name: a
steps:
  - {id: get, action: json.get, with: {file: d.json, path: a.b}, outputs: {v: value}}
  - {id: put, action: file.write, with: {path: "out/../o.txt", content: "[${{steps.get.outputs.v}}]"}}
  - {id: abs, action: file.append, with: {path: "/nonexistent//p", content: x}}
)";
    // /w need not exist, as explain just describes the steps. Relative file parameters are joined
    // to it and tidied, so out/../o.txt becomes /w/o.txt.
    auto explain = execute (yaml, engine::ModeExplain, false, {}, "/w");
    ASSERT_TRUE (explain.ok()) << explain.error();
    const auto& e = explain.value().Steps;
    EXPECT_EQ (e[0].Command, "action: json.get");
    EXPECT_EQ (e[0].DryRunInfo, "Would read a.b from /w/d.json"); // the key path is not a file
    // "<get.value>" has 11 characters, and the two brackets around it make 13.
    EXPECT_EQ (e[1].DryRunInfo, "Would write 13 bytes to /w/o.txt");
    EXPECT_EQ (e[2].DryRunInfo, "Would append 1 bytes to /nonexistent//p"); // absolute paths pass as written

    // The plan is cut off before the abs step, so the real run does not try to append to a path
    // outside the temporary directory.
    auto run = execute (std::string (yaml).substr (0, std::string (yaml).find ("  - {id: abs")), engine::ModeRun);
    ASSERT_TRUE (run.ok()) << run.error();
    EXPECT_TRUE (run.value().Success);
    EXPECT_EQ (support::readFile (dir + "/o.txt").value(), "[  spaced  ]"); // action outputs are not trimmed
    EXPECT_EQ (stepFiles (runDir() + "/steps"), "");                         // and leave no step files

    // An action has no process and so no exit status; the message reports 0 although the step
    // failed. The reason is found in StderrRef, which starts with the action's name.
    auto failed = execute ("name: f\nsteps:\n  - {id: e, action: json.get, with: {file: none.json, path: x}}\n", engine::ModeRun);
    ASSERT_TRUE (failed.ok());
    EXPECT_EQ (failed.value().Steps[0].Status, "failed");
    EXPECT_EQ (failed.value().Errors[0].Message, "step \"e\" failed with exit code 0");
    EXPECT_EQ (failed.value().Steps[0].StderrRef.rfind ("json.get: ", 0), 0u);
}

TEST_F (Engine, AbortsReturnNoResult)
{
    // Source "stderr" is never filled by a shell step, so the reference fails at run time.
    const char* yaml = R"(name: x
steps:
  - {id: a, run: echo hi, outputs: {o: stderr}}
  - {id: b, run: "echo ${{steps.a.outputs.o}}"}
)";
    auto run = execute (yaml, engine::ModeRun);
    ASSERT_FALSE (run.ok());
    EXPECT_EQ (run.error(), "resolving template for step \"b\": unresolved output \"o\" on step \"a\"");
    // Output is stored as each step finishes, so the file of step a survives the abort, while
    // result.json is not written.
    EXPECT_EQ (stepFiles (runDir() + "/steps"), "a.stdout ");
    EXPECT_FALSE (support::readFile (runDir() + "/result.json").ok());

    // Explain needs no real value, just the placeholder, so the same plan goes through.
    auto explain = execute (yaml, engine::ModeExplain);
    ASSERT_TRUE (explain.ok());
    EXPECT_EQ (explain.value().Steps[1].Command, "echo <a.stderr>");

    // These fail even in explain mode, because action parameters, the URL and the action's name
    // are looked up there too.
    const std::pair<std::string, std::string> aborts[] = {
        { "  - {id: p, action: env.get, with: {name: \"${{inputs.gone}}\"}}\n", "resolving param \"name\" for step \"p\": unresolved input \"gone\"" },
        { "  - {id: h, http: {url: \"${{inputs.gone}}\"}}\n", "resolving url for step \"h\": unresolved input \"gone\"" },
        { "  - {id: u, action: nope}\n", "[TOOL_NOT_FOUND] step u: unknown action \"nope\"" },
    };
    for (const auto& [step, message] : aborts)
    {
        auto r = execute ("name: x\nsteps:\n" + step, engine::ModeExplain);
        ASSERT_FALSE (r.ok()) << step;
        EXPECT_EQ (r.error(), message);
    }

    // Body and header values are resolved only in run mode.
    const std::string lazy = "name: x\nsteps:\n  - {id: h, http: {url: \"http://127.0.0.1:9/\", body: \"${{inputs.gone}}\"}}\n";
    EXPECT_TRUE (execute (lazy, engine::ModeDryRun).ok());
    // The reference fails before a request is made, so nothing has to listen on that port.
    auto lazyRun = execute (lazy, engine::ModeRun);
    ASSERT_FALSE (lazyRun.ok());
    EXPECT_EQ (lazyRun.error(), "resolving body for step \"h\": unresolved input \"gone\"");
}

TEST_F (Engine, HttpSteps)
{
    httplib::Server server;
    server.Get ("/missing", [] (const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content ("no such thing", "text/plain");
    });
    server.Post ("/items", [] (const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        // Blanks in front and a newline behind, to tell the raw body from the published one.
        res.set_content ("  created " + req.body + "\n", "text/plain");
    });
    const int port = server.bind_to_any_port ("127.0.0.1");
    std::thread serving ([&] { server.listen_after_bind(); });
    const std::string base = "http://127.0.0.1:" + std::to_string (port);

    const std::string yaml = "name: h\nsteps:\n"
                             "  - {id: make, http: {url: \"" + base + "/items\", method: POST, body: \"{}\"}, outputs: {body: stdout, code: status_code}}\n"
                             "  - {id: show, run: \"printf '%s|%s' '${{steps.make.outputs.body}}' ${{steps.make.outputs.code}}\"}\n"
                             "  - {id: gone, http: {url: \"" + base + "/missing\"}}\n";

    // No request is sent, so the body and the status code both show up as placeholders.
    auto dry = execute (yaml, engine::ModeDryRun);
    ASSERT_TRUE (dry.ok());
    EXPECT_EQ (dry.value().Steps[0].Command, "POST " + base + "/items");
    EXPECT_EQ (dry.value().Steps[0].DryRunInfo, "Would send POST to " + base + "/items");
    EXPECT_EQ (dry.value().Steps[1].Command, "printf '%s|%s' '<make.stdout>' <make.status_code>");

    auto run = execute (yaml, engine::ModeRun);
    // The server is stopped and its thread joined before the next ASSERT, which could otherwise
    // return while the thread is still joinable.
    server.stop();
    serving.join();
    ASSERT_TRUE (run.ok()) << run.error();
    const auto& s = run.value().Steps;
    EXPECT_EQ (s[0].Status, "success");
    EXPECT_EQ (s[0].StdoutRef, "  created {}\n");
    // The HTTP body is trimmed when published, like shell output and unlike the outputs of
    // actions, while StdoutRef above keeps the raw text.
    EXPECT_EQ (s[1].StdoutRef, "created {}|201");
    EXPECT_EQ (s[2].Status, "failed");
    // A 404 fails the step, but without a process the exit code stays 0; status and body are found
    // in StderrRef.
    EXPECT_EQ (s[2].ExitCode, 0);
    EXPECT_EQ (s[2].StderrRef, "http: 404 no such thing");
    EXPECT_EQ (run.value().Errors[0].Message, "step \"gone\" failed with exit code 0");
    // The failed request leaves no file, and the successful HTTP step is stored in the same way as
    // a shell step.
    EXPECT_EQ (stepFiles (runDir() + "/steps"), "make.stdout show.stdout ");
}

TEST (ArtifactStore, RefusesIdsOutsideSteps)
{
    test::TempDir temp;
    const std::string dir = temp.path();
    auto store = artifact::Store::New ("rid", dir);
    ASSERT_TRUE (store.ok()) << store.error();
    EXPECT_EQ (store.value().BaseDir, dir + "/.pelvane/runs/rid");
    // "." and ".." name directories, and a slash would lead into another one. The last id contains
    // a zero byte, so its length is given; without it the string would end after "a".
    for (const std::string& id : std::vector<std::string> { "..", ".", "../x", "a/b", std::string ("a\0b", 3) })
        EXPECT_FALSE (store.value().WriteStepOutput (id, "out", "err").ok()) << id;
    // An empty stream leaves no file, so just ok.stderr appears. The refused ids above left
    // nothing either.
    ASSERT_TRUE (store.value().WriteStepOutput ("ok", "", "e").ok());
    EXPECT_EQ (stepFiles (dir + "/.pelvane/runs/rid/steps"), "ok.stderr ");

    // The base is a regular file here, so no directory can be created below it and New has to
    // return the error.
    ASSERT_TRUE (support::writeFile (dir + "/file", "x").ok());
    auto blocked = artifact::Store::New ("rid", dir + "/file");
    ASSERT_FALSE (blocked.ok());
    EXPECT_EQ (blocked.error().rfind ("creating artifact dir: mkdir ", 0), 0u) << blocked.error();

}
