// Every method of the server while a "render.start" job holds the Edit:
// each method that would change the Edit answers "Render in progress" and
// changes nothing, every other method is answered as usual, and once the
// render has put the Edit back the same changes go through again.
//
// The classification below is the one place that says which methods change
// the Edit. A method the server registers that is missing from it fails the
// test by name: add it to the table with the family that registers it.

#include "renders/SceneRenderer.h"
#include "tests/support/JobServerFixture.h"

#include "decks/DeckManager.h"

#include <set>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Decides what the table test expects of a row. A refused row is called twice, once during the
// hold and once after it, while an answered row is called during the hold alone. A method that
// changes the Edit in some cases and not in others is classified by what its row's params make it
// do, as with deck.removeTrack, which is given an unknown track.
enum class WhileHeld
{
    refused,    // changes the Edit: "Render in progress", nothing changes
    // Means no more than that the reply is not the "Render in progress" error. A row may still
    // fail for a reason of its own, such as the missing file in preview.loadFile, and count as
    // answered.
    answered,   // reads, queued deck commands, jobs: answered as usual
};

// An aggregate, so rows are brace-initialised in member order: method, then whileHeld, then
// params. The default on params lets a row for a method without arguments stop after the second
// value.
struct MethodCase
{
    // Must match the registered name exactly, since the test looks rows up by this text. If two
    // rows share a name, the later one replaces the earlier in the lookup, so keep one row for
    // each method.
    const char* method;
    WhileHeld whileHeld;
    // "$track", "$scene" and "$other" stand for the held scene's track, the
    // held scene and a second scene.
    json params = json::object();
};

// clang-format off
const MethodCase methodCases[] = {
    // Transport and test tone.
    { "ping", WhileHeld::answered },
    { "transport.play", WhileHeld::refused },
    { "transport.stop", WhileHeld::refused },
    { "transport.getPosition", WhileHeld::answered },
    { "transport.setPosition", WhileHeld::refused, { { "seconds", 2.0 } } },
    { "transport.getBPM", WhileHeld::answered },
    { "transport.setBPM", WhileHeld::refused, { { "bpm", 97.0 } } },
    { "transport.isPlaying", WhileHeld::answered },
    { "transport.getState", WhileHeld::answered },
    { "transport.setLoopRange", WhileHeld::refused, { { "startSeconds", 1.0 }, { "endSeconds", 3.0 } } },
    { "transport.setLooping", WhileHeld::refused, { { "looping", false } } },
    { "transport.isLooping", WhileHeld::answered },
    { "transport.prepare", WhileHeld::refused },
    { "transport.isGraphReady", WhileHeld::answered },
    { "audio.testTone", WhileHeld::refused },

    // Tracks.
    { "track.create", WhileHeld::refused, { { "name", "New" }, { "sceneId", "$other" } } },
    { "track.delete", WhileHeld::refused, { { "trackId", "$track" } } },
    { "track.deleteAll", WhileHeld::refused },
    { "track.list", WhileHeld::answered },
    { "track.info", WhileHeld::answered, { { "trackId", "$track" } } },
    { "track.diagnose", WhileHeld::answered, { { "trackId", "$track" } } },
    { "track.setName", WhileHeld::refused, { { "trackId", "$track" }, { "name", "Renamed" } } },
    { "track.setMute", WhileHeld::refused, { { "trackId", "$track" }, { "muted", true } } },
    { "track.setSolo", WhileHeld::refused, { { "trackId", "$track" }, { "solo", true } } },
    { "track.setVolume", WhileHeld::refused, { { "trackId", "$track" }, { "volumeDb", -12.0 } } },
    { "track.setPan", WhileHeld::refused, { { "trackId", "$track" }, { "pan", 0.5 } } },
    { "track.move", WhileHeld::refused, { { "trackId", "$track" } } },
    { "track.clearAllSolos", WhileHeld::refused },
    { "track.setOutputDevice", WhileHeld::refused, { { "trackId", "$track" }, { "deviceId", "out:3-4" } } },

    // Plug-ins.
    { "plugin.scan", WhileHeld::answered },
    { "plugin.load", WhileHeld::refused, { { "trackId", "$track" }, { "pluginId", "x" } } },
    { "plugin.remove", WhileHeld::refused, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.list", WhileHeld::answered, { { "trackId", "$track" } } },
    { "plugin.getState", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.setState", WhileHeld::refused, { { "trackId", "$track" }, { "pluginIndex", 0 }, { "state", "" } } },
    { "plugin.setEnabled", WhileHeld::refused, { { "trackId", "$track" }, { "pluginIndex", 0 }, { "enabled", false } } },
    { "plugin.setRawState", WhileHeld::refused, { { "trackId", "$track" }, { "pluginIndex", 0 }, { "state", "" } } },
    { "plugin.getRawState", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.debugState", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.getNumPrograms", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.getCurrentProgram", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.getProgramName", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.setCurrentProgram", WhileHeld::refused, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.loadFxpPreset", WhileHeld::refused, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.loadToneGenerator", WhileHeld::refused, { { "trackId", "$track" } } },
    { "plugin.loadBuiltIn", WhileHeld::refused, { { "trackId", "$track" }, { "builtInName", "reverb" } } },
    { "plugin.listParameters", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.setParameter", WhileHeld::refused, { { "trackId", "$track" }, { "pluginIndex", 0 }, { "paramIndex", 0 }, { "value", 0.5 } } },
    { "plugin.getParameter", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.hasEditor", WhileHeld::answered, { { "trackId", "$track" }, { "pluginIndex", 0 } } },
    { "plugin.showEditor", WhileHeld::answered, { { "trackId", "missing" }, { "pluginIndex", 0 } } },
    { "plugin.hideEditor", WhileHeld::answered, { { "trackId", "missing" }, { "pluginIndex", 0 } } },

    // Scenes.
    { "scene.create", WhileHeld::refused, { { "name", "New" } } },
    { "scene.getOrCreate", WhileHeld::refused, { { "name", "New" } } },
    { "scene.delete", WhileHeld::refused, { { "sceneId", "$other" } } },
    { "scene.deleteAll", WhileHeld::refused },
    { "scene.rename", WhileHeld::refused, { { "sceneId", "$other" }, { "newName", "Renamed" } } },
    { "scene.duplicate", WhileHeld::refused, { { "sourceSceneId", "$scene" }, { "newName", "Copy" } } },
    { "scene.list", WhileHeld::answered },
    { "scene.info", WhileHeld::answered, { { "sceneId", "$other" } } },
    { "scene.addTrack", WhileHeld::refused, { { "trackId", "$track" }, { "sceneId", "$other" } } },
    { "scene.removeTrack", WhileHeld::refused, { { "trackId", "$track" } } },
    { "scene.setMute", WhileHeld::refused, { { "sceneId", "$other" }, { "muted", true } } },
    { "scene.setSolo", WhileHeld::refused, { { "sceneId", "$other" }, { "solo", true } } },
    { "scene.activate", WhileHeld::refused, { { "sceneId", "$other" } } },
    // A render on the message thread: the renderer turns it down in its
    // result while the job renders.
    { "scene.renderOnly", WhileHeld::answered, { { "sceneId", "$other" } } },

    // MIDI and audio clips.
    { "midi.panic", WhileHeld::refused },
    { "midi.createClip", WhileHeld::refused, { { "trackId", "$track" } } },
    { "midi.getTrackNotes", WhileHeld::answered, { { "trackId", "$track" } } },
    { "midi.clearClips", WhileHeld::refused, { { "trackId", "$track" } } },
    { "audio.clearClips", WhileHeld::refused, { { "trackId", "$track" } } },
    { "audio.addClip", WhileHeld::refused, { { "trackId", "$track" }, { "filePath", "/nonexistent.wav" } } },
    { "system.ping", WhileHeld::answered },

    // Projects.
    { "project.new", WhileHeld::refused, { { "name", "Fresh" } } },
    { "project.load", WhileHeld::refused, { { "filePath", "/nonexistent.edit" } } },
    { "project.save", WhileHeld::refused, { { "filePath", "$home/saved.edit" } } },
    { "project.info", WhileHeld::answered },
    { "project.close", WhileHeld::refused },

    // Decks: queued deck commands touch the decks, not the Edit.
    { "deck.list", WhileHeld::answered },
    { "deck.getState", WhileHeld::answered, { { "deckId", "loop-a" } } },
    { "deck.play", WhileHeld::answered, { { "deckId", "loop-b" } } },
    { "deck.stop", WhileHeld::answered, { { "deckId", "loop-b" } } },
    { "deck.stopAll", WhileHeld::answered },
    { "deck.setLoopBars", WhileHeld::answered, { { "deckId", "loop-b" }, { "bars", 4 } } },
    { "deck.setBPM", WhileHeld::answered, { { "deckId", "loop-b" }, { "bpm", 120.0 } } },
    { "deck.setGlobalBPM", WhileHeld::refused, { { "bpm", 99.0 } } },
    { "deck.getPhase", WhileHeld::answered, { { "deckId", "loop-a" } } },
    { "deck.addTrack", WhileHeld::refused, { { "deckId", "loop-b" }, { "trackId", "$track" } } },
    { "deck.removeTrack", WhileHeld::answered, { { "trackId", "unknown" } } },
    { "deck.assignScene", WhileHeld::refused, { { "deckId", "loop-b" }, { "sceneId", "$other" } } },
    { "deck.getTrackDeck", WhileHeld::answered, { { "trackId", "$track" } } },
    { "deck.setOutputDevice", WhileHeld::refused, { { "deckId", "loop-b" }, { "deviceId", "out:3-4" } } },
    { "deck.setChannelPair", WhileHeld::refused, { { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 } } },
    { "audio.updateDeviceForAllDecks", WhileHeld::refused, { { "deviceId", "out:1-2" } } },
    { "deck.mute", WhileHeld::refused, { { "deckId", "loop-b" } } },
    { "deck.unmute", WhileHeld::refused, { { "deckId", "loop-b" } } },
    { "deck.cloneScene", WhileHeld::refused, { { "deckId", "loop-b" }, { "sourceSceneId", "$other" } } },
    { "deck.cloneTransition", WhileHeld::refused, { { "deckId", "loop-b" }, { "sourceTransitionSceneId", "$other" } } },
    { "deck.deleteClone", WhileHeld::refused, { { "clonedSceneId", "$other" } } },
    { "engine.setPlaybackMode", WhileHeld::answered, { { "mode", "performance" } } },

    // Audio devices and routing.
    { "audio.listDevices", WhileHeld::answered },
    { "audio.getCurrentDevice", WhileHeld::answered },
    { "audio.setOutputDevice", WhileHeld::refused, { { "deviceId", "out:1-2" } } },
    { "audio.getDeviceCapabilities", WhileHeld::answered },
    { "audio.applyRoutingConfig", WhileHeld::refused },

    // Performance deck and preview: the file players, not the Edit. A scene
    // load renders on the message thread, which the renderer turns down
    // with its own message while the job renders.
    { "performanceDeck.loadScene", WhileHeld::answered, { { "sceneId", "$other" } } },
    { "performanceDeck.loadFile", WhileHeld::answered, { { "filePath", "/nonexistent.wav" } } },
    { "performanceDeck.play", WhileHeld::answered },
    { "performanceDeck.stop", WhileHeld::answered },
    { "performanceDeck.stopAndReset", WhileHeld::answered },
    { "performanceDeck.getState", WhileHeld::answered },
    { "performanceDeck.queueLoop", WhileHeld::answered, { { "filePath", "/nonexistent.wav" } } },
    { "performanceDeck.clearQueue", WhileHeld::answered },
    { "performanceDeck.getMusicalPosition", WhileHeld::answered },
    { "performanceDeck.setOutputChannels", WhileHeld::answered, { { "leftChannel", 2 }, { "rightChannel", 3 } } },
    { "performanceDeck.getQueuedLoopInfo", WhileHeld::answered },
    { "performanceDeck.setBPM", WhileHeld::answered, { { "bpm", 120.0 } } },
    { "performanceDeck.setBarCount", WhileHeld::answered, { { "barCount", 4 } } },
    { "performanceDeck.checkTransitionEvent", WhileHeld::answered },
    { "performanceDeck.getCurrentSceneId", WhileHeld::answered },
    { "performanceDeck.setCurrentSceneId", WhileHeld::answered, { { "sceneId", "" } } },
    { "preview.loadFile", WhileHeld::answered, { { "filePath", "/nonexistent.wav" } } },
    { "preview.play", WhileHeld::answered },
    { "preview.stop", WhileHeld::answered },
    { "preview.stopAndReset", WhileHeld::answered },
    { "preview.getState", WhileHeld::answered },
    { "preview.setOutputChannels", WhileHeld::answered, { { "leftChannel", 0 }, { "rightChannel", 1 } } },

    // Clip launcher.
    { "clipLauncher.setEnabled", WhileHeld::refused, { { "enabled", false } } },
    { "clipLauncher.isEnabled", WhileHeld::answered },
    { "clipLauncher.setQuantisation", WhileHeld::refused, { { "type", "bar" } } },
    { "clipLauncher.getQuantisation", WhileHeld::answered },
    { "clipLauncher.launchScene", WhileHeld::refused, { { "deckId", "loop-a" }, { "sceneId", "$other" } } },
    { "clipLauncher.stopDeck", WhileHeld::refused, { { "deckId", "loop-a" } } },
    { "clipLauncher.stopAll", WhileHeld::refused },
    { "clipLauncher.getState", WhileHeld::answered, { { "deckId", "loop-a" } } },
    { "clipLauncher.getAllStates", WhileHeld::answered },
    { "clipLauncher.setBPM", WhileHeld::refused, { { "bpm", 120.0 } } },
    { "clipLauncher.setLoopBars", WhileHeld::answered, { { "deckId", "loop-a" }, { "bars", 4 } } },
    { "clipLauncher.prepareScene", WhileHeld::refused, { { "deckId", "loop-a" }, { "sceneId", "$other" } } },
    { "clipLauncher.setOutputChannelPair", WhileHeld::refused, { { "deckId", "loop-a" }, { "leftChannel", 1 }, { "rightChannel", 2 } } },
    { "clipLauncher.reapplyRouting", WhileHeld::refused },

    // Meters and engine metrics: reads (and a reset of what the reads hold).
    { "audio.getMeterLevel", WhileHeld::answered, { { "trackId", "$track" } } },
    { "deck.getMeterLevel", WhileHeld::answered, { { "deckId", "loop-a" } } },
    { "audio.getChannelLevels", WhileHeld::answered },
    { "audio.resetMeters", WhileHeld::answered },
    { "engine.getPerformanceMetrics", WhileHeld::answered },
    { "engine.getCommandQueueDepth", WhileHeld::answered },

    // Jobs. The load is of a missing file and the render of a missing scene,
    // so neither changes anything once the hold ends.
    { "jobs.list", WhileHeld::answered },
    { "jobs.status", WhileHeld::answered, { { "jobId", "job-1" } } },
    { "jobs.cancel", WhileHeld::answered, { { "jobId", "job-999" } } },
    { "render.start", WhileHeld::answered, { { "sceneId", "No such scene" } } },
    { "project.loadAsync", WhileHeld::answered, { { "filePath", "/nonexistent.edit" } } },
};
// clang-format on

class RenderHoldThreadTest : public JobServerTest
{
protected:
    // Turns a row's placeholders into real ids just before the call, because the table is built
    // before any scene or track exists. Strings that are not placeholders, such as "missing" or
    // "loop-a", go through unchanged. It looks at top-level values alone, so a placeholder inside
    // a nested object or array would be sent as it stands.
    json withNames (const json& params)
    {
        // Works on a copy: the table is const, and a refused row is filled in again for the second
        // pass.
        json filled = params;
        // items() on the non-const copy yields references to its values, so assigning to value
        // below rewrites filled itself. Keys are left alone and none is added or removed, which
        // keeps the iteration valid.
        for (auto& [key, value] : filled.items())
        {
            // Numbers and booleans, such as seconds 2.0 or muted true, must be passed over here,
            // because get<std::string>() throws on a JSON value of another type.
            if (! value.is_string())
                continue;
            // The first three placeholders must be the whole string, while "$home" is matched as a
            // prefix. rfind with position 0 can match at the start alone, and substr (5) drops the
            // five characters of "$home", so "$home/saved.edit" becomes the home path followed by
            // "/saved.edit".
            auto text = value.get<std::string>();
            if (text == "$track")
                value = track;
            else if (text == "$scene")
                value = scene;
            else if (text == "$other")
                value = other;
            else if (text.rfind ("$home", 0) == 0)
                value = homePath().string() + text.substr (5);
        }
        return filled;
    }

    // What a refused method could have changed.
    json fingerprint()
    {
        // Built entirely from methods the table marks as answered, so it can be taken before the
        // render and again during the hold. The test compares the two objects as whole JSON
        // values. If a method gains the power to change something these reads don't report, add a
        // read for it here, or a change that slips through goes unnoticed. Needs track to be set,
        // because plugin.list is asked about that track.
        return { { "tracks", call ("track.list") },
                 { "scenes", call ("scene.list") },
                 { "plugins", call ("plugin.list", { { "trackId", track } }) },
                 { "bpm", call ("transport.getBPM") },
                 { "playing", call ("transport.isPlaying") },
                 { "looping", call ("transport.isLooping") },
                 { "project", call ("project.info") } };
    }

    // Empty until the test body fills them. withNames and fingerprint read them, so all three must
    // be set before either is used, or requests go out with empty ids.
    std::string track, scene, other;
};

// Runs in four stages that depend on their order: match the table against the registered methods,
// set up scenes and start a render job, call each method while the job holds the Edit, then wait
// for the job and repeat the refused ones. The middle stage counts only if the hold lasts from its
// first call to its last, so the hold is checked on both sides of it.
TEST_F (RenderHoldThreadTest, EveryMethodIsRefusedOrAnsweredWhileAJobRenderHoldsTheEdit)
{
    // Which registered methods the table does not know: the test's own first
    // failure, naming each.
    std::map<std::string, const MethodCase*> byName;
    // Keyed by std::string so that lookup compares the text of the names and not the addresses of
    // the literals. The stored pointers stay valid because methodCases is a namespace-scope array.
    for (const auto& c : methodCases)
        byName[c.method] = &c;
    // Holds the rows in the order the server lists its methods, not in table order. Both passes
    // below follow this order, so no row may rely on the one above it in the table having run
    // first.
    std::vector<const MethodCase*> cases;
    // Walks the server's names and not the table's, which is what makes a newly registered method
    // show up as unclassified. A row whose name the server does not list is never called.
    for (const auto& name : app.server().getMethodNames())
    {
        // A missing name is recorded with ADD_FAILURE, which lets the loop go on, so one run lists
        // all the unclassified methods together.
        const auto found = byName.find (name);
        if (found == byName.end())
            ADD_FAILURE() << "method \"" << name << "\" is registered but not classified in methodCases of "
                          << __FILE__ << ": say whether it changes the Edit";
        else
            cases.push_back (found->second);
    }
    // Stops here if a name was missing. HasFailure also counts non-fatal failures, so the ones
    // recorded in the loop are enough to end the test before a render is started.
    ASSERT_FALSE (HasFailure());

    scene = makeToneScene ("Held");
    // front() needs a list that is not empty, so the track is read after the scene has been made.
    track = app.tracks().getTrackList().front().id;
    // Has to exist before the render starts: scene.create is itself one of the refused methods.
    // Its result is the id as a plain string, not an object.
    other = call ("scene.create", { { "name", "Other" } }).get<std::string>();
    // Taken once the setup is complete and before the job starts. Taken any earlier, the new scene
    // itself would make the later comparison fail.
    const auto before = fingerprint();

    // The 3000 ms start-up delay keeps the Edit held long enough to go through the whole table,
    // and a single bar keeps the rest of the render short. If the table grows until its calls
    // outlast the hold, this delay is the number to raise.
    const std::string jobId = call ("render.start", { { "sceneId", scene },
                                                      { "options", { { "initDelayMs", 3000 }, { "loopBars", 1 } } } })["jobId"];
    auto* renderer = app.decks().getSceneRenderer();
    const auto deadline = Clock::now() + std::chrono::seconds (60);
    // The reply to render.start does not mean that the Edit is held yet, so the test polls for it.
    // It pumps the app between polls instead of sleeping, so that the app can keep working while
    // the test waits. The 60 second deadline turns a render that never takes hold into a failure
    // instead of a hang.
    while (! renderer->isRenderHoldingEdit() && Clock::now() < deadline)
        app.pump (2ms);
    // The loop above ends on success and on timeout alike, so this tells the two apart. The job's
    // status is added to the message to show why the render did not get as far as the hold.
    ASSERT_TRUE (renderer->isRenderHoldingEdit()) << call ("jobs.status", { { "jobId", jobId } }).dump();

    for (const auto* c : cases)
    {
        // Uses app.call to get the whole reply, error included, where the call helper used in the
        // setup yields the result. Here an error is the expected outcome for many of the rows.
        const auto reply = app.call (*client, c->method, withNames (c->params));
        // A reply without an error falls back to an empty object and then to an empty string, so a
        // success compares as "" and needs no branch of its own.
        const auto error = reply.value ("error", json::object()).value ("message", "");
        if (c->whileHeld == WhileHeld::refused)
        {
            // Non-fatal, so one method that lets a change through does not hide the others. The
            // full reply is printed because a wrong answer may be a success or a different error.
            EXPECT_EQ (error, "Render in progress") << c->method << ": " << reply.dump();
            // The default of 0 makes a reply with no error or no code fail this check instead of
            // throwing.
            EXPECT_EQ (reply.value ("error", json::object()).value ("code", 0), -32603) << c->method;
        }
        else
        {
            EXPECT_NE (error, "Render in progress") << c->method;
        }
    }
    // Checked after the last call and before the fingerprint. Had the hold ended part way, the
    // later refused methods would have gone through, and both their failures and a changed
    // fingerprint would say nothing about the gate.
    ASSERT_TRUE (renderer->isRenderHoldingEdit()) << "the hold ended before the table was done; the checks above "
                                                     "are not meaningful";
    // Answered methods ran in the same loop, so this also requires that none of them altered these
    // values. It must come before the second pass, in which the changes are allowed to happen.
    EXPECT_EQ (fingerprint(), before) << "a refused method changed something";

    // Reaching "done" also shows that the calls made meanwhile, among them a jobs.cancel for
    // another id, did not stop this job.
    EXPECT_EQ (waitForJob (jobId)["status"], "done");
    ASSERT_FALSE (renderer->isRenderHoldingEdit());

    // Afterwards the same methods are no longer refused.
    for (const auto* c : cases)
        if (c->whileHeld == WhileHeld::refused)
        {
            // Sends the same params again, although an earlier call in this pass may already have
            // deleted the track or scene they name, as scene.deleteAll can. Such a call may fail
            // with another error, so the check below looks at the message alone and does not ask
            // for success.
            const auto reply = app.call (*client, c->method, withNames (c->params));
            EXPECT_NE (reply.value ("error", json::object()).value ("message", ""), "Render in progress") << c->method;
        }
}
} // namespace
