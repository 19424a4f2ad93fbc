#include "action/action.h"
#include "support/fs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using pelvane::action::Params;
using pelvane::support::readFile;
using pelvane::support::writeFile;

namespace
{

// The reference is to what the pointer in the result points at, not to the local result, so it
// holds as long as that action outlives the lookup.
const pelvane::action::Action& action (const std::string& name)
{
    auto a = pelvane::action::Get (name);
    EXPECT_TRUE (a.ok()) << name;
    return *a.value();
}

std::string errorOf (const std::string& name, const Params& params)
{
    auto r = action (name).Execute (params);
    EXPECT_FALSE (r.ok()) << name;
    return r.ok() ? std::string() : r.error();
}

// Paths are built under dir, which the base fixture provides, so tests can reuse plain names such
// as doc.json.
class ActionFiles : public pelvane::test::TempDirTest
{
protected:
    std::string path (const std::string& name) const { return dir + "/" + name; }
};

} // namespace

TEST (ActionRegistry, KnowsTheSixActionsAndRefusesOthers)
{
    for (const char* name : { "file.write", "file.append", "json.get", "json.set", "env.get", "http" })
        EXPECT_TRUE (pelvane::action::Get (name).ok()) << name;
    // The newline in the name shows that the message quotes and escapes it: the error holds a
    // backslash and an n, not a line break.
    auto unknown = pelvane::action::Get ("file.delete\n");
    ASSERT_FALSE (unknown.ok());
    EXPECT_EQ (unknown.error(), "unknown action \"file.delete\\n\"");
}

TEST (ActionRegistry, DryRunTexts)
{
    struct Case { const char* action; Params params; const char* text; };
    const Case cases[] = {
        { "file.write", { { "path", "/w/c.txt" }, { "content", "h\xc3\xa9llo" } }, "Would write 6 bytes to /w/c.txt" },
        { "file.append", { { "path", "/w/log" } }, "Would append 0 bytes to /w/log" },
        { "json.get", { { "file", "/w/a.json" }, { "path", "a.b" } }, "Would read a.b from /w/a.json" },
        { "json.set", { { "file", "/w/a.json" }, { "path", "x" }, { "value", "say \"hi\"\n" } },
          "Would set x = \"say \\\"hi\\\"\\n\" in /w/a.json" },
        { "env.get", { { "name", "HOME" } }, "Would read environment variable \"HOME\"" },
        { "http", { { "url", "http://h/x" } }, "Would send GET request to http://h/x" },
        { "http", { { "url", "http://h/x" }, { "method", "delete" } }, "Would send delete request to http://h/x" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (action (c.action).DryRun (c.params), c.text) << c.action;
}

TEST (ActionRegistry, RequiredParamsInOrderWithEmptyCountingAsMissing)
{
    struct Case { const char* action; Params params; const char* error; };
    // With no parameters at all, file.write names path although content is missing too, which
    // fixes the order of the checks. The http action words its message differently from the
    // others.
    const Case cases[] = {
        { "file.write", {}, "file.write: missing required param 'path'" },
        { "file.write", { { "path", "/tmp/x" }, { "content", "" } }, "file.write: missing required param 'content'" },
        { "file.append", { { "content", "x" } }, "file.append: missing required param 'path'" },
        { "file.append", { { "path", "/tmp/x" } }, "file.append: missing required param 'content'" },
        { "json.get", { { "path", "a" } }, "json.get: missing required param 'file'" },
        { "json.get", { { "file", "/tmp/x" }, { "path", "" } }, "json.get: missing required param 'path'" },
        { "json.set", { { "path", "a" }, { "value", "1" } }, "json.set: missing required param 'file'" },
        { "json.set", { { "file", "/tmp/x" } }, "json.set: missing required param 'path'" },
        { "env.get", { { "name", "" } }, "env.get: missing required param 'name'" },
        { "http", { { "method", "GET" } }, "http: url is required" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (errorOf (c.action, c.params), c.error);
}

TEST_F (ActionFiles, WriteCreatesParentsAndAppendAppends)
{
    const std::string file = path ("new/deeper/out.txt");
    auto w = action ("file.write").Execute ({ { "path", file }, { "content", "one\n" } });
    ASSERT_TRUE (w.ok()) << w.error();
    EXPECT_EQ (w.value().at ("path"), file);

    ASSERT_TRUE (action ("file.write").Execute ({ { "path", file }, { "content", "two\n" } }).ok());
    EXPECT_EQ (readFile (file).value(), "two\n");   // truncated

    ASSERT_TRUE (action ("file.append").Execute ({ { "path", file }, { "content", "3" } }).ok());
    ASSERT_TRUE (action ("file.append").Execute ({ { "path", file }, { "content", "4" } }).ok());
    EXPECT_EQ (readFile (file).value(), "two\n34");

    const std::string fresh = path ("other/appended");
    ASSERT_TRUE (action ("file.append").Execute ({ { "path", fresh }, { "content", "x" } }).ok());
    EXPECT_EQ (readFile (fresh).value(), "x");

    struct stat st {};
    ASSERT_EQ (::stat (fresh.c_str(), &st), 0);
    mode_t mask = ::umask (0);
    ::umask (mask);
    EXPECT_EQ (st.st_mode & 0777, 0644 & ~mask);
}

TEST_F (ActionFiles, WriteFailuresAreWrapped)
{
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // whatever the user's permissions are.
    ASSERT_TRUE (writeFile (path ("plain"), "x").ok());
    EXPECT_EQ (errorOf ("file.write", { { "path", path ("plain/below") }, { "content", "x" } }),
               "file.write: mkdir " + path ("plain") + ": not a directory");
    // Here the parent exists and the failure comes from opening the directory itself for writing.
    EXPECT_EQ (errorOf ("file.append", { { "path", dir }, { "content", "x" } }),
               "file.append: open " + dir + ": is a directory");
}

TEST_F (ActionFiles, JsonGetWalksKeysAndFormatsValues)
{
    const std::string file = path ("doc.json");
    ASSERT_TRUE (writeFile (file, R"({"a":{"b":5,"":{"x":true}},"n":1000000,"f":1.5e-05,"s":"t x",)"
                                   R"("arr":["","x",null,1.5],"o":{"b":[1,"x",null,true]},"e":{}})").ok());
    struct Case { const char* path; const char* value; };
    const Case cases[] = {
        { "a.b", "5" }, { "n", "1e+06" }, { "f", "1.5e-05" }, { "s", "t x" }, { "arr", "[ x <nil> 1.5]" },
        { "o", "map[b:[1 x <nil> true]]" }, { "e", "map[]" }, { "a..x", "true" },
    };
    for (const auto& c : cases)
    {
        auto r = action ("json.get").Execute ({ { "file", file }, { "path", c.path } });
        ASSERT_TRUE (r.ok()) << c.path << ": " << r.error();
        EXPECT_EQ (r.value().at ("value"), c.value) << c.path;
    }
}

TEST_F (ActionFiles, JsonGetErrors)
{
    const std::string file = path ("doc.json");
    ASSERT_TRUE (writeFile (file, R"({"a":3,"b":{"c":1}})").ok());
    struct Case { const char* path; const char* error; };
    // The message names the key being looked up, not the value that stopped the walk: in "a.b" a
    // is 3, so b is reported. A trailing dot adds an empty last key: "b.c." asks the number 1 for
    // it and is "not an object", while "b." asks an object that lacks it and is "not found".
    const Case cases[] = {
        { "a.b", "json.get: key \"b\": not an object" },
        { "c", "json.get: key \"c\" not found" },
        { "b.c.", "json.get: key \"\": not an object" },
        { "b.", "json.get: key \"\" not found" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (errorOf ("json.get", { { "file", file }, { "path", c.path } }), c.error);

    ASSERT_TRUE (writeFile (path ("arr.json"), "[1,2]").ok());
    EXPECT_EQ (errorOf ("json.get", { { "file", path ("arr.json") }, { "path", "a" } }),
               "json.get: cannot decode array into an object");
    EXPECT_EQ (errorOf ("json.get", { { "file", path ("missing.json") }, { "path", "a" } }),
               "json.get: open " + path ("missing.json") + ": no such file or directory");

    // A valid document followed by more text is refused. Just the prefix is compared, as the rest
    // is the parser's wording.
    ASSERT_TRUE (writeFile (path ("bad.json"), "{\"a\":1} x").ok());
    EXPECT_EQ (errorOf ("json.get", { { "file", path ("bad.json") }, { "path", "a" } }).rfind ("json.get: ", 0), 0u);
}

TEST_F (ActionFiles, JsonSetWritesSortedIndentedDocumentsWithStringValues)
{
    const std::string file = path ("new.json");
    auto r = action ("json.set").Execute ({ { "file", file }, { "path", "x.y" }, { "value", "42" } });
    ASSERT_TRUE (r.ok()) << r.error();
    EXPECT_EQ (r.value().at ("file"), file);
    EXPECT_EQ (readFile (file).value(), "{\n  \"x\": {\n    \"y\": \"42\"\n  }\n}");

    ASSERT_TRUE (writeFile (file, R"({"z":1.0,"b":[1E2,1e20,1e21,1e-7,{},[]],"a":"<&>","m":{"k":true}})").ok());
    ASSERT_TRUE (action ("json.set").Execute ({ { "file", file }, { "path", "m.k" }, { "value", "" } }).ok());
    EXPECT_EQ (readFile (file).value(),
               "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"b\": [\n    100,\n    100000000000000000000,\n"
               "    1e+21,\n    1e-7,\n    {},\n    []\n  ],\n  \"m\": {\n    \"k\": \"\"\n  },\n  \"z\": 1\n}");
}

TEST_F (ActionFiles, JsonSetFailuresLeaveTheFileUntouched)
{
    const std::string file = path ("doc.json");
    // The spacing and final newline differ from what json.set writes, so even a rewrite with the
    // same content would show.
    const std::string original = "{\"x\": 1}\n";
    ASSERT_TRUE (writeFile (file, original).ok());
    EXPECT_EQ (errorOf ("json.set", { { "file", file }, { "path", "x.y" }, { "value", "v" } }),
               "json.set: key \"x\": not an object");
    EXPECT_EQ (readFile (file).value(), original);

    ASSERT_TRUE (writeFile (path ("arr.json"), "[]").ok());
    // No value is given, yet the error is about the document: unlike file and path, value is not
    // reported as missing.
    EXPECT_EQ (errorOf ("json.set", { { "file", path ("arr.json") }, { "path", "a" } }),
               "json.set: cannot decode array into an object");
    EXPECT_EQ (readFile (path ("arr.json")).value(), "[]");

    // The parent is not created.
    EXPECT_EQ (errorOf ("json.set", { { "file", path ("no/dir.json") }, { "path", "a" } }),
               "json.set: open " + path ("no/dir.json") + ": no such file or directory");
}

TEST (ActionEnv, SetButEmptyIsAValueAndUnsetFails)
{
    ::setenv ("PELVANE_ACTION_EMPTY", "", 1);
    ::setenv ("PELVANE_ACTION_SET", "v=1", 1);
    ::unsetenv ("PELVANE_ACTION_UNSET");
    auto empty = action ("env.get").Execute ({ { "name", "PELVANE_ACTION_EMPTY" } });
    ASSERT_TRUE (empty.ok());
    EXPECT_EQ (empty.value().at ("value"), "");
    EXPECT_EQ (action ("env.get").Execute ({ { "name", "PELVANE_ACTION_SET" } }).value().at ("value"), "v=1");
    EXPECT_EQ (errorOf ("env.get", { { "name", "PELVANE_ACTION_UNSET" } }),
               "env.get: environment variable \"PELVANE_ACTION_UNSET\" not set");
    ::unsetenv ("PELVANE_ACTION_EMPTY");
    ::unsetenv ("PELVANE_ACTION_SET");
}
