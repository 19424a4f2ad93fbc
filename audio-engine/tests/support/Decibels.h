#pragma once

#include <cmath>

namespace nuvtest
{
// A gain in dBFS; silence reads as -200 dB, below every threshold a test uses.
inline double toDb (float gain)
{
    return gain > 0.0f ? 20.0 * std::log10 (gain) : -200.0;
}
} // namespace nuvtest
