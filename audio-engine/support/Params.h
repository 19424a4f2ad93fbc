#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>

// Reads one method parameter from a request's params with a default, in the
// type the handler works with: bool, double, float, std::string or any
// integer type. Every handler reads its parameters through these. Any
// thread: they only read the value.
//
//   const double bpm = readParam (params, "bpm", 120.0);
//   const int blockSize = readParam (params, "blockSize", 512);
//   const std::string name = readParam (params, "name", "");
//
// - An absent key gives the default.
// - A key present with the wrong JSON type throws the JSON reader's type
//   error ("type must be number, but is string"), and so do params that are
//   not an object ("cannot use value() with array"), so the request fails
//   with -32603 and "errorCode" "INTERNAL_ERROR".
// - Numbers convert between integer and floating point; a fraction is dropped
//   where an integer is read. true and false are not numbers.
// - A number outside the range of the type it is read into (1e20 or
//   -2147483649 for an int, -1 for an unsigned, 1e300 for a float) throws a
//   type error as well rather than being converted.
bool readParam (const nlohmann::json& params, const std::string& key, bool fallback);
double readParam (const nlohmann::json& params, const std::string& key, double fallback);
float readParam (const nlohmann::json& params, const std::string& key, float fallback);
std::string readParam (const nlohmann::json& params, const std::string& key, const std::string& fallback);
std::string readParam (const nlohmann::json& params, const std::string& key, const char* fallback);

// The check of a required text parameter, read above with "" as its default:
// throws "<key> is required" (a runtime error, so "errorCode"
// "INTERNAL_ERROR") when the text is empty, whether the key was absent or
// given as "". Kept apart from the read so that a handler reads all its
// parameters first, and a wrong JSON type of any of them fails before a
// missing one is reported:
//
//   const std::string trackId = readParam (params, "trackId", "");
//   const double pan = readParam (params, "pan", 0.0);
//   requireText (trackId, "trackId");
void requireText (const std::string& text, const std::string& key);

namespace paramdetail
{
std::int64_t readSigned (const nlohmann::json& params, const std::string& key, std::int64_t fallback,
                         std::int64_t lowest, std::int64_t highest);
std::uint64_t readUnsigned (const nlohmann::json& params, const std::string& key, std::uint64_t fallback,
                            std::uint64_t highest);
} // namespace paramdetail

template <std::integral T>
    requires (! std::same_as<T, bool>)
T readParam (const nlohmann::json& params, const std::string& key, T fallback)
{
    using Limits = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>)
        return static_cast<T> (paramdetail::readSigned (params, key, fallback, Limits::lowest(), Limits::max()));
    else
        return static_cast<T> (paramdetail::readUnsigned (params, key, fallback, Limits::max()));
}
