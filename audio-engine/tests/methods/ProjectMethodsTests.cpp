// The project methods against an in-process server: what a load tells the
// clients and in which order, the integrity check of a damaged file, the
// deck clean-ups around new and load, and failures that change nothing.

#include "tests/support/JobServerFixture.h"

#include <filesystem>
#include <fstream>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Sends project requests through a client to an in-process server and checks four things: the
// reply, the messages that come before it, the server's log, and the state project.info reports
// afterwards. saveSong builds its content through the server's own requests, while writeFile puts
// down files the server did not make. messagesOf collects what one request produces, with the
// reply last. The tests that expect a refusal compare the state before and after it, so each needs
// a project whose loss would show.
class ProjectMethods : public JobServerTest
{
protected:
    // A project saved through the server: one scene with two tracks.
    std::string saveSong (const std::string& fileName)
    {
        // The scene is addressed by its name: the track requests pass "Song" as their sceneId, so
        // these strings must stay the same.
        call ("scene.create", { { "name", "Song" } });
        call ("track.create", { { "name", "Kick" }, { "sceneId", "Song" } });
        call ("track.create", { { "name", "Bass" }, { "sceneId", "Song" } });
        const auto path = (homePath() / fileName).string();
        // An ASSERT cannot be used in a function that returns a value. A failed save is therefore
        // recorded here, and the calling test still goes on with the path.
        EXPECT_EQ (call ("project.save", { { "filePath", path } }), json ({ { "success", true } }));
        return path;
    }

    // Every message up to the reply of one request.
    std::vector<json> messagesOf (const std::string& method, const json& params)
    {
        // Events of earlier requests are dropped before this one is sent.
        client->events().clear();
        return sendTogether ({ { method, params } });
    }

    static void writeFile (const std::filesystem::path& path, const std::string& text)
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next request reads it. Binary mode keeps line ends as given.
        std::ofstream (path, std::ios::binary) << text;
    }
};

TEST_F (ProjectMethods, InfoRightAfterStartUpIsAnUnsavedUntitledProject)
{
    const auto info = call ("project.info");
    EXPECT_EQ (info["name"], "Untitled");
    EXPECT_TRUE (info["filePath"].is_null());
    EXPECT_EQ (info["modified"], false);
    // The count is exact, so adding or removing a registered method changes this line.
    EXPECT_NE (logText().find ("[IPCServer] Registered 78 methods\n"), std::string::npos);
}

TEST_F (ProjectMethods, LoadSendsProjectLoadedThenGraphReadyThenTheReply)
{
    const auto path = saveSong ("song.edit");
    // Closing first means the tracks seen below come from the file and not from the project that
    // was still open.
    ASSERT_EQ (call ("project.close"), json ({ { "success", true } }));

    const auto messages = messagesOf ("project.load", { { "filePath", path } });
    std::vector<json> events;
    for (const auto& m : messages)
    {
        // The reply carries an id and events do not, so the first id ends the list.
        if (m.contains ("id"))
            break;
        // Deck boundary events are left out, as they are no part of the order checked here.
        if (m.value ("method", "") != "event.deckBoundary")
            events.push_back (m);
    }
    // Fatal, because the lines below index both events.
    ASSERT_EQ (events.size(), 2u) << json (messages).dump();
    EXPECT_EQ (events[0]["method"], "event.projectLoaded");
    const auto& loaded = events[0]["params"];
    EXPECT_EQ (loaded["filePath"], path);
    // The project takes the file name without its extension: song.edit gives "song", while "Song"
    // is the scene.
    EXPECT_EQ (loaded["project"]["name"], "song");
    EXPECT_TRUE (loaded["decks"].is_array() || loaded["decks"].is_object());
    std::vector<std::string> names;
    for (const auto& t : loaded["tracks"])
        names.push_back (t["name"]);
    std::vector<std::string> listed;
    for (const auto& t : app.tracks().getTrackList())
        listed.push_back (t.name);
    EXPECT_EQ (names, listed) << "the tracks in the track list's order";
    // saveSong creates two of these tracks; the third is one it did not ask for.
    EXPECT_EQ (names.size(), 3u);

    EXPECT_EQ (events[1]["method"], "event.transportStateChanged");
    EXPECT_EQ (events[1]["params"]["property"], "graphReady");
    // Either value passes: the event has to be sent, whether or not the graph is ready yet.
    EXPECT_TRUE (events[1]["params"]["value"].is_boolean());
    EXPECT_EQ (messages.back()["result"], json ({ { "success", true } })) << messages.back().dump();

    const auto text = logText();
    for (const char* line : { "[IPCServer] project.load: Processed pending messages\n",
                              "[IPCServer] project.load: Broadcasted projectLoaded event with 3 tracks\n",
                              "[IntegrityCheck] OK: " })
        EXPECT_NE (text.find (line), std::string::npos) << line;

    // The decks know the loaded content.
    EXPECT_EQ (call ("deck.mute", { { "deckId", "loop-a" } })["success"], true);
}

TEST_F (ProjectMethods, FailedLoadsAnswerTheirCodeSendNoEventAndChangeNothing)
{
    // The open project has a path and tracks, so a load that dropped it before failing would show
    // in project.info.
    const auto current = saveSong ("current.edit");
    const auto before = call ("project.info");
    writeFile (homePath() / "notes.txt", "not markup at all\n");
    writeFile (homePath() / "empty.edit", "");

    const struct
    {
        std::string path;
        const char* code;
    } cases[] = {
        { (homePath() / "missing.edit").string(), "FILE_NOT_FOUND" },
        { (homePath() / "notes.txt").string(), "INVALID_FORMAT" },
        { (homePath() / "empty.edit").string(), "INVALID_FORMAT" },
    };
    for (const auto& c : cases)
    {
        const auto messages = messagesOf ("project.load", { { "filePath", c.path } });
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE (messages.empty());
        for (const auto& m : messages)
            if (! m.contains ("id"))
            {
                EXPECT_EQ (m.value ("method", ""), "event.deckBoundary") << "no event for a failed load: " << m.dump();
            }
        // A load that fails on the file answers with a normal result holding success false and a
        // code, unlike the parameter errors checked at the end.
        EXPECT_EQ (messages.back()["result"], json ({ { "errorCode", c.code }, { "success", false } })) << c.path;
        EXPECT_EQ (call ("project.info"), before) << c.path;
    }
    // Shows that the comparison had something to lose: two empty projects would also have compared
    // equal.
    EXPECT_EQ (before["filePath"], current);

    EXPECT_EQ (errorOf ("project.load"), "filePath is required");
    // The whole reply is needed here, since the code sits in the error's data. An empty path
    // counts as a bad parameter, not as a missing file.
    const auto reply = app.call (*client, "project.load", { { "filePath", "" } });
    EXPECT_EQ (reply["error"]["data"]["errorCode"], "INVALID_PARAMS");
}

// A file with two scene folders of one name, a track id used twice and an
// audio track inside an audio track: all reported, and the load stands.
TEST_F (ProjectMethods, DamagedProjectIsReportedAndStillLoads)
{
    const auto path = homePath() / "damaged.edit";
    // Three folder names occur twice: "Verse", "Deck: Deck A" and "__pool". Only "Verse" counts as
    // a violation, so the summary says 1 duplicate folder name. Id 3003 occurs twice but is
    // likewise counted as 1 duplicate id.
    writeFile (path, R"(<Edit appVersion="test">
  <FolderTrack id="2001" name="Deck: Deck A">
    <FolderTrack id="2002" name="Verse"/>
    <FolderTrack id="2003" name="Verse"/>
  </FolderTrack>
  <FolderTrack id="2004" name="Deck: Deck A"/>
  <FolderTrack id="2005" name="__pool"/>
  <FolderTrack id="2006" name="__pool"/>
  <AudioTrack id="3001" name="Outer">
    <AudioTrack id="3002" name="Inner"/>
  </AudioTrack>
  <AudioTrack id="3003" name="Twin one"/>
  <AudioTrack id="3003" name="Twin two"/>
</Edit>
)");

    EXPECT_EQ (call ("project.load", { { "filePath", path.string() } }), json ({ { "success", true } }));
    const auto text = logText();
    const std::string expected[] = {
        "[IntegrityCheck] VIOLATION: FolderTrack name \"Verse\" appears on 2 folders (scene/track UUIDs must be unique).\n",
        "[IntegrityCheck] VIOLATION: Tracktion itemID \"3003\" appears 2 times in the Edit (should be unique).\n",
        "[IntegrityCheck] VIOLATION: AudioTrack 3002 (\"Inner\") has AudioTrack ancestor 3001 (\"Outer\"). "
        "Valid Tracktion hierarchies never nest audio tracks.\n",
        "[IntegrityCheck] Summary for " + path.string()
            + ": 1 duplicate itemID(s), 1 duplicate folder name(s), 1 nested-audio-track violation(s). "
              "This project file is corrupt. See violations above.\n",
    };
    for (const auto& line : expected)
        EXPECT_NE (text.find (line), std::string::npos) << line << "\nlog:\n" << text;
    // Repeated deck and pool folder names must not be reported.
    EXPECT_EQ (text.find ("FolderTrack name \"Deck: Deck A\""), std::string::npos);
    EXPECT_EQ (text.find ("FolderTrack name \"__pool\""), std::string::npos);
}

TEST_F (ProjectMethods, NewClearsScenesAndKeepsTheDecksWorking)
{
    saveSong ("song.edit");
    EXPECT_EQ (call ("project.new", { { "name", "Fresh" } }), json ({ { "success", true } }));

    const auto info = call ("project.info");
    EXPECT_EQ (info["name"], "Fresh");
    EXPECT_TRUE (info["filePath"].is_null());
    // A project made by project.new has no tracks at all.
    EXPECT_EQ (info["trackCount"], 0);
    EXPECT_TRUE (call ("scene.list").empty());

    const auto text = logText();
    // The one deleted scene is the one from saveSong; nothing here clones a track, hence 0.
    for (const char* line : { "[IPCServer] project.new: Deleted 1 scenes\n", "[IPCServer] project.new: Cleaned up 0 cloned tracks\n",
                              "[IPCServer] project.new: Full cleanup complete\n" })
        EXPECT_NE (text.find (line), std::string::npos) << line;
    EXPECT_EQ (call ("deck.mute", { { "deckId", "loop-a" } })["success"], true);
}

TEST_F (ProjectMethods, SaveWithoutAnyPathFailsAndSaveWithoutParamsUsesTheCurrentPath)
{
    // Nothing has been saved or loaded yet, so there is no current path to fall back on.
    EXPECT_EQ (call ("project.save"), json ({ { "success", false } }));

    const auto path = saveSong ("song.edit");
    // Added after the first save, so finding its name in the file proves that the second save
    // wrote it.
    call ("track.create", { { "name", "Later" }, { "sceneId", "Song" } });
    EXPECT_EQ (call ("project.save"), json ({ { "success", true } }));
    std::ifstream in (path);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string saved ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    EXPECT_NE (saved.find ("Later"), std::string::npos);
    EXPECT_NE (logText().find ("[IPCServer] project.save: Cleaned 0 cloned tracks and ~"), std::string::npos);
}

// The folder of the project file replaced by a regular file: no save can
// reach it, whoever runs the test.
TEST_F (ProjectMethods, CloseThatCannotSaveTheRequestedChangesKeepsTheProjectOpen)
{
    // A folder of its own lets the test move the project file away without touching the rest of
    // the home folder.
    const auto folder = homePath() / "songs";
    std::filesystem::create_directory (folder);
    const auto path = (folder / "song.edit").string();
    call ("scene.create", { { "name", "Song" } });
    call ("track.create", { { "name", "Kick" }, { "sceneId", "Song" } });
    ASSERT_EQ (call ("project.save", { { "filePath", path } }), json ({ { "success", true } }));
    ASSERT_EQ (call ("project.load", { { "filePath", path } }), json ({ { "success", true } }));
    call ("track.create", { { "name", "Unsaved" }, { "sceneId", "Song" } });
    const auto before = call ("project.info");
    // Without a pending change, the close below might have nothing to save and so nothing to fail
    // on.
    ASSERT_EQ (before["modified"], true);

    // The rename comes first because the regular file takes over the folder's name.
    std::filesystem::rename (folder, homePath() / "moved-away");
    writeFile (folder, "a file where the folder was");

    EXPECT_EQ (call ("project.save"), json ({ { "success", false } }));
    EXPECT_EQ (call ("project.close", { { "saveChanges", true } }), json ({ { "success", false } }));
    const auto after = call ("project.info");
    EXPECT_EQ (after["filePath"], path);
    // The unsaved track is still counted, so the refused close lost nothing.
    EXPECT_EQ (after["trackCount"], before["trackCount"]);

    // Without the save, the close goes through.
    EXPECT_EQ (call ("project.close"), json ({ { "success", true } }));
    // The path is null only now; after the refused close it was still set.
    EXPECT_TRUE (call ("project.info")["filePath"].is_null());
}
} // namespace
