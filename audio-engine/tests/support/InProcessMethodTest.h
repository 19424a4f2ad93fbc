#pragma once

// A fixture with the whole server in the test process and one client
// connected to it, calling through MethodCalls. The server's log is kept out
// of the test's output, and HOME can point at a folder of the test's own
// (renders write their cache below it), with the project's test plug-ins in
// its ~/.vst3 when asked; both last until the server is gone. Test thread
// only: it is the server's message thread.
//
//   struct DeckAudio : public InProcessMethodTest
//   {
//       void SetUp() override
//       {
//           InProcessMethodTest::SetUp();
//           if (HasFatalFailure())
//               return;
//           ...   // set-up through app and call()
//       }
//   };

#include "support/Log.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/MethodCalls.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPluginHome.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nuvtest
{
class InProcessMethodTest : public ::testing::Test, public MethodCalls
{
protected:
    enum class Home
    {
        unchanged,         // the test process's own
        privateFolder,     // an empty folder of the test's own
        withTestPlugins,   // a folder of its own with the test plug-ins in ~/.vst3
    };

    explicit InProcessMethodTest (Home home = Home::unchanged)
    {
        if (home == Home::withTestPlugins)
            pluginHome.emplace (TestPluginHome::Environment::setHome);
        else if (home == Home::privateFolder)
            privateHome.emplace();
    }

    void SetUp() override
    {
        ASSERT_TRUE (app.start()) << app.failure();
        client = app.connect();
    }

    void TearDown() override { client.reset(); }

    nlohmann::json request (const std::string& method, const nlohmann::json& params) override
    {
        return app.call (*client, method, params);
    }

    // Where HOME points while the server runs.
    std::filesystem::path homePath() const
    {
        if (pluginHome)
            return pluginHome->string();
        if (privateHome)
            return privateHome->folder.path();
        const char* h = std::getenv ("HOME");
        return h != nullptr ? h : "";
    }

private:
    // HOME set to an empty folder until the object goes.
    struct PrivateHome
    {
        TemporaryFolder folder { "nuv-in-process-home" };
        HomeOverride home { folder.string() };
    };

    // Declared before the server, so that they outlive it.
    struct QuietLog
    {
        serverlog::Sink saved = serverlog::setSink ([] (serverlog::Stream, const std::string&) {});
        ~QuietLog() { serverlog::setSink (saved); }
    } quiet;
    std::optional<TestPluginHome> pluginHome;
    std::optional<PrivateHome> privateHome;

protected:
    InProcessServer app;
    std::unique_ptr<JsonLineClient> client;
};
} // namespace nuvtest
