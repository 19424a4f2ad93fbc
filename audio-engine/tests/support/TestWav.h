/*
 * Writes one fixed header and then one 16-bit sample per frame, with each number copied straight
 * from memory, so the result is a valid WAV only on a little-endian host.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

namespace nuvtest
{
// Writes a 16-bit mono PCM WAV file of a sine (amplitude 0.5 by default).
inline void writeSineWav (const std::string& path, int sampleRate, double seconds, double frequency = 440.0,
                          double amplitude = 0.5)
{
    // A fractional frame is cut off. At 44100 Hz, 0.5 s gives 22050 frames and 44100 data bytes.
    const auto frames = static_cast<std::uint32_t> (sampleRate * seconds);
    const std::uint32_t dataBytes = frames * 2;
    std::ofstream out (path, std::ios::binary);
    auto u32 = [&out] (std::uint32_t v) { out.write (reinterpret_cast<const char*> (&v), 4); };
    auto u16 = [&out] (std::uint16_t v) { out.write (reinterpret_cast<const char*> (&v), 2); };
    out.write ("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 header bytes follow this field, then the
    // samples.
    u32 (36 + dataBytes);
    out.write ("WAVEfmt ", 8);
    u32 (16);
    u16 (1);
    u16 (1);
    u32 (static_cast<std::uint32_t> (sampleRate));
    u32 (static_cast<std::uint32_t> (sampleRate * 2));
    u16 (2);
    u16 (16);
    out.write ("data", 4);
    u32 (dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16 (static_cast<std::uint16_t> (
            static_cast<std::int16_t> (std::lround (32768.0 * amplitude * std::sin (2.0 * M_PI * frequency * i / sampleRate)))));
}
} // namespace nuvtest
