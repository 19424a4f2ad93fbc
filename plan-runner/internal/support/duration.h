#pragma once

#include <cstdint>
#include <string>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// An elapsed time, rounded to the millisecond (halves away from zero):
// "0s", "<n>ms" under a second, else [Hh][Mm]S[.fff]s, e.g. 2.5s, 1m0s,
// 1h0m0.001s.
std::string formatDuration (std::int64_t nanoseconds);

} // namespace pelvane::support
