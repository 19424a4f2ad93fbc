#include "errors/run_error.h"

#include "support/json_write.h"

namespace pelvane::errors
{

std::string RunError::Error() const
{
    if (! StepID.empty())
        return "[" + Type + "] step " + StepID + ": " + Message;
    return "[" + Type + "] " + Message;
}

RunError makeRunError (std::string type, std::string message, std::string hint, std::string stepID)
{
    RunError e;
    e.Type = std::move (type);
    e.Message = std::move (message);
    e.Hint = std::move (hint);
    e.StepID = std::move (stepID);
    return e;
}

void writeRunError (support::JsonWriter& w, const RunError& e)
{
    w.beginObject();
    w.key ("type").string (e.Type);
    w.key ("message").string (e.Message);
    if (! e.StepID.empty())
        w.key ("step_id").string (e.StepID);
    w.key ("retryable").boolean (e.Retryable);
    if (! e.Hint.empty())
        w.key ("hint").string (e.Hint);
    w.endObject();
}

} // namespace pelvane::errors
