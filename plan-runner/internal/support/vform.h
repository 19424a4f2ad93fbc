#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// The %v form of a double: shortest digits, in exponent form (at least two
// exponent digits) when the decimal exponent is below -4 or at least 6.
std::string vformDouble (double x);

// The %v form of a JSON value: strings unchanged, numbers as doubles, bools as
// written, null as <nil>, arrays as [a b], objects as map[k:v k2:v2].
std::string vform (const nlohmann::json& v);

} // namespace pelvane::support
