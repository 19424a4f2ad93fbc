/*
 * Fills 16 bytes from the kernel's random source, overwrites the version and variant bits, and
 * prints them as hex with hyphens.
 */
#include "support/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace pelvane::support
{

std::string newUuidV4()
{
    unsigned char b[16];
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there.
    while (got < sizeof b)
    {
        const ssize_t n = ::getrandom (b + got, sizeof b - got, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            std::fprintf (stderr, "pelvane: cannot read random bytes for a run id\n");
            std::abort();
        }
        got += static_cast<std::size_t> (n);
    }
    // Fixes the high half of byte 6 to 4 and the top two bits of byte 8 to 10, so 0xAB becomes
    // 0x4B and 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char> ((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char> ((b[8] & 0x3F) | 0x80);

    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve (36);
    for (int i = 0; i < 16; ++i)
    {
        // Hyphens before these bytes give the 8-4-4-4-12 groups: 32 digits and 4 hyphens fill the
        // reserved 36.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

} // namespace pelvane::support
