/*
 * Writes JSON text, either from single calls on JsonWriter or from a whole nlohmann value. Values
 * and keys pass through beforeValue, which uses the stack of open containers and the afterKey flag
 * to place commas and line breaks. In an object, key must come before each value, and each begin
 * call needs its matching end call. Strings and doubles are formatted by free functions that also
 * work without a writer.
 */
#include "support/json_write.h"

#include "support/decimal.h"
#include "support/utf8.h"

#include <charconv>
#include <cmath>

namespace pelvane::support
{

namespace
{
const char* const hexDigits = "0123456789abcdef";

void appendU00 (std::string& out, unsigned char c)
{
    out += "\\u00";
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0x0F];
}

} // namespace

void appendJsonString (std::string& out, std::string_view s)
{
    out += '"';
    std::size_t i = 0;
    while (i < s.size())
    {
        const auto c = static_cast<unsigned char> (s[i]);
        if (c < 0x80)
        {
            switch (c)
            {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                // Escaped although JSON does not require it, which keeps the text from forming
                // tags or entities when embedded in HTML.
                case '<': case '>': case '&': appendU00 (out, c); break;
                default:
                    if (c < 0x20)
                        appendU00 (out, c);
                    else
                        out += static_cast<char> (c);
            }
            ++i;
            continue;
        }

        char32_t r;
        const int len = decodeRune (s, i, r);
        if (len == 0)
        {
            // Only one byte is skipped, so decoding resumes at the very next byte and a valid
            // character after a bad byte survives.
            out += "\\ufffd";
            ++i;
        }
        else if (r == 0x2028 || r == 0x2029)
        {
            // JSON allows these two separators raw, but older JavaScript treats them as line ends
            // inside string literals.
            out += r == 0x2028 ? "\\u2028" : "\\u2029";
            i += static_cast<std::size_t> (len);
        }
        else
        {
            out.append (s.substr (i, static_cast<std::size_t> (len)));
            i += static_cast<std::size_t> (len);
        }
    }
    out += '"';
}

std::string jsonString (std::string_view s)
{
    std::string out;
    appendJsonString (out, s);
    return out;
}

std::string formatJsonDouble (double x)
{
    // JSON has no notation for NaN or infinity.
    if (std::isnan (x) || std::isinf (x))
        return "null";
    // Zero must be handled before the range test below, which would otherwise send it to the
    // exponent form.
    if (x == 0)
        return std::signbit (x) ? "-0" : "0";

    const double ax = std::fabs (x);
    std::string out = std::signbit (x) ? "-" : "";

    // Very small and very large magnitudes use an exponent, the rest plain digits: 1e20 is written
    // out in full, while 1e21 becomes 1e+21.
    if (ax < 1e-6 || ax >= 1e21)
    {
        char buf[64];
        auto res = std::to_chars (buf, buf + sizeof buf, ax, std::chars_format::scientific);
        std::string s (buf, static_cast<std::size_t> (res.ptr - buf));
        // e-07 -> e-7
        const auto e = s.find ('e');
        // to_chars pads the exponent to two digits. Only negative ones can have a leading zero
        // here, since positive exponents start at 21; e-10 stays as it is.
        if (e + 3 < s.size() && s[e + 1] == '-' && s[e + 2] == '0')
            s.erase (e + 2, 1);
        return out + s;
    }

    return out + fixedLayout (shortestDecimal (ax));
}

JsonWriter::JsonWriter (bool indented_) : indented (indented_) {}

void JsonWriter::newline (std::size_t depth)
{
    out += '\n';
    out.append (depth * 2, ' ');
}

// Runs before each key and value. A value right after its key needs no separator, and a top-level
// value has no container to count in. Otherwise the item is counted in the innermost container,
// and a comma is written unless it is the first. For {"a":1,"b":2} the key "b" finds a count of 1
// and gets the comma, while 2 gets nothing.
void JsonWriter::beforeValue()
{
    if (afterKey)
    {
        afterKey = false;
        return;
    }
    if (stack.empty())
        return;
    auto& level = stack.back();
    if (level.count++ > 0)
        out += ',';
    if (indented)
        newline (stack.size());
}

JsonWriter& JsonWriter::beginObject()
{
    // Must run before the push, so that the new container counts as an item of its parent and not
    // of itself.
    beforeValue();
    out += '{';
    stack.push_back ({ true, 0 });
    return *this;
}

JsonWriter& JsonWriter::beginArray()
{
    beforeValue();
    out += '[';
    stack.push_back ({ false, 0 });
    return *this;
}

JsonWriter& JsonWriter::close (char bracket)
{
    // Read before the pop discards the count. An empty container closes on the same line, as {} or
    // [], even when indenting.
    const bool hadItems = ! stack.empty() && stack.back().count > 0;
    if (! stack.empty())
        stack.pop_back();
    if (indented && hadItems)
        newline (stack.size());
    out += bracket;
    return *this;
}

JsonWriter& JsonWriter::endObject() { return close ('}'); }
JsonWriter& JsonWriter::endArray() { return close (']'); }

JsonWriter& JsonWriter::key (std::string_view name)
{
    beforeValue();
    appendJsonString (out, name);
    out += indented ? ": " : ":";
    // Set last, because beforeValue above would otherwise take the key itself for a value.
    afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::string (std::string_view s)
{
    beforeValue();
    appendJsonString (out, s);
    return *this;
}

JsonWriter& JsonWriter::int64 (std::int64_t v)
{
    beforeValue();
    out += std::to_string (v);
    return *this;
}

JsonWriter& JsonWriter::number (double v)
{
    beforeValue();
    out += formatJsonDouble (v);
    return *this;
}

JsonWriter& JsonWriter::boolean (bool v)
{
    beforeValue();
    out += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null()
{
    beforeValue();
    out += "null";
    return *this;
}

// Walks the value recursively, so stack use grows with its nesting. Containers go through the same
// begin, key and end calls an outside caller would use, which keeps the separators right.
JsonWriter& JsonWriter::value (const nlohmann::json& v, bool numbersAsDoubles)
{
    using T = nlohmann::json::value_t;
    switch (v.type())
    {
        case T::object:
            beginObject();
            for (const auto& [k, item] : v.items())
            {
                key (k);
                value (item, numbersAsDoubles);
            }
            return endObject();
        case T::array:
            beginArray();
            for (const auto& item : v)
                value (item, numbersAsDoubles);
            return endArray();
        case T::string:
            return string (v.get_ref<const std::string&>());
        case T::boolean:
            return boolean (v.get<bool>());
        case T::number_integer:
            if (numbersAsDoubles)
                return number (static_cast<double> (v.get<std::int64_t>()));
            return int64 (v.get<std::int64_t>());
        case T::number_unsigned:
            if (numbersAsDoubles)
                return number (static_cast<double> (v.get<std::uint64_t>()));
            // Written directly because int64 cannot hold the upper half of the unsigned range,
            // such as 18446744073709551615.
            beforeValue();
            out += std::to_string (v.get<std::uint64_t>());
            return *this;
        case T::number_float:
            return number (v.get<double>());
        case T::null:
        case T::binary:
        case T::discarded:
        default:
            // Binary and discarded values have no JSON form and are written as null, so the output
            // stays well formed.
            return null();
    }
}

std::string writeValue (const nlohmann::json& v, bool indented, bool numbersAsDoubles)
{
    JsonWriter w (indented);
    w.value (v, numbersAsDoubles);
    return w.take();
}

} // namespace pelvane::support
