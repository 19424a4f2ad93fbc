// The editor methods under the test's own X server: the real server given
// that display, windows counted as the X server sees them.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestPluginHome.h"

#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

// Names the X server kind in test listings.
void PrintTo (XvfbServer::WindowManagerAtoms atoms, std::ostream* out)
{
    *out << (atoms == XvfbServer::WindowManagerAtoms::absent ? "bare" : "with window-manager atoms");
}

namespace
{
// The tests use this track without creating it, so a freshly started server has to provide it.
const std::string firstTrack = "1001";
// Serves both as the plug-in's name in scan and list replies and as the window title counted on
// the X server.
const std::string gainTitle = "Engine Test Gain";
// Names the slot that loadGain() fills, so the two must keep the same track and index 0.
const json gainAt = { { "trackId", firstTrack }, { "pluginIndex", 0 } };

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOf (const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + 1))
        ++n;
    return n;
}

// Windows open and close on later turns of the server's message loop.
bool eventually (const std::function<bool()>& condition, const std::function<void()>& between = {})
{
    // The condition is tested before the deadline, so it runs at least once and a state already
    // reached returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Replaces the sleep, so a function passed here should take some time itself or the loop
        // spins.
        if (between)
            between();
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return true;
}

// The X server outlives the server process, which is stopped first.
struct EditorServer : public ::testing::Test, public MethodCalls
{
    explicit EditorServer (XvfbServer::WindowManagerAtoms atoms = XvfbServer::WindowManagerAtoms::interned)
        : xvfb (atoms)
    {
    }

    // The member order matters: the display and the home directory are built before the server and
    // destroyed after it, so the process never outlives what it uses.
    XvfbServer xvfb;
    TestPluginHome home { TestPluginHome::Environment::keep };
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
        // running server with the plug-in loaded.
        ASSERT_TRUE (xvfb.isRunning()) << "Xvfb could not be started";
        ServerProcess::Options options;
        options.home = home.string();
        options.display = xvfb.getDisplay();
        options.withoutLeakChecks();
        server = std::make_unique<ServerProcess> (options);
        ASSERT_TRUE (server->isReady()) << server->stderrText();
        loadGain();
    }

    // The server is a process with its own message loop, so a plain blocking call is enough and
    // nothing has to be polled here.
    json request (const std::string& method, const json& params) override
    {
        return server->client().call (method, params, 20000ms);
    }

    // A fatal assertion in here leaves only this function. In SetUp it is the last step, so the
    // test body is still skipped; a test that calls it again would carry on.
    void loadGain()
    {
        std::string id;
        for (const auto& d : call ("plugin.scan"))
            if (d["name"] == gainTitle)
                id = d["pluginId"];
        // Still empty if the scan did not list the plug-in by name.
        ASSERT_FALSE (id.empty());
        ASSERT_EQ (call ("plugin.load", { { "trackId", firstTrack }, { "pluginId", id }, { "index", 0 } }), 0);
    }

    bool windowsBecome (int count)
    {
        // Waits for the count to be reached once, not to stay there. A count of 0 passes at once
        // if no window has appeared yet, so tests wait for 1 before they wait for 0.
        return eventually ([&] { return xvfb.countViewableWindows (gainTitle) == count; });
    }

    // SIGTERM with whatever is open: a clean exit, no sanitizer report.
    void expectCleanShutdown()
    {
        // The process is gone after this, so it has to be the last step of a test.
        ASSERT_TRUE (server->sendSignal (SIGTERM));
        const auto exit = server->waitForExit (20000ms);
        EXPECT_TRUE (exit.exited);
        EXPECT_EQ (exit.exitCode, 0) << server->stderrText();
        EXPECT_EQ (server->stderrText().find ("Sanitizer"), std::string::npos) << server->stderrText();
        // The exit code alone would not show that the server ran its shutdown to the end; this
        // line in its output does.
        EXPECT_NE (server->stdoutText().find ("Shutdown complete"), std::string::npos);
    }
};

TEST_F (EditorServer, TwoOpeningsInOneSegmentOpenOneWindow)
{
    // Only builds the text of a request, ended by the newline that separates messages. It hides
    // the fixture's request(), which would wait for the first reply before the second could be
    // sent.
    const auto request = [] (int id, const char* method) {
        return json ({ { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", gainAt } }).dump() + "\n";
    };
    auto& client = server->client();
    // Both requests go out in one write, so the second can be handled before the first one's
    // window has opened, which is when a duplicate could appear.
    ASSERT_TRUE (client.sendRaw (request (901, "plugin.showEditor") + request (902, "plugin.showEditor")));
    for (int id : { 901, 902 })
    {
        // The replies are read straight from the connection and must come in the order of the
        // requests, 901 then 902.
        const auto reply = client.readJson (20000ms);
        ASSERT_TRUE (reply.has_value());
        EXPECT_EQ ((*reply)["id"], id);
        EXPECT_EQ ((*reply)["result"], json ({ { "success", true } }));
    }

    // Waiting for this line first shows that the second request has been dealt with. Otherwise a
    // count of one might just be taken too early.
    ASSERT_TRUE (server->waitForStdout ("[PluginManager] showEditor: Brought existing window to front", 20000ms));
    ASSERT_TRUE (windowsBecome (1));
    EXPECT_EQ (countOf (server->stdoutText(), "[PluginManager] showEditor: Opened editor for Engine Test Gain (300x200)"), 1);

    // The reply may come before the window has closed, so the log line and the window count are
    // both waited for.
    EXPECT_EQ (call ("plugin.hideEditor", gainAt), json ({ { "success", true } }));
    EXPECT_TRUE (server->waitForStdout ("[PluginManager] hideEditor: Closed editor window"));
    EXPECT_TRUE (windowsBecome (0));

    // Opened again, and left open for the shutdown.
    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    ASSERT_TRUE (windowsBecome (1));
    expectCleanShutdown();
}

TEST_F (EditorServer, AWindowGoesWithItsPluginAndWithItsTrack)
{
    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    ASSERT_TRUE (windowsBecome (1));
    // No plugin.hideEditor is sent: removing the plug-in has to close the window by itself.
    EXPECT_EQ (call ("plugin.remove", gainAt), json ({ { "success", true } }));
    EXPECT_TRUE (windowsBecome (0));

    // The address is free again: a new plug-in there gets a window of its own.
    loadGain();
    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    ASSERT_TRUE (windowsBecome (1));
    // The line follows the window's showing.
    EXPECT_TRUE (eventually ([&] { return countOf (server->stdoutText(), "[PluginManager] showEditor: Opened editor for ") == 2; }));
    // Had the removed plug-in's window still been on record, the second opening would have raised
    // it instead of creating one.
    EXPECT_EQ (countOf (server->stdoutText(), "Brought existing window to front"), 0);

    EXPECT_EQ (call ("track.delete", { { "trackId", firstTrack } }), json ({ { "success", true } }));
    EXPECT_TRUE (windowsBecome (0));
    // Shows that the server still answers after the plug-in was deleted under its open editor.
    EXPECT_EQ (call ("ping"), "pong");
    expectCleanShutdown();
}

// Loading a project replaces every plug-in; a new project clears them.
TEST_F (EditorServer, LoadedAndNewProjectsCloseTheWindowsOfThePluginsTheyReplace)
{
    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    ASSERT_TRUE (windowsBecome (1));
    const auto project = home.string() + "/with-gain.nuv";
    // Saved while the editor is open, so the file holds the plug-in that the load then brings
    // back.
    EXPECT_EQ (call ("project.save", { { "filePath", project } }), json ({ { "success", true } }));
    EXPECT_EQ (call ("project.load", { { "filePath", project } }), json ({ { "success", true } }));
    // The loaded project has the same plug-in in the same place, yet the window belonged to the
    // replaced instance and must go. It is not opened again for the new one.
    EXPECT_TRUE (windowsBecome (0));
    EXPECT_EQ (call ("plugin.list", { { "trackId", firstTrack } })[0]["name"], gainTitle);

    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    ASSERT_TRUE (windowsBecome (1));
    EXPECT_EQ (call ("project.new", { { "name", "Fresh" } }), json ({ { "success", true } }));
    EXPECT_TRUE (windowsBecome (0));
    // The new project has a track with the same id, but nothing on it.
    EXPECT_EQ (call ("plugin.list", { { "trackId", firstTrack } }), json::array());
    expectCleanShutdown();
}
// A headless machine's X server has no window manager, hence none of its
// atoms; a desktop's has them. The editor works the same on both.
struct EditorServerOnEitherX : public EditorServer,
                               public ::testing::WithParamInterface<XvfbServer::WindowManagerAtoms>
{
    // EditorServer is built before the parameter interface, which is fine because GetParam() is
    // static. WithParamInterface is used because EditorServer already brings in ::testing::Test,
    // and TestWithParam would add a second one.
    EditorServerOnEitherX() : EditorServer (GetParam()) {}
};

TEST_P (EditorServerOnEitherX, AnEditorOpensClosesAndGoesWithItsTrack)
{
    const bool bare = GetParam() == XvfbServer::WindowManagerAtoms::absent;
    // Checked before an editor opens, to make sure the two variants really differ.
    ASSERT_EQ (xvfb.hasAtom ("WM_PROTOCOLS"), ! bare);

    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    ASSERT_TRUE (windowsBecome (1)) << server->stderrText();
    EXPECT_TRUE (server->waitForStdout ("[PluginManager] showEditor: Opened editor for Engine Test Gain (300x200)"));
    // The missing atoms give X errors; they are logged and nothing more.
    if (bare)
    {
        EXPECT_TRUE (server->waitForStderr ("[X11] X error: BadAtom (invalid Atom parameter) on X_ChangeProperty"));
    }
    EXPECT_EQ (call ("ping"), "pong");

    EXPECT_EQ (call ("plugin.hideEditor", gainAt), json ({ { "success", true } }));
    EXPECT_TRUE (server->waitForStdout ("[PluginManager] hideEditor: Closed editor window"));
    EXPECT_TRUE (windowsBecome (0));

    // Hiding closed only the window. The plug-in is still loaded, so its editor can be opened
    // again.
    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    ASSERT_TRUE (windowsBecome (1));
    EXPECT_EQ (call ("track.delete", { { "trackId", firstTrack } }), json ({ { "success", true } }));
    EXPECT_TRUE (windowsBecome (0));
    EXPECT_EQ (call ("ping"), "pong");
    expectCleanShutdown();
}

// The display goes away under an open editor: the server stays, closes
// the window and answers as a server without a display does. The hosted
// plug-in's own X connection goes with it.
TEST_P (EditorServerOnEitherX, ALostDisplayLeavesTheServerAnsweringWithoutEditors)
{
    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", true } }));
    // The window must be open before the display is killed, or the test would not cover losing it
    // under an editor.
    ASSERT_TRUE (server->waitForStdout ("[PluginManager] showEditor: Opened editor for Engine Test Gain", 20000ms));

    // From here on there is no X server to count windows on, so the test goes by replies and
    // stderr.
    xvfb.kill();
    EXPECT_TRUE (server->waitForStderr ("[PluginManager] The display is gone: closed every editor window", 20000ms))
        << server->stderrText();
    EXPECT_EQ (call ("ping"), "pong");
    // Having no display is reported as success false in a normal result, not as an error reply.
    EXPECT_EQ (call ("plugin.showEditor", gainAt), json ({ { "success", false } }));
    EXPECT_TRUE (server->waitForStderr ("[PluginManager] showEditor: No display available"));
    // Hiding succeeds although the window is already closed.
    EXPECT_EQ (call ("plugin.hideEditor", gainAt), json ({ { "success", true } }));
    EXPECT_EQ (call ("track.delete", { { "trackId", firstTrack } }), json ({ { "success", true } }));
    expectCleanShutdown();
}

// The first argument is left empty, so the test names carry no prefix. The lambda supplies the
// ending, as in "/BareX", since GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P (, EditorServerOnEitherX,
                          ::testing::Values (XvfbServer::WindowManagerAtoms::absent,
                                             XvfbServer::WindowManagerAtoms::interned),
                          [] (const auto& info) -> std::string {
                              if (info.param == XvfbServer::WindowManagerAtoms::absent)
                                  return "BareX";
                              return "WithWindowManagerAtoms";
                          });
} // namespace
