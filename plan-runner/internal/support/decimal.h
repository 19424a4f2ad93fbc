#pragma once

#include <string>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// The shortest digits that read back as the same double, and the decimal
// exponent of the first digit: |x| = d.ddd * 10^exp.
struct ShortestDecimal
{
    std::string digits;
    int exp = 0;
};

ShortestDecimal shortestDecimal (double x);

// The digits laid out without an exponent, padded with zeros as needed
// (1e20 -> 100000000000000000000, 1.5e-3 -> 0.0015). No sign.
std::string fixedLayout (const ShortestDecimal& d);

} // namespace pelvane::support
