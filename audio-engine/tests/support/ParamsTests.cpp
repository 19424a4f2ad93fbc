// The typed parameter reader: defaults, JSON kinds and the range of the type
// a number is read into.

#include "support/Params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using nlohmann::json;

namespace
{
// Builds the complete what() text of the JSON library's type error 302. The table compares whole
// strings, so a changed word or a missing bracket fails the row.
std::string typeMismatch (const std::string& expected, const std::string& actual)
{
    return "[json.exception.type_error.302] type must be " + expected + ", but is " + actual;
}

// Expected text for a number of the right JSON kind that its C++ type cannot hold. The value is
// given as JSON prints it: the integer 2147483648 appears as "2147483648", the float as
// "2147483648.0".
std::string outOfRange (const std::string& key, const std::string& range, const std::string& value)
{
    return "[json.exception.type_error.302] parameter \"" + key + "\" must be a number from " + range + ", but is "
           + value;
}

// What reading "v" from {"v": <json>} gives: the value as JSON, or the error text.
struct Case
{
    // Used for the failure trace and nowhere else; the type actually read comes from the reader()
    // argument.
    std::string kind;
    std::string paramsText;
    // Holds the read with its C++ type erased, so bool, number and string reads fit in one table.
    std::function<json (const json&)> read;
    json expected;            // when no error
    std::string errorText;    // empty: the read succeeds
};

// T is deduced from the fallback and picks the type under test: reader (0) reads an int, reader
// (3u) an unsigned, reader (0.5f) a float and reader ("x") passes a const char*. A changed literal
// suffix therefore changes what a row tests.
template <typename T>
std::function<json (const json&)> reader (T fallback)
{
    // Wrapping the result in json lets one comparison serve all types; JSON numbers compare by
    // value, so an unsigned 3 equals the int 3 in the table.
    return [fallback] (const json& params) { return json (readParam (params, "v", fallback)); };
}

// Runs a table of reads. A row with an empty errorText must give its expected value, and any other
// row must throw exactly that text.
TEST (ParamsTest, ReadsEachKindWithItsDefaultAndRejectsWhatDoesNotFit)
{
    const std::string intRange = "-2147483648 to 2147483647";
    const std::string int64Range = "-9223372036854775808 to 9223372036854775807";

    // Rows that must fail carry nullptr as expected, which is not looked at. The limits apply
    // after the fraction is dropped: -0.5 becomes 0 and fits an unsigned, -1.5 becomes -1 and does
    // not, and 2147483647.99 still fits an int. The int64 row at 2^63 matters because the largest
    // int64 rounds up to 2^63 as a double, so a plain "not above the maximum" check in doubles
    // would accept it. Float rows use values such as 0.5 and -2.25 that are exact in binary, so
    // they equal the double literals.
    const std::vector<Case> cases = {
        // Absent keys give the default, whatever the kind.
        { "bool", "{}", reader (true), true, "" },
        { "double", "{}", reader (120.0), 120.0, "" },
        { "float", "{}", reader (0.5f), 0.5, "" },
        { "int", "{}", reader (512), 512, "" },
        { "int64", "{}", reader (std::int64_t { -7 }), -7, "" },
        { "unsigned", "{}", reader (3u), 3, "" },
        { "string", R"({"other":1})", reader ("fallback"), "fallback", "" },

        // Present keys of the right kind.
        { "bool", R"({"v":false})", reader (true), false, "" },
        { "double", R"({"v":3.5})", reader (0.0), 3.5, "" },
        { "double from integer", R"({"v":1000})", reader (0.0), 1000.0, "" },
        { "double from huge integer", R"({"v":18446744073709551615})", reader (0.0), 18446744073709551615.0, "" },
        { "float", R"({"v":-2.25})", reader (0.0f), -2.25, "" },
        { "string", R"({"v":"Grüße"})", reader (std::string()), "Grüße", "" },
        { "string, empty", R"({"v":""})", reader ("x"), "", "" },

        // Integers: a fraction is dropped, the limits of the type hold.
        { "int from fraction", R"({"v":5.9})", reader (0), 5, "" },
        { "int from negative fraction", R"({"v":-5.9})", reader (0), -5, "" },
        { "int at its top", R"({"v":2147483647})", reader (0), 2147483647, "" },
        { "int at its bottom", R"({"v":-2147483648})", reader (0), -2147483648LL, "" },
        { "int from float at its bottom", R"({"v":-2147483648.0})", reader (0), -2147483648LL, "" },
        { "int from float just under its top", R"({"v":2147483647.99})", reader (0), 2147483647, "" },
        { "int64 at its top", R"({"v":9223372036854775807})", reader (std::int64_t { 0 }),
          std::numeric_limits<std::int64_t>::max(), "" },
        { "unsigned from negative fraction", R"({"v":-0.5})", reader (1u), 0, "" },

        { "int one past its top", R"({"v":2147483648})", reader (0), nullptr,
          outOfRange ("v", intRange, "2147483648") },
        { "int one past its bottom", R"({"v":-2147483649})", reader (0), nullptr,
          outOfRange ("v", intRange, "-2147483649") },
        { "int from a huge float", R"({"v":1e20})", reader (0), nullptr, outOfRange ("v", intRange, "1e+20") },
        { "int from float at 2^31", R"({"v":2147483648.0})", reader (0), nullptr,
          outOfRange ("v", intRange, "2147483648.0") },
        { "int from a huge unsigned", R"({"v":18446744073709551615})", reader (0), nullptr,
          outOfRange ("v", intRange, "18446744073709551615") },
        { "int64 from float at 2^63", R"({"v":9223372036854775808.0})", reader (std::int64_t { 0 }), nullptr,
          outOfRange ("v", int64Range, "9.223372036854776e+18") },
        { "int64 from -1e300", R"({"v":-1e300})", reader (std::int64_t { 0 }), nullptr,
          outOfRange ("v", int64Range, "-1e+300") },
        { "unsigned from -1", R"({"v":-1})", reader (1u), nullptr, outOfRange ("v", "0 to 4294967295", "-1") },
        { "unsigned from -1.5", R"({"v":-1.5})", reader (1u), nullptr, outOfRange ("v", "0 to 4294967295", "-1.5") },
        { "unsigned past its top", R"({"v":4294967296})", reader (1u), nullptr,
          outOfRange ("v", "0 to 4294967295", "4294967296") },
        { "float from 1e300", R"({"v":1e300})", reader (0.0f), nullptr,
          outOfRange ("v", "-3.4028234663852886e+38 to 3.4028234663852886e+38", "1e+300") },

        // Wrong JSON kinds fail with the JSON reader's own text.
        { "double from string", R"({"v":"fast"})", reader (0.0), nullptr, typeMismatch ("number", "string") },
        { "double from bool", R"({"v":true})", reader (0.0), nullptr, typeMismatch ("number", "boolean") },
        { "int from bool", R"({"v":false})", reader (0), nullptr, typeMismatch ("number", "boolean") },
        { "int from string", R"({"v":"3"})", reader (0), nullptr, typeMismatch ("number", "string") },
        { "int from null", R"({"v":null})", reader (0), nullptr, typeMismatch ("number", "null") },
        { "unsigned from array", R"({"v":[1]})", reader (0u), nullptr, typeMismatch ("number", "array") },
        { "float from object", R"({"v":{}})", reader (0.0f), nullptr, typeMismatch ("number", "object") },
        { "bool from number", R"({"v":1})", reader (false), nullptr, typeMismatch ("boolean", "number") },
        { "string from number", R"({"v":1})", reader (""), nullptr, typeMismatch ("string", "number") },

        // Params that are not an object cannot be read from at all.
        { "from an array", "[1,2]", reader (0.0), nullptr,
          "[json.exception.type_error.306] cannot use value() with array" },
        { "from null", "null", reader (0), nullptr, "[json.exception.type_error.306] cannot use value() with null" },
    };

    for (const auto& c : cases)
    {
        // Names the row in any failure reported below, since all rows share the same assertion
        // lines.
        SCOPED_TRACE (c.kind + " " + c.paramsText);
        // Parsing from text keeps the number kinds a request would have: 1000 is stored as an
        // integer, 3.5 as a float.
        const auto params = json::parse (c.paramsText);
        if (c.errorText.empty())
        {
            // An exception here is not caught and ends the whole test as failed, without trying
            // later rows.
            EXPECT_EQ (c.read (params), c.expected);
            continue;
        }

        try
        {
            // Returning at all is the failure; it is recorded without stopping, so the remaining
            // rows still run.
            const auto value = c.read (params);
            ADD_FAILURE() << "read " << value.dump() << " instead of failing";
        }
        catch (const json::type_error& e)
        {
            // Another exception type would escape this handler and fail the test, so the error
            // class is checked along with the text.
            EXPECT_EQ (std::string (e.what()), c.errorText);
        }
    }
}

// The reader's texts are the ones the JSON reader's own value() gave the
// handlers, so replies to wrongly typed parameters keep their bytes.
TEST (ParamsTest, TypeErrorsMatchTheJsonReadersOwnValueLookup)
{
    // Three objects whose "v" is not a number, then an array, a string and a number in place of
    // the object, so both the wrong-kind and the not-an-object errors are compared.
    const std::vector<std::string> paramsTexts = { R"({"v":"x"})", R"({"v":null})", R"({"v":true})", "[1]",
                                                   "\"text\"", "7" };
    for (const auto& text : paramsTexts)
    {
        const auto params = json::parse (text);
        // An empty string stands for "nothing was thrown" in the checks below.
        std::string ours, theirs;
        // Catches the library's base exception, so an error of another class shows up as a text
        // difference instead of ending the test.
        try { readParam (params, "v", 0.0); } catch (const json::exception& e) { ours = e.what(); }
        try { (void) params.value ("v", 0.0); } catch (const json::exception& e) { theirs = e.what(); }
        // Without this check, two reads that both succeed would leave two empty strings and pass
        // as equal.
        EXPECT_FALSE (ours.empty()) << text;
        EXPECT_EQ (ours, theirs) << text;
    }
}
} // namespace
