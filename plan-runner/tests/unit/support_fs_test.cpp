/*
 * Exercises the file helpers on the real file system, inside a temporary folder that the fixture
 * makes for each test. The first test grows one tree step by step, so its later checks depend on
 * the files made earlier; the second only looks at the working directory.
 */
#include "support/fs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace pelvane::support;

namespace
{
class SupportFs : public pelvane::test::TempDirTest
{
};
} // namespace

TEST_F (SupportFs, MkdirAllWriteReadList)
{
    ASSERT_TRUE (mkdirAll (dir + "/a/b/c").ok());
    ASSERT_TRUE (mkdirAll (dir + "/a/b/c/").ok()); // existing is fine
    ASSERT_TRUE (writeFile (dir + "/a/z.txt", "one").ok());
    ASSERT_TRUE (writeFile (dir + "/a/z.txt", "+two", true).ok());
    ASSERT_TRUE (writeFile (dir + "/a/B.txt", "x").ok());
    ASSERT_EQ (::symlink ((dir + "/a/b").c_str(), (dir + "/a/link").c_str()), 0);

    auto content = readFile (dir + "/a/z.txt");
    ASSERT_TRUE (content.ok());
    EXPECT_EQ (content.value(), "one+two");

    auto entries = listDir (dir + "/a");
    ASSERT_TRUE (entries.ok());
    std::string listing;
    for (const auto& e : entries.value())
        listing += e.name + (e.isDir ? "/ " : " ");
    // Sorted by byte value, so "B" precedes "b". The link to a folder has no slash: isDir
    // describes the entry itself, not its target.
    EXPECT_EQ (listing, "B.txt b/ link z.txt ");

    // z.txt is a regular file, so nothing can be created beneath it.
    auto blocked = mkdirAll (dir + "/a/z.txt/sub");
    EXPECT_FALSE (blocked.ok());
    EXPECT_NE (blocked.error().find ("not a directory"), std::string::npos) << blocked.error();

    auto missing = readFile (dir + "/nope");
    ASSERT_FALSE (missing.ok());
    EXPECT_EQ (missing.error(), "open " + dir + "/nope: no such file or directory");
    EXPECT_FALSE (readFile (dir).ok());
}

TEST_F (SupportFs, GetwdIsAbsolute)
{
    auto wd = getwd();
    ASSERT_TRUE (wd.ok());
    ASSERT_FALSE (wd.value().empty());
    EXPECT_EQ (wd.value()[0], '/');
}
