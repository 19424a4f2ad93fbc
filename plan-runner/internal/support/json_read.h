#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// Deepest nesting a parsed document may have; deeper input is a parse error,
// so the recursive writer and %v stay within the stack.
inline constexpr int maxJsonDepth = 10000;

// Parses exactly one JSON value (nothing but whitespace after it). Invalid
// UTF-8 bytes are first replaced with U+FFFD. Duplicate keys: the last wins.
// The error is the parser's own text.
Result<nlohmann::json> parseJson (std::string_view text);

// Parses the first JSON value of text and ignores whatever follows it.
Result<nlohmann::json> parseFirstJson (std::string_view text);

} // namespace pelvane::support
