#include "artifact/result.h"

#include "support/json_write.h"

namespace pelvane::artifact
{

namespace
{
void writeText (support::JsonWriter& w, const char* key, const std::string& value)
{
    if (! value.empty())
        w.key (key).string (value);
}

void writeStep (support::JsonWriter& w, const StepResult& s)
{
    w.beginObject();
    w.key ("id").string (s.ID);
    w.key ("status").string (s.Status);
    // A missing exit_code means 0; a command that ended with 3 gets "exit_code": 3.
    if (s.ExitCode != 0)
        w.key ("exit_code").int64 (s.ExitCode);
    writeText (w, "stdout_ref", s.StdoutRef);
    writeText (w, "stderr_ref", s.StderrRef);
    writeText (w, "duration", s.Duration);
    writeText (w, "description", s.Description);
    writeText (w, "command", s.Command);
    writeText (w, "dry_run_info", s.DryRunInfo);
    w.endObject();
}
} // namespace

std::string resultJson (const Result& r, bool indented)
{
    support::JsonWriter w (indented);
    w.beginObject();
    w.key ("run_id").string (r.RunID);
    w.key ("success").boolean (r.Success);
    writeText (w, "failed_step_id", r.FailedStepID);

    w.key ("steps").beginArray();
    for (const auto& s : r.Steps)
        writeStep (w, s);
    w.endArray();

    if (! r.Artifacts.empty())
    {
        w.key ("artifacts").beginArray();
        for (const auto& a : r.Artifacts)
            w.string (a);
        w.endArray();
    }
    if (! r.Errors.empty())
    {
        w.key ("errors").beginArray();
        for (const auto& e : r.Errors)
            errors::writeRunError (w, e);
        w.endArray();
    }
    w.endObject();
    return w.take();
}

} // namespace pelvane::artifact
