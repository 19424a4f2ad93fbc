#include "support/trim.h"

#include "support/utf8.h"

namespace pelvane::support
{

bool is_space_rune (char32_t r)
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

std::string trim_space (std::string_view s)
{
    std::size_t start = 0;
    while (start < s.size())
    {
        char32_t r;
        const int len = decode_rune (s, start, r);
        if (len == 0 || ! is_space_rune (r))
            break;
        start += static_cast<std::size_t> (len);
    }

    std::size_t end = s.size();
    while (end > start)
    {
        char32_t r;
        const int len = decode_last_rune (s, end, r);
        if (len == 0 || end - static_cast<std::size_t> (len) < start || ! is_space_rune (r))
            break;
        end -= static_cast<std::size_t> (len);
    }
    return std::string (s.substr (start, end - start));
}

} // namespace pelvane::support
