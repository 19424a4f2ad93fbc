#pragma once

#include "tests/support/TemporaryFolder.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvtest
{
// Points HOME at a folder until the object goes, then back at what it was.
// Test thread only.
class HomeOverride
{
public:
    explicit HomeOverride (const std::string& folder)
    {
        if (const char* h = std::getenv ("HOME"))
            savedHome = h;
        ::setenv ("HOME", folder.c_str(), 1);
    }

    ~HomeOverride()
    {
        if (savedHome)
            ::setenv ("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv ("HOME");
    }

    HomeOverride (const HomeOverride&) = delete;
    HomeOverride& operator= (const HomeOverride&) = delete;

private:
    std::optional<std::string> savedHome;
};

// A private HOME whose ~/.vst3 holds the project's test plug-ins, where the
// VST3 format's default locations find them. A black-box server gets
// string() through its options; an in-process server scans this process's
// HOME, so setHome points HOME here until the object goes. Test thread only.
class TestPluginHome
{
public:
    enum class Environment { keep, setHome };

    explicit TestPluginHome (Environment environment)
    {
        std::filesystem::create_directories (vst3Folder());
        for (const std::filesystem::path bundle : { NUV_TEST_GAIN_PLUGIN, NUV_TEST_SINE_PLUGIN })
            std::filesystem::copy (bundle, vst3Folder() / bundle.filename(), std::filesystem::copy_options::recursive);

        if (environment == Environment::setHome)
            home.emplace (folder.string());
    }

    TestPluginHome (const TestPluginHome&) = delete;
    TestPluginHome& operator= (const TestPluginHome&) = delete;

    std::filesystem::path vst3Folder() const { return folder.path() / ".vst3"; }
    std::string string() const { return folder.string(); }

    // The installed copy of the gain plug-in's bundle.
    std::filesystem::path gainBundle() const { return vst3Folder() / std::filesystem::path (NUV_TEST_GAIN_PLUGIN).filename(); }

private:
    TemporaryFolder folder { "nuv-plugin-home" };
    std::optional<HomeOverride> home;
};
} // namespace nuvtest
