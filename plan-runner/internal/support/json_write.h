#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::support
{

// The functions: any thread. A JsonWriter is used by one thread at a time.

// Appends s as a JSON string literal (with its quotes). Escapes ", \, control
// bytes (\n \r \t \b \f, else \u00xx), <, >, &, U+2028 and U+2029; every
// invalid UTF-8 byte becomes \ufffd. Valid UTF-8 stays raw.
void appendJsonString (std::string& out, std::string_view s);
std::string jsonString (std::string_view s);

// A double as the result documents and json.set write it: shortest digits,
// exponent form below 1e-6 and from 1e21 on, plain decimals otherwise.
std::string formatJsonDouble (double x);

// A streaming writer with two layouts: compact (no whitespace) and indented
// (two blanks per level, "key": value, empty containers on one line, no
// trailing newline).
class JsonWriter
{
public:
    explicit JsonWriter (bool indented = false);

    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key (std::string_view name);

    JsonWriter& string (std::string_view s);
    JsonWriter& int64 (std::int64_t v);
    JsonWriter& number (double v);
    JsonWriter& boolean (bool v);
    JsonWriter& null();

    // A parsed document; object keys come out in the map's (byte-sorted)
    // order. With numbersAsDoubles every number is written as a double.
    JsonWriter& value (const nlohmann::json& v, bool numbersAsDoubles = false);

    const std::string& str() const { return out; }
    std::string take() { return std::move (out); }

private:
    struct Level
    {
        bool isObject;
        int count;
    };

    void beforeValue();
    void newline (std::size_t depth);
    JsonWriter& close (char bracket);

    std::string out;
    bool indented;
    bool afterKey = false;
    std::vector<Level> stack;
};

// A whole document in one call.
std::string writeValue (const nlohmann::json& v, bool indented = false, bool numbersAsDoubles = false);

} // namespace pelvane::support
