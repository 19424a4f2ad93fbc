// The server's folders form layers: a source includes only headers of its
// own layer or of lower ones, so includes never run in a circle across
// layers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// The method families are the control server's own registration units: the
// server's constructor calls them and they register into the server, so
// methods/ and rpc/ share one layer.
const std::map<std::string, int> layers = {
    { "support", 0 },
    { "devices", 1 }, { "jobs", 1 }, { "plugins", 1 }, { "renders", 1 },
    { "decks", 2 },
    { "meters", 3 }, { "project", 3 },
    { "methods", 4 }, { "rpc", 4 },
    { "app", 5 },
};

struct Include
{
    std::string file;      // relative to the server's folder
    std::string folder;    // the included header's folder
};

std::vector<Include> includesOfFolder (const std::string& folder)
{
    const std::regex quotedInclude (R"(^\s*#\s*include\s*"([a-z]+)/)");
    std::vector<Include> includes;
    for (const auto& entry : fs::directory_iterator (fs::path (NUV_SERVER_SOURCE_DIR) / folder))
    {
        const auto extension = entry.path().extension();
        if (extension != ".h" && extension != ".cpp")
            continue;
        std::ifstream source (entry.path());
        std::smatch match;
        for (std::string line; std::getline (source, line);)
            if (std::regex_search (line, match, quotedInclude))
                includes.push_back ({ folder + "/" + entry.path().filename().string(), match[1] });
    }
    return includes;
}
} // namespace

TEST (FolderLayering, EveryFolderIsInTheTable)
{
    for (const auto& entry : fs::directory_iterator (NUV_SERVER_SOURCE_DIR))
    {
        const auto name = entry.path().filename().string();
        if (entry.is_directory() && name != "tests")
        {
            EXPECT_TRUE (layers.contains (name)) << name << "/ has no layer";
        }
    }
}

TEST (FolderLayering, NoFolderIncludesOneOfAHigherLayer)
{
    for (const auto& [folder, layer] : layers)
    {
        const auto includes = includesOfFolder (folder);
        EXPECT_FALSE (includes.empty()) << folder << "/ was not read";
        for (const auto& include : includes)
        {
            // The engine layer ("engine/...") sits below the whole server.
            const auto included = layers.find (include.folder);
            if (included != layers.end())
            {
                EXPECT_LE (included->second, layer) << include.file << " includes " << include.folder << "/";
            }
        }
    }
}
