#pragma once

#include "support/result.h"
#include "template/pieces.h"

#include <map>
#include <string>
#include <string_view>

namespace pelvane::tmpl
{

struct Context
{
    std::map<std::string, std::string> Inputs;                              // defaults filled in
    std::map<std::string, std::map<std::string, std::string>> StepOutputs;  // step id -> output -> value
};

// Replaces step-output references (one pass over the given text), then input
// references in that result (inserted values included). The last failure of
// a pass is reported; a step failure skips the input pass. No escaping.
// Any thread.
Result<std::string> Resolve (std::string_view s, const Context& ctx);

// The same text and errors as Resolve, split into what the author wrote and
// what substitutions inserted. A reference the input pass finds is a value in
// its whole span, even where it was partly written by the author.
Result<Pieces> resolveParts (std::string_view s, const Context& ctx);

} // namespace pelvane::tmpl
