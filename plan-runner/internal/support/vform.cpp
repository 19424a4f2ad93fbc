/*
 * Renders JSON values as plain display text. vform() walks arrays and objects recursively and
 * sends numbers of all three JSON kinds through vformDouble(), so integers and floats follow the
 * same layout rules. Strings and keys are neither quoted nor escaped, so the text cannot be parsed
 * back reliably: ["a b","c"] and ["a","b","c"] both give [a b c].
 */
#include "support/vform.h"

#include "support/decimal.h"

#include <cmath>
#include <cstdlib>

namespace pelvane::support
{

std::string vformDouble (double x)
{
    if (std::isnan (x))
        return "NaN";
    if (std::isinf (x))
        return x > 0 ? "+Inf" : "-Inf";
    // Zero is answered before the digit search, and its sign is kept.
    if (x == 0)
        return std::signbit (x) ? "-0" : "0";

    const auto d = shortestDecimal (x);
    const auto& digits = d.digits;
    const int exp = d.exp;

    std::string out = std::signbit (x) ? "-" : "";
    const int nd = static_cast<int> (digits.size());
    // With 1234567 the exponent is 6, so the result is 1.234567e+06; 123456 has exponent 5 and
    // stays in plain decimals.
    if (exp < -4 || exp >= 6)
    {
        out += digits[0];
        if (nd > 1)
        {
            out += '.';
            out += digits.substr (1);
        }
        out += exp < 0 ? "e-" : "e+";
        const int ae = std::abs (exp);
        // Pads to two exponent digits; three-digit exponents are written in full.
        if (ae < 10)
            out += '0';
        out += std::to_string (ae);
        return out;
    }
    return out + fixedLayout (d);
}

std::string vform (const nlohmann::json& v)
{
    using T = nlohmann::json::value_t;
    switch (v.type())
    {
        case T::string:
            return v.get_ref<const std::string&>();
        case T::boolean:
            return v.get<bool>() ? "true" : "false";
        case T::number_integer:
            // The conversion rounds integers a double cannot hold: 9007199254740993 comes out as
            // 9.007199254740992e+15.
            return vformDouble (static_cast<double> (v.get<std::int64_t>()));
        case T::number_unsigned:
            return vformDouble (static_cast<double> (v.get<std::uint64_t>()));
        case T::number_float:
            return vformDouble (v.get<double>());
        case T::array:
        {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v)
            {
                if (! first)
                    out += ' ';
                first = false;
                out += vform (item);
            }
            return out + "]";
        }
        case T::object:
        {
            std::string out = "map[";
            bool first = true;
            // Entries come in the map's key order, so equal objects give equal text.
            for (const auto& [k, item] : v.items())
            {
                if (! first)
                    out += ' ';
                first = false;
                out += k;
                out += ':';
                out += vform (item);
            }
            return out + "]";
        }
        case T::null:
        default:
            return "<nil>";
    }
}

} // namespace pelvane::support
