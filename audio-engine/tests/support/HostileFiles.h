#pragma once

// Files that lie, block or overflow, as users and their tools leave them
// lying around: headers that claim far more audio than the file holds, a
// channel count no player can hold, project XML nested past any sane depth,
// FIFOs that would block whoever opens them. Each writer makes one small
// file at the given path. Test thread only.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace nuvtest
{
namespace hostile
{
inline void put32le (std::ofstream& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.put (static_cast<char> ((v >> (8 * i)) & 0xff));
}

inline void put16le (std::ofstream& out, std::uint16_t v)
{
    out.put (static_cast<char> (v & 0xff));
    out.put (static_cast<char> (v >> 8));
}

inline void put32be (std::ofstream& out, std::uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        out.put (static_cast<char> ((v >> (8 * i)) & 0xff));
}

inline void put16be (std::ofstream& out, std::uint16_t v)
{
    out.put (static_cast<char> (v >> 8));
    out.put (static_cast<char> (v & 0xff));
}

// A PCM WAV whose RIFF and data sizes say claimedDataBytes while the file
// holds realFrames frames of a quiet ramp behind the header.
inline void writeLyingWav (const std::string& path, std::uint32_t claimedDataBytes, std::uint32_t realFrames,
                           std::uint16_t channels = 1, std::uint16_t bitsPerSample = 16, std::uint32_t sampleRate = 44100)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    const std::uint16_t blockAlign = static_cast<std::uint16_t> (std::max (1, channels * bitsPerSample / 8));
    out.write ("RIFF", 4);
    put32le (out, claimedDataBytes > 0xffffffffu - 36 ? 0xffffffffu : claimedDataBytes + 36);
    out.write ("WAVEfmt ", 8);
    put32le (out, 16);
    put16le (out, 1);
    put16le (out, channels);
    put32le (out, sampleRate);
    put32le (out, sampleRate * blockAlign);
    put16le (out, blockAlign);
    put16le (out, bitsPerSample);
    out.write ("data", 4);
    put32le (out, claimedDataBytes);
    const std::uint64_t bytes = std::uint64_t (realFrames) * blockAlign;
    for (std::uint64_t i = 0; i < bytes; ++i)
        out.put (static_cast<char> ((i * 7) & 0x3f));
}

// A 16-bit AIFF whose COMM chunk claims claimedFrames frames, and whose FORM
// and SSND sizes claim as much, over a sound-data chunk of realFrames.
inline void writeLyingAiff (const std::string& path, std::uint32_t claimedFrames, std::uint32_t realFrames,
                            std::uint16_t channels = 1)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    const std::uint64_t claimedBytes = std::uint64_t (claimedFrames) * 2 * channels;
    const auto claimedSize = [&] (std::uint64_t fixed) {
        return static_cast<std::uint32_t> (std::min<std::uint64_t> (fixed + claimedBytes, 0x7ffffff0u));
    };
    const std::uint64_t soundBytes = std::uint64_t (realFrames) * 2 * channels;
    out.write ("FORM", 4);
    put32be (out, claimedSize (4 + 8 + 18 + 8 + 8));
    out.write ("AIFF", 4);
    out.write ("COMM", 4);
    put32be (out, 18);
    put16be (out, channels);
    put32be (out, claimedFrames);
    put16be (out, 16);
    // 44100 as an 80-bit extended float.
    const unsigned char rate[10] = { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 };
    out.write (reinterpret_cast<const char*> (rate), sizeof (rate));
    out.write ("SSND", 4);
    put32be (out, claimedSize (8));
    put32be (out, 0);
    put32be (out, 0);
    for (std::uint64_t i = 0; i < soundBytes; ++i)
        out.put (static_cast<char> ((i * 5) & 0x3f));
}

// A FLAC stream whose STREAMINFO claims totalFrames stereo 16-bit frames at
// 44100 Hz and that holds no audio frame at all.
inline void writeLyingFlac (const std::string& path, std::uint64_t totalFrames)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write ("fLaC", 4);
    out.put (static_cast<char> (0x80));   // last metadata block, STREAMINFO
    out.put (0);
    out.put (0);
    out.put (34);
    put16be (out, 4096);   // min block size
    put16be (out, 4096);   // max block size
    for (int i = 0; i < 6; ++i)
        out.put (0);   // min and max frame size unknown
    // 20 bits rate, 3 bits channels - 1, 5 bits bits - 1, 36 bits total samples.
    const std::uint64_t packed = (std::uint64_t (44100) << 44) | (std::uint64_t (1) << 41) | (std::uint64_t (15) << 36)
                                 | (totalFrames & 0xfffffffffull);
    for (int i = 7; i >= 0; --i)
        out.put (static_cast<char> ((packed >> (8 * i)) & 0xff));
    for (int i = 0; i < 16; ++i)
        out.put (0);   // MD5 unknown
}

// A project whose elements nest `depth` levels below <EDIT>.
inline void writeDeepProject (const std::string& path, int depth)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EDIT>";
    for (int i = 0; i < depth; ++i)
        out << "<a>";
    for (int i = 0; i < depth; ++i)
        out << "</a>";
    out << "</EDIT>\n";
}

// A FIFO at path (replacing whatever is there), and a symbolic link to it.
inline void makeFifo (const std::string& path, const std::string& linkPath = {})
{
    std::error_code ignored;
    std::filesystem::remove (path, ignored);
    ::mkfifo (path.c_str(), 0600);
    if (! linkPath.empty())
    {
        std::filesystem::remove (linkPath, ignored);
        std::filesystem::create_symlink (path, linkPath, ignored);
    }
}
} // namespace hostile
} // namespace nuvtest
