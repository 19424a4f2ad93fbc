#pragma once

// A fresh folder under /tmp for one test, removed with everything in it when
// the test is done, without a shell.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pelvane::test
{

class TempDir
{
public:
    // /tmp/<prefix>-XXXXXX. Throws when it cannot be made, which fails the
    // test before anything is written to a path without its folder.
    explicit TempDir (const std::string& prefix = "pelvane")
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("cannot create a folder from " + pattern);
        folder = pattern;
    }
    ~TempDir()
    {
        if (folder.empty())
            return;
        // Symbolic links are removed, never followed.
        std::error_code error;
        std::filesystem::remove_all (folder, error);
        if (error)
            ADD_FAILURE() << "cannot remove " << folder << ": " << error.message();
    }

    TempDir (const TempDir&) = delete;
    TempDir& operator= (const TempDir&) = delete;

    const std::string& path() const { return folder; }

private:
    std::string folder;
};

// A test fixture with its own TempDir; dir is its path.
class TempDirTest : public ::testing::Test
{
protected:
    explicit TempDirTest (const std::string& prefix = "pelvane") : temp (prefix), dir (temp.path()) {}

    TempDir temp;
    std::string dir;
};

} // namespace pelvane::test
