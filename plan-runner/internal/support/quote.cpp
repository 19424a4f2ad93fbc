/*
 * Turns arbitrary bytes into one double-quoted text. ASCII is handled byte by byte through a
 * switch, while anything from 0x80 up goes through decodeRune(), and isPrintableRune() then
 * decides between copying the rune and escaping it. Bytes that do not decode are escaped one at a
 * time, so bad input never stops the loop.
 */
#include "support/quote.h"

#include "support/utf8.h"

namespace pelvane::support
{

namespace
{
const char* const hexDigits = "0123456789abcdef";

// Writes exactly width lower-case digits, highest first, with leading zeros; 0xA0 at width 4 gives
// "00a0". Digits beyond the width would be lost, so callers choose a width that fits.
void appendHex (std::string& out, unsigned long v, int width)
{
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
        out += hexDigits[(v >> shift) & 0x0F];
}
} // namespace

// Works by exclusion: a rune not caught by one of the ranges counts as printable, unassigned code
// points among them.
bool isPrintableRune (char32_t r)
{
    if (r < 0x20 || r == 0x7F)
        return false;
    if (r >= 0x80 && r <= 0xA0) // C1 controls and NO-BREAK SPACE
        return false;
    if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x1680 || r == 0x180E)
        return false;
    if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x2064)
        || (r >= 0x2066 && r <= 0x206F))
        return false;
    if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
        return false;
    // Private use areas.
    if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xF0000 && r <= 0xFFFFD) || (r >= 0x100000 && r <= 0x10FFFD))
        return false;
    // Noncharacters U+nFFFE/U+nFFFF in the upper planes.
    if ((r & 0xFFFE) == 0xFFFE)
        return false;
    return true;
}

std::string quote (std::string_view s)
{
    std::string out = "\"";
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
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    // The named escapes were taken by the cases above; what is left of the control
                    // bytes gets the two-digit form, such as \x1b.
                    if (c < 0x20 || c == 0x7F)
                    {
                        out += "\\x";
                        appendHex (out, c, 2);
                    }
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
            // Only this byte is escaped and skipped, since the next one may start a valid rune.
            out += "\\x";
            appendHex (out, c, 2);
            ++i;
            continue;
        }
        // The original bytes are copied, so nothing has to be encoded again.
        if (isPrintableRune (r))
            out.append (s.substr (i, static_cast<std::size_t> (len)));
        else if (r < 0x10000)
        {
            out += "\\u";
            appendHex (out, r, 4);
        }
        else
        {
            out += "\\U";
            appendHex (out, r, 8);
        }
        i += static_cast<std::size_t> (len);
    }
    out += '"';
    return out;
}

} // namespace pelvane::support
