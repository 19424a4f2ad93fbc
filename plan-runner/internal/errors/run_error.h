#pragma once

#include <string>

namespace pelvane::support
{
class JsonWriter;
}

namespace pelvane::errors
{

inline constexpr const char* VALIDATION_ERROR = "VALIDATION_ERROR";
inline constexpr const char* TOOL_NOT_FOUND = "TOOL_NOT_FOUND";
inline constexpr const char* STEP_FAILED = "STEP_FAILED";
inline constexpr const char* SIDE_EFFECT_BLOCKED = "SIDE_EFFECT_BLOCKED";

// A structured error: a record that also has an error text. The functions
// here work on their arguments alone: any thread.
struct RunError
{
    std::string Type;
    std::string Message;
    std::string StepID;     // empty for validation errors
    bool Retryable = false; // nothing sets it; always written
    std::string Hint;

    // "[TYPE] step ID: message", or "[TYPE] message" without a step id.
    std::string Error() const;
};

RunError makeRunError (std::string type, std::string message, std::string hint = {}, std::string stepID = {});

// Keys: type, message, step_id (omitted when empty), retryable, hint (omitted when empty).
void writeRunError (support::JsonWriter& w, const RunError& e);

} // namespace pelvane::errors
