/*
 * Decodes, encodes and repairs UTF-8. decodeRune() holds the validity rules; decodeLastRune() and
 * sanitizeUtf8() lean on it, so they agree on what is invalid. A length of 0 is the sole failure
 * signal, and callers should read the rune only when the length is not 0.
 */
#include "support/utf8.h"

namespace pelvane::support
{

int decodeRune (std::string_view s, std::size_t i, char32_t& rune)
{
    const auto n = s.size();
    if (i >= n)
        return 0;

    const auto b0 = static_cast<unsigned char> (s[i]);
    if (b0 < 0x80)
    {
        rune = b0;
        return 1;
    }

    int len = 0;
    // Allowed range of the second byte, narrowed by some lead bytes. After E0 it starts at A0 and
    // after F0 at 90, which shuts out overlong forms; after ED it ends at 9F, before the
    // surrogates, and after F4 at 8F, the last block up to U+10FFFF. C0 and C1 could only begin
    // overlong forms and are refused as lead bytes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        len = 2;
    else if (b0 == 0xE0)
        len = 3, lo = 0xA0;
    else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
        len = 3;
    else if (b0 == 0xED)
        len = 3, hi = 0x9F;
    else if (b0 == 0xF0)
        len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
        len = 4;
    else if (b0 == 0xF4)
        len = 4, hi = 0x8F;
    else
        return 0;

    if (i + static_cast<std::size_t> (len) > n)
        return 0;

    const auto b1 = static_cast<unsigned char> (s[i + 1]);
    if (b1 < lo || b1 > hi)
        return 0;

    // The lead byte gives its low bits and each further byte adds six: E2 82 AC goes 0x2, 0x82,
    // 0x20AC.
    char32_t r = (len == 2) ? (b0 & 0x1F) : (len == 3) ? (b0 & 0x0F) : (b0 & 0x07);
    r = (r << 6) | (b1 & 0x3F);
    for (int k = 2; k < len; ++k)
    {
        const auto b = static_cast<unsigned char> (s[i + static_cast<std::size_t> (k)]);
        if (b < 0x80 || b > 0xBF)
            return 0;
        r = (r << 6) | (b & 0x3F);
    }
    rune = r;
    return len;
}

int decodeLastRune (std::string_view s, std::size_t end, char32_t& rune)
{
    if (end == 0 || end > s.size())
        return 0;

    // Step back over at most three continuation bytes to find a lead byte.
    std::size_t start = end - 1;
    const std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && (static_cast<unsigned char> (s[start]) & 0xC0) == 0x80)
        --start;

    // The rune found must end exactly at end. For "a" followed by a stray 80, the step back lands
    // on "a", whose length 1 does not reach end, so the result is 0 although rune was written.
    const int len = decodeRune (s, start, rune);
    if (len > 0 && start + static_cast<std::size_t> (len) == end)
        return len;
    return 0;
}

// Picks the shortest form by range and does not check r. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and
// the low six bits are 0x29.
void appendRune (std::string& out, char32_t r)
{
    if (r < 0x80)
        out += static_cast<char> (r);
    else if (r < 0x800)
    {
        out += static_cast<char> (0xC0 | (r >> 6));
        out += static_cast<char> (0x80 | (r & 0x3F));
    }
    else if (r < 0x10000)
    {
        out += static_cast<char> (0xE0 | (r >> 12));
        out += static_cast<char> (0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (r & 0x3F));
    }
    else
    {
        out += static_cast<char> (0xF0 | (r >> 18));
        out += static_cast<char> (0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char> (0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char> (0x80 | (r & 0x3F));
    }
}

std::string sanitizeUtf8 (std::string_view s)
{
    std::string out;
    out.reserve (s.size());
    std::size_t i = 0;
    while (i < s.size())
    {
        char32_t r;
        const int len = decodeRune (s, i, r);
        if (len == 0)
        {
            // One replacement for each bad byte, so a cut-off E2 82 gives two, and the output can
            // outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            ++i;
        }
        else
        {
            out.append (s.substr (i, static_cast<std::size_t> (len)));
            i += static_cast<std::size_t> (len);
        }
    }
    return out;
}

} // namespace pelvane::support
