/*
 * Pins the exact bytes the JSON writer produces and the limits of the JSON reader. Strings and
 * doubles are checked alone, then within whole values in compact and indented layouts, then
 * through the chained writer. Failures come back inside the result, so ok() is asserted before a
 * parsed value is used.
 */
#include "support/json_read.h"
#include "support/json_write.h"

#include <gtest/gtest.h>

using namespace pelvane::support;

namespace
{
struct Case
{
    std::string in;
    std::string out;
};
} // namespace

TEST (SupportJsonString, EscapesAsTheDocumentsNeed)
{
    const Case cases[] = {
        { "plain", "\"plain\"" },
        { "<a & b>", "\"\\u003ca \\u0026 b\\u003e\"" },
        { "q\"b\\", "\"q\\\"b\\\\\"" },
        { "\n\r\t", "\"\\n\\r\\t\"" },
        { "\b\f", "\"\\b\\f\"" },
        { std::string ("\x01\x1f", 2), "\"\\u0001\\u001f\"" },
        { std::string ("\0", 1), "\"\\u0000\"" },
        { "\x7f/", "\"\x7f/\"" },
        { "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"" },
        { "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"" },
        { "\xe2\x82\x41", "\"\\ufffd\\ufffdA\"" },       // truncated 3-byte form
        { "\xc0\x80", "\"\\ufffd\\ufffd\"" },            // overlong NUL
        { "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"" }, // surrogate
        { "\xf5", "\"\\ufffd\"" },
        { "\x80x", "\"\\ufffdx\"" },
        { "ok\xf0\x9f\x98", "\"ok\\ufffd\\ufffd\\ufffd\"" }, // cut at the end
    };
    for (const auto& c : cases)
        EXPECT_EQ (jsonString (c.in), c.out) << c.in;
}

TEST (SupportJsonNumber, DoublesUseShortestDigitsLaidOutByHand)
{
    // Plain digits are used from 1e-6 up to, but not including, 1e21; beyond that the exponent is
    // written without padding, as in "1e-7". Shortest digits are filled up with zeros:
    // 12345678901234567890.0 needs only 17 digits, then gets "000".
    const std::pair<double, std::string> cases[] = {
        { 1.0, "1" },
        { 1e2, "100" },
        { 1e20, "100000000000000000000" },
        { 1e21, "1e+21" },
        { 1e-6, "0.000001" },
        { 1e-7, "1e-7" },
        { 0.1 + 0.2, "0.30000000000000004" },
        { 5e-324, "5e-324" },
        { 1.7976931348623157e308, "1.7976931348623157e+308" },
        { 12345678901234567890.0, "12345678901234567000" },
        { 0.0, "0" },
        { -0.0, "-0" },
        { -2.5, "-2.5" },
        { 123.456, "123.456" },
    };
    for (const auto& [x, s] : cases)
        EXPECT_EQ (formatJsonDouble (x), s) << s;
}

TEST (SupportJsonWriter, IndentedAndCompactLayouts)
{
    // Keys are expected sorted, since nlohmann::json keeps objects in key order by default. Empty
    // containers stay on one line even when indenting.
    auto doc = nlohmann::json::parse (R"({"b":{},"a":[1,{"x":[]}],"c":"<"})");
    EXPECT_EQ (writeValue (doc, false), R"({"a":[1,{"x":[]}],"b":{},"c":"\u003c"})");
    EXPECT_EQ (writeValue (doc, true),
               "{\n  \"a\": [\n    1,\n    {\n      \"x\": []\n    }\n  ],\n  \"b\": {},\n  \"c\": \"\\u003c\"\n}");
    EXPECT_EQ (writeValue (nlohmann::json::object(), true), "{}");
}

TEST (SupportJsonWriter, NumbersAsDoublesForDocuments)
{
    // With the third argument set, integers are written as doubles too, so "big" ends in 000
    // instead of 890.
    auto doc = parseJson (R"({"i":1,"f":1.0,"e":1E2,"big":12345678901234567890,"neg":-3})");
    ASSERT_TRUE (doc.ok()) << doc.error();
    EXPECT_EQ (writeValue (doc.value(), false, true), R"({"big":12345678901234567000,"e":100,"f":1,"i":1,"neg":-3})");
}

TEST (SupportJsonWriter, StreamingRecord)
{
    // Members keep the order of the calls, so "list" follows "ok" here, where sorted keys would
    // put it before "n".
    JsonWriter w (true);
    w.beginObject().key ("id").string ("a").key ("n").int64 (3).key ("ok").boolean (false);
    w.key ("list").beginArray().endArray().key ("z").null().endObject();
    EXPECT_EQ (w.str(), "{\n  \"id\": \"a\",\n  \"n\": 3,\n  \"ok\": false,\n  \"list\": [],\n  \"z\": null\n}");
}

TEST (SupportJsonRead, SanitisesInvalidUtf8AndLimitsDepth)
{
    auto r = parseJson ("{\"k\":\"a\xff\"}");
    ASSERT_TRUE (r.ok()) << r.error();
    EXPECT_EQ (r.value()["k"], "a\xef\xbf\xbd");

    // The nesting limit is inclusive: 10000 levels parse and 10001 do not.
    EXPECT_TRUE (parseJson (std::string (10000, '[') + std::string (10000, ']')).ok());
    auto deep = parseJson (std::string (10001, '[') + std::string (10001, ']'));
    EXPECT_FALSE (deep.ok());

    // Too large for a double, which must be an error and not infinity.
    EXPECT_FALSE (parseJson ("1e400").ok());
    EXPECT_FALSE (parseJson ("{} x").ok());
    EXPECT_FALSE (parseJson ("").ok());

    auto dup = parseJson (R"({"a":1,"a":2})");
    ASSERT_TRUE (dup.ok());
    EXPECT_EQ (dup.value()["a"], 2);

    // Stops after the first complete value, where parseJson rejects trailing text such as "{} x".
    auto first = parseFirstJson (R"({"a":1} trailing)");
    ASSERT_TRUE (first.ok()) << first.error();
    EXPECT_EQ (first.value()["a"], 1);
}
