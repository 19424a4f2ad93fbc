// The method table of the whole server: every family registered, every
// method once, nothing more.

#include "rpc/RenderGate.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/InProcessMethodTest.h"
#include "support/Log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace
{
// Family by family, in the order the server registers them.
const std::vector<std::vector<std::string>> families = {
    { "ping", "transport.play", "transport.stop", "transport.getPosition", "transport.setPosition", "transport.getBPM",
      "transport.setBPM", "transport.isPlaying", "transport.getState", "transport.setLoopRange", "transport.setLooping",
      "transport.isLooping", "transport.prepare", "transport.isGraphReady", "audio.testTone" },
    { "track.create", "track.delete", "track.deleteAll", "track.list", "track.info", "track.diagnose", "track.setName",
      "track.setMute", "track.setSolo", "track.setVolume", "track.setPan", "track.move", "track.clearAllSolos",
      "track.setOutputDevice" },
    { "plugin.scan", "plugin.load", "plugin.remove", "plugin.list", "plugin.getState", "plugin.setState",
      "plugin.setEnabled", "plugin.setRawState", "plugin.getRawState", "plugin.debugState", "plugin.getNumPrograms",
      "plugin.getCurrentProgram", "plugin.getProgramName", "plugin.setCurrentProgram", "plugin.loadFxpPreset",
      "plugin.loadToneGenerator", "plugin.loadBuiltIn", "plugin.listParameters", "plugin.setParameter",
      "plugin.getParameter", "plugin.hasEditor", "plugin.showEditor", "plugin.hideEditor" },
    { "scene.create", "scene.getOrCreate", "scene.delete", "scene.deleteAll", "scene.rename", "scene.duplicate",
      "scene.list", "scene.info", "scene.addTrack", "scene.removeTrack", "scene.setMute", "scene.setSolo",
      "scene.activate", "scene.renderOnly" },
    { "midi.panic", "midi.createClip", "midi.getTrackNotes", "midi.clearClips", "audio.clearClips", "audio.addClip",
      "system.ping" },
    { "project.new", "project.load", "project.save", "project.info", "project.close" },
    { "audio.listDevices", "audio.getCurrentDevice", "audio.setOutputDevice", "audio.getDeviceCapabilities",
      "audio.applyRoutingConfig" },
    { "deck.list", "deck.getState", "deck.play", "deck.stop", "deck.stopAll", "deck.setLoopBars", "deck.setBPM",
      "deck.setGlobalBPM", "deck.getPhase", "deck.addTrack", "deck.removeTrack", "deck.assignScene",
      "deck.getTrackDeck", "deck.setOutputDevice", "deck.setChannelPair", "audio.updateDeviceForAllDecks", "deck.mute",
      "deck.unmute", "deck.cloneScene", "deck.cloneTransition", "deck.deleteClone", "engine.setPlaybackMode" },
    { "performanceDeck.loadScene", "performanceDeck.loadFile", "performanceDeck.play", "performanceDeck.stop",
      "performanceDeck.stopAndReset", "performanceDeck.getState", "performanceDeck.queueLoop",
      "performanceDeck.clearQueue", "performanceDeck.getMusicalPosition", "performanceDeck.setOutputChannels",
      "performanceDeck.getQueuedLoopInfo", "performanceDeck.setBPM", "performanceDeck.setBarCount",
      "performanceDeck.checkTransitionEvent", "performanceDeck.getCurrentSceneId", "performanceDeck.setCurrentSceneId",
      "preview.loadFile", "preview.play", "preview.stop", "preview.stopAndReset", "preview.getState",
      "preview.setOutputChannels" },
    { "clipLauncher.setEnabled", "clipLauncher.isEnabled", "clipLauncher.setQuantisation",
      "clipLauncher.getQuantisation", "clipLauncher.launchScene", "clipLauncher.stopDeck", "clipLauncher.stopAll",
      "clipLauncher.getState", "clipLauncher.getAllStates", "clipLauncher.setBPM", "clipLauncher.setLoopBars",
      "clipLauncher.prepareScene", "clipLauncher.setOutputChannelPair", "clipLauncher.reapplyRouting" },
    { "audio.getMeterLevel", "deck.getMeterLevel", "audio.getChannelLevels", "audio.resetMeters" },
    { "engine.getPerformanceMetrics", "engine.getCommandQueueDepth" },
    { "jobs.list", "jobs.status", "jobs.cancel", "render.start", "project.loadAsync" },
};

// Compares the table with a started server in both directions, so a method missing on either side
// is reported by name. Order is left to the fixture tests below.
TEST (MethodTable, EveryFamilyRegistersEachOfItsMethodsOnce)
{
    std::vector<std::string> expected;
    for (const auto& family : families)
        expected.insert (expected.end(), family.begin(), family.end());
    // The set drops repeated names, so a difference in size means that the table itself lists one
    // twice. That is checked first, because the later comparisons rely on the table being sound.
    const std::set<std::string> unique (expected.begin(), expected.end());
    ASSERT_EQ (expected.size(), unique.size()) << "a name appears twice in this table";
    // A fixed total next to the table: the first three families give 15, 14 and 23 names, and all
    // thirteen add up to 152. Adding or removing a method means changing the table, this number
    // and the one at the end of the test.
    EXPECT_EQ (expected.size(), 152u);

    // Swapped before the server is built and put back after the inner scope has destroyed it, so
    // that its start and its shutdown both stay out of the test's output.
    const auto savedSink = serverlog::setSink ([] (serverlog::Stream, const std::string&) {});
    {
        nuvtest::InProcessServer app;
        ASSERT_TRUE (app.start()) << app.failure();
        const auto names = app.server().getMethodNames();
        const std::set<std::string> registered (names.begin(), names.end());

        // Looks for each table name on the server; the loop after it goes the other way and
        // catches methods that were registered without being added to the table.
        for (const auto& name : expected)
            EXPECT_EQ (registered.count (name), 1u) << "not registered: " << name;
        for (const auto& name : registered)
            EXPECT_EQ (unique.count (name), 1u) << "registered but not in the table: " << name;
        // Counts the list and not the set: a name the server returned twice would pass both loops
        // above and show up only here.
        EXPECT_EQ (names.size(), 152u);
    }
    serverlog::setSink (savedSink);
}

class MethodTableServer : public nuvtest::InProcessMethodTest
{
protected:
    // Joins the families without sorting, because the tests below compare positions. Reordering
    // the table, or the server's registrations, therefore breaks them even when the names stay the
    // same.
    static std::vector<std::string> allNames()
    {
        std::vector<std::string> names;
        for (const auto& family : families)
            names.insert (names.end(), family.begin(), family.end());
        return names;
    }
};

// A second registration replaces the first handler without a trace in the
// names, so only the count shows it.
TEST_F (MethodTableServer, EachNameIsRegisteredExactlyOnceAndListedInRegistrationOrder)
{
    const auto expected = allNames();
    for (const auto& name : expected)
        EXPECT_EQ (app.server().getRegistrationCount (name), 1) << name;
    // Comparing the vectors covers length, order and repeats in one step, which the sets in the
    // first test cannot do.
    EXPECT_EQ (app.server().getMethodNames(), expected);
    // Asking about a name that was never registered gives 0 and is not an error, so a count of 1
    // above really tells a registered name from an unknown one.
    EXPECT_EQ (app.server().getRegistrationCount ("transport.getTempo"), 0);
}

TEST_F (MethodTableServer, ASecondRegistrationIsCountedAndTakesOverTheFirstOnesPlace)
{
    // The server has already registered this name once at start-up, so this call is the second and
    // raises its count from 1 to 2. The new handler returns a text no tempo query would give,
    // which makes it recognisable in the reply.
    app.server().registerMethod ("transport.getBPM", [] (const nlohmann::json&) -> nlohmann::json { return "again"; });

    EXPECT_EQ (app.server().getRegistrationCount ("transport.getBPM"), 2);
    EXPECT_EQ (app.server().getMethodNames(), allNames()) << "the name keeps its first place, once";
    // The count alone would not show which handler is in use; the reply proves that the later one
    // answers.
    EXPECT_EQ (call ("transport.getBPM"), "again");
}

// The gate's list names registered methods only, in the table's order, so a
// misspelt or stale entry cannot silently gate nothing.
TEST_F (MethodTableServer, TheRenderGateListsRegisteredMethodsInTableOrder)
{
    const auto names = app.server().getMethodNames();
    // Marks where the next search starts and only moves forward, so a single pass checks the
    // order. With a table of A, B, C, a gate list of A, C passes, while C, A fails at A because
    // the search then starts after C. A name gated twice fails in the same way.
    auto next = names.begin();
    for (const auto& gated : getRenderGatedMethodNames())
    {
        // Tells a misspelt name from a misplaced one: the first fails here as well as in the
        // search below, the second only in the search.
        EXPECT_EQ (app.server().getRegistrationCount (gated), 1) << "gated but not registered: " << gated;
        const auto found = std::find (next, names.end(), gated);
        EXPECT_NE (found, names.end()) << gated << " is out of the table's order";
        // A name that was not found leaves the mark where it was, so one bad entry does not make
        // every later one fail, and the mark never moves past the end.
        if (found != names.end())
            next = found + 1;
    }
}
} // namespace
