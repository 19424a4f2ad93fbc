/*
 * Splits a finite double into its shortest round-trip digits and a decimal exponent, then lays
 * those digits out in plain positional notation; the sign is dropped on the way.
 */
#include "support/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace pelvane::support
{

ShortestDecimal shortestDecimal (double x)
{
    char buf[64];
    auto res = std::to_chars (buf, buf + sizeof buf, std::fabs (x), std::chars_format::scientific);
    std::string_view s (buf, static_cast<std::size_t> (res.ptr - buf));
    const auto e = s.find ('e');
    ShortestDecimal d;
    for (char c : s.substr (0, e))
        if (c != '.')
            d.digits += c;
    // With no precision given, to_chars yields the fewest digits that round-trip, so 12.5 arrives
    // as "1.25e+01" and becomes digits "125", exp 1.
    d.exp = std::atoi (std::string (s.substr (e + 1)).c_str());
    return d;
}

std::string fixedLayout (const ShortestDecimal& d)
{
    const auto& digits = d.digits;
    const int exp = d.exp;
    const int nd = static_cast<int> (digits.size());
    std::string out;
    if (exp < 0)
    {
        out += "0.";
        out.append (static_cast<std::size_t> (-exp - 1), '0');
        out += digits;
    }
    else if (exp + 1 >= nd)
    {
        out += digits;
        out.append (static_cast<std::size_t> (exp + 1 - nd), '0');
    }
    else
    {
        // The point falls inside the digits: "125" with exp 1 splits into "12" and "5", giving
        // 12.5.
        out += digits.substr (0, static_cast<std::size_t> (exp + 1));
        out += '.';
        out += digits.substr (static_cast<std::size_t> (exp + 1));
    }
    return out;
}

} // namespace pelvane::support
