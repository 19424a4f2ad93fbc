#include "support/Params.h"

#include <cmath>
#include <limits>
#include <stdexcept>

using nlohmann::json;

namespace
{
// The value under the key, or null when the key is absent. Params that are
// not an object fail as the JSON reader's value() does, with its text.
const json* findParam (const json& params, const std::string& key)
{
    if (! params.is_object())
        throw json::type_error::create (306, "cannot use value() with " + std::string (params.type_name()), &params);

    const auto it = params.find (key);
    return it == params.end() ? nullptr : &*it;
}

[[noreturn]] void throwOutOfRange (const std::string& key, const json& value, const std::string& lowest,
                                   const std::string& highest)
{
    throw json::type_error::create (302, "parameter \"" + key + "\" must be a number from " + lowest + " to "
                                             + highest + ", but is " + value.dump(),
                                    &value);
}

// A float value read into an integer: the fraction is dropped, and what is
// left must lie in [lowest, limit) before it is converted.
double wholePart (const json& value, double lowest, double limit, const std::string& key,
                  const std::string& lowestText, const std::string& highestText)
{
    const double whole = std::trunc (value.get<double>());
    if (! (whole >= lowest && whole < limit))
        throwOutOfRange (key, value, lowestText, highestText);
    return whole;
}
} // namespace

bool readParam (const json& params, const std::string& key, bool fallback)
{
    const auto* value = findParam (params, key);
    return value == nullptr ? fallback : value->get<bool>();
}

double readParam (const json& params, const std::string& key, double fallback)
{
    const auto* value = findParam (params, key);
    return value == nullptr ? fallback : value->get<double>();
}

float readParam (const json& params, const std::string& key, float fallback)
{
    const auto* value = findParam (params, key);
    if (value == nullptr)
        return fallback;

    const double number = value->get<double>();
    constexpr double highest = std::numeric_limits<float>::max();
    if (std::abs (number) > highest)
        throwOutOfRange (key, *value, json (-highest).dump(), json (highest).dump());
    return static_cast<float> (number);
}

std::string readParam (const json& params, const std::string& key, const std::string& fallback)
{
    const auto* value = findParam (params, key);
    return value == nullptr ? fallback : value->get<std::string>();
}

std::string readParam (const json& params, const std::string& key, const char* fallback)
{
    return readParam (params, key, std::string (fallback));
}

void requireText (const std::string& text, const std::string& key)
{
    if (text.empty())
        throw std::runtime_error (key + " is required");
}

namespace paramdetail
{
std::int64_t readSigned (const json& params, const std::string& key, std::int64_t fallback, std::int64_t lowest,
                         std::int64_t highest)
{
    const auto* value = findParam (params, key);
    if (value == nullptr)
        return fallback;

    const auto lowestText = std::to_string (lowest);
    const auto highestText = std::to_string (highest);

    if (value->is_number_unsigned())
    {
        if (value->get<std::uint64_t>() > static_cast<std::uint64_t> (highest))
            throwOutOfRange (key, *value, lowestText, highestText);
        return value->get<std::int64_t>();
    }

    if (value->is_number_integer())
    {
        const auto number = value->get<std::int64_t>();
        if (number < lowest || number > highest)
            throwOutOfRange (key, *value, lowestText, highestText);
        return number;
    }

    if (value->is_number_float())
    {
        // lowest is minus a power of two: as a double it is exact, and so is
        // its negation, one past highest.
        const double limit = -static_cast<double> (lowest);
        return static_cast<std::int64_t> (
            wholePart (*value, static_cast<double> (lowest), limit, key, lowestText, highestText));
    }

    return value->get<std::int64_t>();   // not a number: the reader's type error
}

std::uint64_t readUnsigned (const json& params, const std::string& key, std::uint64_t fallback,
                            std::uint64_t highest)
{
    const auto* value = findParam (params, key);
    if (value == nullptr)
        return fallback;

    const std::string lowestText = "0";
    const auto highestText = std::to_string (highest);

    if (value->is_number_unsigned())
    {
        const auto number = value->get<std::uint64_t>();
        if (number > highest)
            throwOutOfRange (key, *value, lowestText, highestText);
        return number;
    }

    if (value->is_number_integer())
    {
        const auto number = value->get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t> (number) > highest)
            throwOutOfRange (key, *value, lowestText, highestText);
        return static_cast<std::uint64_t> (number);
    }

    if (value->is_number_float())
    {
        // highest + 1 is a power of two; half of it converts to double exactly.
        const double limit = static_cast<double> (highest / 2 + 1) * 2.0;
        return static_cast<std::uint64_t> (wholePart (*value, 0.0, limit, key, lowestText, highestText));
    }

    return value->get<std::uint64_t>();   // not a number: the reader's type error
}
} // namespace paramdetail
