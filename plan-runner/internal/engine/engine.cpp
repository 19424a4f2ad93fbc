#include "engine/engine.h"

#include "action/action.h"
#include "artifact/store.h"
#include "runner/shell.h"
#include "support/duration.h"
#include "support/path.h"
#include "support/quote.h"
#include "support/trim.h"

#include <chrono>
#include <optional>

namespace pelvane::engine
{

namespace
{
using artifact::StepResult;
using support::quote;

using StepOutcome = pelvane::Result<StepResult>;

// Uses the steady clock, so a change of the system time during a step cannot distort its duration.
std::string elapsedSince (std::chrono::steady_clock::time_point start)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - start);
    return support::formatDuration (ns.count());
}

// Each declared output shows where its value would come from.
void registerPlaceholders (RunContext& ctx, const plan::Step& step)
{
    // Returns before the map is indexed, because indexing alone would create an entry for a step
    // that declares no outputs.
    if (step.Outputs.empty())
        return;
    auto& outputs = ctx.TmplCtx.StepOutputs[step.ID];
    // Later templates can then resolve without anything having run: output "version" of step
    // "build" with source "stdout" gets the value "<build.stdout>".
    for (const auto& [name, source] : step.Outputs)
        outputs[name] = "<" + step.ID + "." + source + ">";
}

// Publishes the declared outputs whose source is a key of values. The step's
// entry exists even when no source matched.
void publishOutputs (RunContext& ctx, const plan::Step& step, const std::map<std::string, std::string>& values, bool trim)
{
    if (step.Outputs.empty())
        return;
    auto& outputs = ctx.TmplCtx.StepOutputs[step.ID];
    for (const auto& [name, source] : step.Outputs)
    {
        // A source missing from values leaves its name unset, rather than set to an empty text.
        const auto v = values.find (source);
        if (v != values.end())
            outputs[name] = trim ? support::trimSpace (v->second) : v->second;
    }
}

bool isBlocked (const RunContext& ctx, Mode mode, const plan::Step& step)
{
    // Approval covers the whole run, not single steps. Explain is exempt since it executes
    // nothing.
    return mode != ModeExplain && step.Destructive && ! ctx.Approve;
}

// A step that is explained, blocked or dry-run is described instead of
// executed: its status, in dry-run mode what it would do, and the
// placeholders of its outputs. False when the step is to execute.
template <class WouldDo>
bool describedInstead (RunContext& ctx, Mode mode, const plan::Step& step, StepResult& r, WouldDo wouldDo)
{
    // The order of these tests decides the status: a destructive step without approval is
    // "blocked" in a dry run too, and then gets no text from wouldDo.
    if (mode == ModeExplain)
        r.Status = "explain";
    else if (isBlocked (ctx, mode, step))
        r.Status = "blocked";
    else if (mode == ModeDryRun)
    {
        r.Status = "dry-run";
        r.DryRunInfo = wouldDo();
    }
    else
        return false;
    registerPlaceholders (ctx, step);
    return true;
}

// Runs an action step for real: times it and records failure or success.
// Returns the action's outputs on success.
const action::Outputs* runAction (const action::Action& act, const action::Params& params, StepResult& r,
                                  Result<action::Outputs>& outcome)
{
    const auto start = std::chrono::steady_clock::now();
    outcome = act.Execute (params);
    r.Duration = elapsedSince (start);
    if (! outcome.ok())
    {
        r.Status = "failed";
        r.StderrRef = outcome.error();
        return nullptr;
    }
    r.Status = "success";
    return &outcome.value();
}

StepOutcome shellStep (RunContext& ctx, Mode mode, const plan::Step& step, StepResult r)
{
    auto command = tmpl::resolveParts (step.Run, ctx.TmplCtx);
    if (! command.ok())
        return StepOutcome::failure ("resolving template for step " + quote (step.ID) + ": " + command.error());
    r.Command = tmpl::joinPieces (command.value());
    if (describedInstead (ctx, mode, step, r, [&] { return "Would run: " + r.Command; }))
        return StepOutcome::success (std::move (r));

    const auto start = std::chrono::steady_clock::now();
    auto shell = runner::runPieces (command.value(), ctx.WorkDir);
    r.Duration = elapsedSince (start);
    r.ExitCode = shell.ExitCode;
    r.StdoutRef = shell.Stdout;
    r.StderrRef = shell.Stderr;
    if (shell.ExitCode == 0)
    {
        r.Status = "success";
        publishOutputs (ctx, step, { { "stdout", shell.Stdout } }, true);
    }
    else
        r.Status = "failed";
    return StepOutcome::success (std::move (r));
}

StepOutcome httpStep (RunContext& ctx, Mode mode, const plan::Step& step, StepResult r)
{
    const auto& http = *step.HTTP;
    auto url = tmpl::Resolve (http.URL, ctx.TmplCtx);
    if (! url.ok())
        return StepOutcome::failure ("resolving url for step " + quote (step.ID) + ": " + url.error());
    const std::string method = http.Method.empty() ? "GET" : http.Method;
    r.Command = method + " " + url.value();
    if (describedInstead (ctx, mode, step, r, [&] { return "Would send " + method + " to " + url.value(); }))
        return StepOutcome::success (std::move (r));

    action::Params params { { "url", url.value() }, { "method", method } };
    if (! http.Body.empty())
    {
        auto body = tmpl::Resolve (http.Body, ctx.TmplCtx);
        if (! body.ok())
            return StepOutcome::failure ("resolving body for step " + quote (step.ID) + ": " + body.error());
        params["body"] = body.value();
    }
    for (const auto& [name, value] : http.Headers)
    {
        auto resolved = tmpl::Resolve (value, ctx.TmplCtx);
        if (! resolved.ok())
            return StepOutcome::failure ("resolving header " + quote (name) + " for step " + quote (step.ID) + ": " + resolved.error());
        params["header_" + name] = resolved.value();
    }

    auto httpAction = action::Get ("http");
    if (! httpAction.ok())
        return StepOutcome::failure (httpAction.error());

    auto response = Result<action::Outputs>::failure ("");
    if (const auto* outputs = runAction (*httpAction.value(), params, r, response))
    {
        const auto body = outputs->find ("stdout");
        if (body != outputs->end())
            r.StdoutRef = body->second;
        publishOutputs (ctx, step, *outputs, true);
    }
    return StepOutcome::success (std::move (r));
}

StepOutcome actionStep (RunContext& ctx, Mode mode, const plan::Step& step, StepResult r)
{
    auto found = action::Get (step.Action);
    if (! found.ok())
        return StepOutcome::failure (errors::makeRunError (errors::TOOL_NOT_FOUND, "unknown action " + quote (step.Action), {}, step.ID).Error());
    const action::Action& act = *found.value();

    action::Params params;
    for (const auto& [name, value] : step.Params)
    {
        auto resolved = tmpl::Resolve (value, ctx.TmplCtx);
        if (! resolved.ok())
            return StepOutcome::failure ("resolving param " + quote (name) + " for step " + quote (step.ID) + ": " + resolved.error());
        params[name] = resolved.value();
    }

    // File parameters are relative to the run's directory; the "path" of the
    // JSON actions is a key path inside the document.
    const bool pathIsKeyPath = step.Action == "json.get" || step.Action == "json.set";
    for (auto& [name, value] : params)
    {
        const bool namesFile = name == "file" || (name == "path" && ! pathIsKeyPath);
        if (namesFile && ! ctx.WorkDir.empty() && (value.empty() || value[0] != '/'))
            value = support::join ({ ctx.WorkDir, value });
    }

    // Explain shows the action's own description too.
    if (mode == ModeExplain)
    {
        r.Command = "action: " + step.Action;
        r.DryRunInfo = act.DryRun (params);
    }
    if (describedInstead (ctx, mode, step, r, [&] { return act.DryRun (params); }))
        return StepOutcome::success (std::move (r));

    auto outcome = Result<action::Outputs>::failure ("");
    if (const auto* outputs = runAction (act, params, r, outcome))
        publishOutputs (ctx, step, *outputs, false);
    return StepOutcome::success (std::move (r));
}

StepOutcome executeStep (RunContext& ctx, Mode mode, const plan::Step& step)
{
    StepResult r;
    r.ID = step.ID;
    r.Description = step.Description;
    // The first kind present wins: run, then http. Whatever is left counts as an action, and the
    // lookup there turns an unknown name into an error.
    if (! step.Run.empty())
        return shellStep (ctx, mode, step, std::move (r));
    if (step.HTTP)
        return httpStep (ctx, mode, step, std::move (r));
    return actionStep (ctx, mode, step, std::move (r));
}
} // namespace

pelvane::Result<artifact::Result> Execute (const plan::Plan& p, RunContext& ctx, Mode mode)
{
    using Outcome = pelvane::Result<artifact::Result>;

    artifact::Result result;
    result.RunID = ctx.RunID;
    result.Success = true;

    std::optional<artifact::Store> store;
    if (mode == ModeRun)
    {
        auto created = artifact::Store::New (ctx.RunID, ctx.WorkDir);
        if (! created.ok())
            return Outcome::failure (created.error());
        store = created.value();
        result.Artifacts.push_back (store->BaseDir);
    }

    bool stopped = false;
    for (const auto& step : p.Steps)
    {
        if (stopped)
        {
            StepResult skipped;
            skipped.ID = step.ID;
            skipped.Status = "skipped";
            result.Steps.push_back (std::move (skipped));
            continue;
        }

        auto handled = executeStep (ctx, mode, step);
        if (! handled.ok())
            return Outcome::failure (handled.error());
        const StepResult& r = handled.value();
        result.Steps.push_back (r);

        if (r.Status == "failed")
        {
            stopped = true;
            result.Success = false;
            result.FailedStepID = step.ID;
            result.Errors.push_back (errors::makeRunError (errors::STEP_FAILED,
                                                  "step " + quote (step.ID) + " failed with exit code " + std::to_string (r.ExitCode),
                                                  "Check " + r.StderrRef + " for details", step.ID));
        }
        else if (r.Status == "blocked")
        {
            stopped = true;
            result.Success = false;
            result.FailedStepID = step.ID;
            result.Errors.push_back (errors::makeRunError (errors::SIDE_EFFECT_BLOCKED,
                                                  "step " + quote (step.ID) + " is destructive and --approve was not set",
                                                  "Re-run with --approve to allow destructive steps", step.ID));
        }
        else if (store && r.Status == "success")
        {
            // Losing a step file does not change the run's outcome.
            (void) store->WriteStepOutput (step.ID, r.StdoutRef, r.StderrRef);
        }
    }

    if (store)
        (void) store->WriteResult (result);
    return Outcome::success (std::move (result));
}

} // namespace pelvane::engine
