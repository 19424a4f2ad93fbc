// Plug-ins through a project save and load: the in-process server driven over
// the protocol, its log read through the log sink.

#include "tests/support/InProcessServer.h"
#include "tests/support/MethodCalls.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestPluginHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using nlohmann::json;
using namespace nuvtest;

namespace
{
const std::string firstTrack = "1001";

std::string readFile (const std::filesystem::path& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every "id" in the tree that appears more than once.
void collectIds (const juce::ValueTree& node, std::map<std::string, int>& counts)
{
    if (node.hasProperty ("id"))
        ++counts[node.getProperty ("id").toString().toStdString()];
    for (const auto& child : node)
        collectIds (child, counts);
}

std::vector<std::string> duplicateIds (const juce::ValueTree& edit)
{
    std::map<std::string, int> counts;
    collectIds (edit, counts);
    std::vector<std::string> duplicates;
    for (const auto& [id, count] : counts)
        if (count > 1)
            duplicates.push_back (id + " x" + std::to_string (count));
    return duplicates;
}

// The saved text of the first hosted plug-in's node in a project file.
std::string hostedNodeText (const std::filesystem::path& projectFile)
{
    const auto xml = juce::parseXML (juce::String (readFile (projectFile)));
    if (xml == nullptr)
        return {};
    std::function<const juce::XmlElement*(const juce::XmlElement&)> find = [&] (const juce::XmlElement& e) -> const juce::XmlElement* {
        if (e.hasTagName ("Plugin") && e.getStringAttribute ("type") == "vst")
            return &e;
        for (auto* child : e.getChildIterator())
            if (auto* found = find (*child))
                return found;
        return nullptr;
    };
    const auto* node = find (*xml);
    return node != nullptr ? node->toString().toStdString() : std::string();
}

struct PluginProject : public ::testing::Test, public MethodCalls
{
    TestPluginHome home { TestPluginHome::Environment::setHome };
    TemporaryFolder files { "nuv-plugin-project" };
    std::unique_ptr<InProcessServer> app = std::make_unique<InProcessServer>();
    std::unique_ptr<JsonLineClient> client;

    ~PluginProject() override
    {
        client.reset();
        app.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE (app->start()) << app->failure();
        client = app->connect();
    }

    json request (const std::string& method, const json& params) override
    {
        return app->call (*client, method, params);
    }

    std::filesystem::path saveAs (const std::string& name)
    {
        const auto path = files.path() / name;
        EXPECT_EQ (call ("project.save", { { "filePath", path.string() } }), json ({ { "success", true } }));
        return path;
    }

    // Loads the hosted test gain plug-in onto the first track, at index 0.
    void loadGainOnFirstTrack()
    {
        std::string gainId;
        for (const auto& d : call ("plugin.scan"))
            if (d["name"] == "Engine Test Gain")
                gainId = d["pluginId"];
        ASSERT_EQ (call ("plugin.load", { { "trackId", firstTrack }, { "pluginId", gainId } }), 0);
    }

    // Returns what the load wrote to standard output.
    std::string load (const std::filesystem::path& path)
    {
        nuvtest::captureLogOutput();
        EXPECT_EQ (call ("project.load", { { "filePath", path.string() } }), json ({ { "success", true } }));
        return nuvtest::takeLogOutput();
    }
};

// A reverb's state copied onto another reverb carries its settings, not its
// identity: the target keeps its id, and the saved project loads back with
// every id still unique.
TEST_F (PluginProject, ReverbStateCopyKeepsTheTargetsIdThroughSaveAndLoad)
{
    const auto secondTrack = app->tracks().createTrack ("Second", -1);
    ASSERT_FALSE (secondTrack.empty());
    for (const auto& track : { firstTrack, secondTrack })
        ASSERT_EQ (call ("plugin.loadBuiltIn", { { "trackId", track }, { "builtInName", "reverb" }, { "index", 0 } })["index"], 0);

    const json source = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    const json target = { { "trackId", secondTrack }, { "pluginIndex", 0 } };
    auto with = [] (json at, const json& extra) {
        at.update (extra);
        return at;
    };
    call ("plugin.setParameter", with (source, { { "paramIndex", 0 }, { "value", 0.9 } }));
    const auto sourceId = call ("plugin.list", { { "trackId", firstTrack } })[0]["pluginId"];
    const auto targetId = call ("plugin.list", { { "trackId", secondTrack } })[0]["pluginId"];
    ASSERT_NE (sourceId, targetId);

    EXPECT_EQ (call ("plugin.setState", with (target, { { "state", call ("plugin.getState", source) } })),
               json ({ { "success", true } }));
    EXPECT_EQ (call ("plugin.list", { { "trackId", secondTrack } })[0]["pluginId"], targetId);
    EXPECT_FLOAT_EQ (call ("plugin.getParameter", with (target, { { "paramIndex", 0 } }))["currentValue"].get<float>(), 0.9f);
    EXPECT_TRUE (duplicateIds (app->getEdit().state).empty());

    const auto loadLog = load (saveAs ("copied.nuv"));
    EXPECT_NE (loadLog.find ("[IntegrityCheck] OK: "), std::string::npos) << loadLog;
    // Plug-in ids too, which the load's check does not count.
    EXPECT_EQ (duplicateIds (app->getEdit().state), std::vector<std::string>());
    const auto list = call ("plugin.list", { { "trackId", secondTrack } });
    ASSERT_FALSE (list.empty());
    EXPECT_EQ (list[0]["pluginId"], targetId);
    EXPECT_EQ (list[0]["name"], "Reverb");
    EXPECT_FLOAT_EQ (call ("plugin.getParameter", with (target, { { "paramIndex", 0 } }))["currentValue"].get<float>(), 0.9f);
    EXPECT_EQ (call ("plugin.list", { { "trackId", firstTrack } })[0]["pluginId"], sourceId);
}

// A state without the hosted "state" text replaces the hosted plug-in's
// settings by copy, but not its description: after a save and a load it is
// still the same plug-in, with its processor.
TEST_F (PluginProject, CopiedStateKeepsAHostedPluginsDescriptionThroughSaveAndLoad)
{
    ASSERT_NO_FATAL_FAILURE (loadGainOnFirstTrack());
    const auto secondTrack = app->tracks().createTrack ("Second", -1);
    ASSERT_EQ (call ("plugin.loadBuiltIn", { { "trackId", secondTrack }, { "builtInName", "reverb" }, { "index", 0 } })["index"], 0);

    const json hosted = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    const auto reverbState = call ("plugin.getState", { { "trackId", secondTrack }, { "pluginIndex", 0 } });
    EXPECT_EQ (call ("plugin.setState", { { "trackId", firstTrack }, { "pluginIndex", 0 }, { "state", reverbState } }),
               json ({ { "success", true } }));

    load (saveAs ("copied-onto-hosted.nuv"));
    const auto list = call ("plugin.list", { { "trackId", firstTrack } });
    ASSERT_FALSE (list.empty());
    EXPECT_EQ (list[0]["name"], "Engine Test Gain");
    EXPECT_EQ (list[0]["type"], "vst3");
    EXPECT_EQ (call ("plugin.getNumPrograms", hosted), json ({ { "numPrograms", 3 } }));
}

// A project whose hosted plug-in's bundle is gone: the plug-in keeps its
// stored name and node, and every method that needs its processor refuses.
TEST_F (PluginProject, HostedPluginWithoutItsBundleKeepsItsNode)
{
    ASSERT_NO_FATAL_FAILURE (loadGainOnFirstTrack());
    const json at = { { "trackId", firstTrack }, { "pluginIndex", 0 } };
    call ("plugin.setCurrentProgram", { { "trackId", firstTrack }, { "pluginIndex", 0 }, { "programIndex", 1 } });
    const auto before = saveAs ("with-gain.nuv");
    const auto node = hostedNodeText (before);
    ASSERT_FALSE (node.empty());

    std::filesystem::remove_all (home.gainBundle());
    load (before);

    const auto list = call ("plugin.list", { { "trackId", firstTrack } });
    ASSERT_FALSE (list.empty());
    EXPECT_EQ (list[0]["name"], "Engine Test Gain");
    EXPECT_EQ (list[0]["type"], "vst3");
    EXPECT_EQ (call ("plugin.getNumPrograms", at), json ({ { "numPrograms", -1 } }));
    EXPECT_EQ (call ("plugin.getCurrentProgram", at), json ({ { "currentProgram", -1 } }));
    EXPECT_EQ (call ("plugin.getRawState", at), json ({ { "state", "" } }));
    EXPECT_EQ (call ("plugin.debugState", at), json ({ { "debug", "No plugin instance" } }));
    EXPECT_EQ (call ("plugin.hasEditor", at), json ({ { "hasEditor", false } }));
    nuvtest::captureLogErrors();
    EXPECT_EQ (call ("plugin.showEditor", at), json ({ { "success", false } }));
    EXPECT_NE (nuvtest::takeLogErrors().find ("[PluginManager] showEditor: No plugin instance"), std::string::npos);
    EXPECT_EQ (call ("plugin.setCurrentProgram", { { "trackId", firstTrack }, { "pluginIndex", 0 }, { "programIndex", 0 } }),
               json ({ { "success", false } }));

    EXPECT_EQ (hostedNodeText (saveAs ("after.nuv")), node);
}
} // namespace
