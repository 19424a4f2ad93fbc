/*
 * Turns a nanosecond count into short duration text by rounding to milliseconds first and
 * splitting that into units afterwards, so a carry reaches the larger units.
 */
#include "support/duration.h"

namespace pelvane::support
{

std::string formatDuration (std::int64_t ns)
{
    const bool negative = ns < 0;
    // Work on the magnitude; a duration is never near the int64 limits here.
    const std::uint64_t mag = negative ? static_cast<std::uint64_t> (-(ns + 1)) + 1 : static_cast<std::uint64_t> (ns);
    const std::uint64_t ms = (mag + 500000) / 1000000;

    // The sign depends on the rounded value, so -400000 ns gives "0s" and not "-0s".
    std::string out = negative && ms > 0 ? "-" : "";
    if (ms == 0)
        return "0s";
    if (ms < 1000)
        return out + std::to_string (ms) + "ms";

    const std::uint64_t hours = ms / 3600000;
    const std::uint64_t minutes = (ms / 60000) % 60;
    const std::uint64_t seconds = (ms / 1000) % 60;
    const std::uint64_t frac = ms % 1000;

    if (hours > 0)
        out += std::to_string (hours) + "h";
    if (hours > 0 || minutes > 0)
        out += std::to_string (minutes) + "m";
    out += std::to_string (seconds);
    if (frac > 0)
    {
        // Pads to three places before trimming: 50 ms becomes "050", then "05". frac is above
        // zero, so the trimming stops at a nonzero digit.
        std::string f = std::to_string (frac);
        f.insert (0, 3 - f.size(), '0');
        while (f.back() == '0')
            f.pop_back();
        out += "." + f;
    }
    return out + "s";
}

} // namespace pelvane::support
