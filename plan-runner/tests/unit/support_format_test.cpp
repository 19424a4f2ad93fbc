/*
 * Table-driven checks of small text helpers: quoting, printing JSON values, formatting durations,
 * trimming white space, cleaning and joining paths, and making random ids. The tables pair an
 * input with the exact bytes expected, and the loops stream the input so that a failing row can be
 * told from the others. The tests share no state and can run in any order. Ids differ on each
 * call, so that test checks form and distinctness instead of a fixed result.
 */
#include "support/duration.h"
#include "support/path.h"
#include "support/quote.h"
#include "support/trim.h"
#include "support/uuid.h"
#include "support/vform.h"

#include <gtest/gtest.h>

#include <set>

using namespace pelvane::support;

TEST (SupportQuote, EscapesLikeTheMessagesExpect)
{
    const std::pair<std::string, std::string> cases[] = {
        { "build", "\"build\"" },
        { "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"" },
        { std::string ("x\0y", 3), "\"x\\x00y\"" },
        { "\x1b\x7f", "\"\\x1b\\x7f\"" },
        { "a\xff", "\"a\\xff\"" },
        { "\xe2\x82\x41", "\"\\xe2\\x82A\"" },
        { "\xc2\xa0", "\"\\u00a0\"" },
        { "\xc2\x85", "\"\\u0085\"" },
        { "\xe2\x80\x8b", "\"\\u200b\"" },
        { "\xef\xbb\xbf", "\"\\ufeff\"" },
        { "\xf3\xb0\x80\x80", "\"\\U000f0000\"" },
        { "\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\"" },
        { "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (quote (in), out) << in;
}

TEST (SupportVform, JsonValuesInTheirDefaultForm)
{
    // Exponent form takes over from 1e6 upwards and below 1e-4, with at least two exponent digits.
    // Strings print bare even inside arrays, so an empty one leaves only its separator, as in "[
    // x]". Object keys come out sorted: "a" precedes "b" although the input has them the other way
    // round.
    const std::pair<std::string, std::string> cases[] = {
        { "1000000", "1e+06" },
        { "123456", "123456" },
        { "1234567", "1.234567e+06" },
        { "0.0001", "0.0001" },
        { "0.00001", "1e-05" },
        { "1e100", "1e+100" },
        { "-0.0", "-0" },
        { "1.5e-5", "1.5e-05" },
        { "5", "5" },
        { "2.5", "2.5" },
        { "\"text\"", "text" },
        { "true", "true" },
        { "null", "<nil>" },
        { "[\"\",\"x\"]", "[ x]" },
        { "{}", "map[]" },
        { R"({"b":[1,"x",null,true],"a":{"c":2}})", "map[a:map[c:2] b:[1 x <nil> true]]" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (vform (nlohmann::json::parse (in)), out) << in;
}

TEST (SupportDuration, RoundsToMillisecondsAndFormats)
{
    // Halves round up, and rounding comes before the units are chosen: 999'500'000 ns becomes 1000
    // ms and prints as "1s". The last row is 7384.12 s, that is 2 * 3600 + 3 * 60 + 4.12.
    const std::pair<std::int64_t, std::string> cases[] = {
        { 0, "0s" },
        { 499'000, "0s" },
        { 500'000, "1ms" },
        { 999'400'000, "999ms" },
        { 999'500'000, "1s" },
        { 2'500'000'000, "2.5s" },
        { 60'000'000'000, "1m0s" },
        { 63'250'000'000, "1m3.25s" },
        { 3'600'001'000'000, "1h0m0.001s" },
        { 7'384'120'000'000, "2h3m4.12s" },
    };
    for (const auto& [ns, out] : cases)
        EXPECT_EQ (formatDuration (ns), out) << ns;
}

TEST (SupportTrim, UnicodeWhiteSpaceOnly)
{
    // The two ends are trimmed independently: in "\x80 x " the stray byte protects the left side
    // while the trailing space still goes.
    const std::pair<std::string, std::string> cases[] = {
        { " \t1.2.3\n", "1.2.3" },
        { "\xc2\xa0x\xe3\x80\x80", "x" },
        { "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b" }, // U+200B is not space
        { "\xef\xbb\xbfx", "\xef\xbb\xbfx" },
        { "x \xff", "x \xff" },   // an invalid byte stops the trim
        { "\x80 x ", "\x80 x" },
        { "x\xc2\x85", "x" },
        { " \n ", "" },
        { "", "" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (trimSpace (in), out) << in;
}

TEST (SupportPath, CleanAndJoin)
{
    // A ".." with nothing left to cancel is kept in a relative path ("a/../.." gives "..") but
    // dropped at the root ("/.." gives "/").
    const std::pair<std::string, std::string> cleaned[] = {
        { "", "." },        { "/..", "/" },     { "../a", "../a" },   { "a/../..", ".." },
        { "a/b/", "a/b" },  { "//a//b", "/a/b" }, { "./a/./b", "a/b" }, { "/a/b/../../..", "/" },
        { "a/..", "." },    { "../../x/..", "../.." }, { "/", "/" }, { "abc/./../def", "def" },
    };
    for (const auto& [in, out] : cleaned)
        EXPECT_EQ (clean (in), out) << in;

    EXPECT_EQ (join ({ ".", "c.txt" }), "c.txt");
    EXPECT_EQ (join ({ ".", "./a//b" }), "a/b");
    EXPECT_EQ (join ({ "/w", "" }), "/w");
    EXPECT_EQ (join ({ "", ".pelvane", "runs", "id" }), ".pelvane/runs/id");
    // Empty parts are skipped, and when no part is left the result stays empty, unlike clean,
    // which turns "" into ".".
    EXPECT_EQ (join ({ "", "" }), "");
    // Cleaning runs over the joined whole, so ".." cancels "/w" from the part before it.
    EXPECT_EQ (join ({ "/w", "../etc" }), "/etc");
}

TEST (SupportUuid, Version4Form)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
    {
        const auto id = newUuidV4();
        // Fatal on mismatch, because the fixed indexes below need all 36 characters.
        ASSERT_EQ (id.size(), 36u);
        EXPECT_EQ (id[8], '-');
        EXPECT_EQ (id[13], '-');
        EXPECT_EQ (id[14], '4');
        // The variant digit starts with the bits 10, which leaves 8, 9, a and b.
        EXPECT_NE (std::string ("89ab").find (id[19]), std::string::npos) << id;
        for (char c : id)
            EXPECT_TRUE (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert (id);
    }
    EXPECT_EQ (seen.size(), 50u);
}
