/*
 * Trims by moving two byte offsets towards each other, decoding whole runes forwards from the
 * start and backwards from the end, and copies only the range left between them. Text made up of
 * white space alone is used up by the first loop and gives an empty string.
 */
#include "support/trim.h"

#include "support/utf8.h"

namespace pelvane::support
{

bool isSpaceRune (char32_t r)
{
    switch (r)
    {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

std::string trimSpace (std::string_view s)
{
    std::size_t start = 0;
    while (start < s.size())
    {
        char32_t r;
        const int len = decodeRune (s, start, r);
        // The length is tested first because r is not set when decoding fails.
        if (len == 0 || ! isSpaceRune (r))
            break;
        start += static_cast<std::size_t> (len);
    }

    std::size_t end = s.size();
    while (end > start)
    {
        char32_t r;
        const int len = decodeLastRune (s, end, r);
        // decodeLastRune() sees all of s and knows nothing of start, so the rune must also be
        // shown to lie inside the remaining range.
        if (len == 0 || end - static_cast<std::size_t> (len) < start || ! isSpaceRune (r))
            break;
        end -= static_cast<std::size_t> (len);
    }
    return std::string (s.substr (start, end - start));
}

} // namespace pelvane::support
