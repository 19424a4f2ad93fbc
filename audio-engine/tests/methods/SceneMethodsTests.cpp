// Black-box tests of the scene methods: the real server on a free port with
// the virtual device and a private HOME.

#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Id of a track the tests use without creating it, so the Edit the server starts with must hold
// it. Ids travel as JSON strings: the plain number 1001 is refused as a wrong type.
const std::string firstTrack = "1001";

// gtest builds a new fixture for each test, so each test has a server of its own and sees no
// scenes left by another. The helpers inherited from MethodCalls reach that server through the
// request() override.
struct SceneServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;

    // A failed ASSERT in SetUp keeps the test body from running, so a server that did not start
    // shows up once, with its stderr, and not as a row of failed calls.
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    JsonLineClient& client() { return server.client(); }

    // Hands back the reply as the client gives it, with the payload still under "result". The deck
    // folder test below goes to the client directly for that raw form.
    json request (const std::string& method, const json& params) override
    {
        return client().call (method, params);
    }

    // The events the last calls raised (they arrive before each reply), and
    // the queue emptied.
    std::vector<json> takeEvents()
    {
        // Copied before the clear, because the client owns the queue. No waiting is needed, since
        // a call's events are already queued when its reply is in.
        std::vector<json> events (client().events().begin(), client().events().end());
        client().events().clear();
        return events;
    }

    // The one event a call raised, with its params.
    json onlyEvent (const std::string& name)
    {
        // Takes the whole queue, so a test must first drop the events of its preparing calls: a
        // leftover "sceneCreated" would make the count 2 and fail the check.
        const auto events = takeEvents();
        EXPECT_EQ (events.size(), 1u) << json (events).dump();
        // The size is tested first because front() on an empty vector is undefined. After a
        // mismatch the caller gets a null value, so its own comparison fails too and the test goes
        // on to its end.
        if (events.size() != 1 || events.front().value ("method", "") != "event." + name)
        {
            ADD_FAILURE() << "expected event." << name << ", got " << json (events).dump();
            return json();
        }
        return events.front()["params"];
    }

    // Takes a scene's name as well as its id; the tests use whichever of the two they want to see
    // resolved.
    json info (const std::string& scene) { return call ("scene.info", { { "sceneId", scene } }); }

    // For preparing a scene, not for testing its creation: the event is dropped, so that the next
    // onlyEvent() starts from an empty queue. A reply that is not a string gives an empty id,
    // which the methods then refuse as missing.
    std::string create (const std::string& name, const std::string& deck = "loop-a")
    {
        const auto id = call ("scene.create", { { "name", name }, { "deckId", deck } });
        takeEvents();
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    // Expected lists must be written in sorted order, such as "Bridge" before "New Scene",
    // whatever order the scenes were made in.
    std::vector<std::string> sceneNames()
    {
        std::vector<std::string> names;
        for (const auto& scene : call ("scene.list"))
            names.push_back (scene["name"]);
        std::sort (names.begin(), names.end());   // Edit order is not the point here
        return names;
    }
};

// Each bad request must answer an error and raise no event. The scene list is compared once at the
// end, so a change made by one case shows there without telling which case made it.
TEST_F (SceneServer, RequiredTextsAndWrongTypesAnswerErrorsAndChangeNothing)
{
    const auto scene = create ("Verse");
    call ("scene.addTrack", { { "trackId", firstTrack }, { "sceneId", scene } });
    takeEvents();
    // Taken after the track was added, so the final comparison covers the track list and the flags
    // of the scene as well as its name.
    const auto before = call ("scene.list");

    // The message is the full text for the methods' own errors, but only a fragment for those that
    // come from the JSON library.
    struct Case
    {
        std::string method;
        json params;
        std::string message;
    };
    // Several cases carry two mistakes to pin down which is found first. With an empty name and
    // deckId 7, "scene.getOrCreate" complains about the name; with the name "Other" and the same
    // deckId it complains about the type. So the deck is read only after the name has passed.
    const std::vector<Case> cases = {
        { "scene.getOrCreate", json::object(), "name is required" },
        { "scene.getOrCreate", { { "name", "" }, { "deckId", 7 } }, "name is required" },
        { "scene.delete", json::object(), "sceneId is required" },
        { "scene.rename", { { "sceneId", scene } }, "sceneId and newName are required" },
        { "scene.rename", { { "newName", "Chorus" } }, "sceneId and newName are required" },
        { "scene.duplicate", { { "newName", "Copy" } }, "sourceSceneId is required" },
        { "scene.duplicate", { { "sourceSceneId", scene } }, "newName is required" },
        { "scene.duplicate", { { "sourceSceneId", "No Such Scene" }, { "newName", "Copy" } }, "Failed to duplicate scene" },
        { "scene.info", json::object(), "sceneId is required" },
        { "scene.info", { { "sceneId", "No Such Scene" } }, "Scene not found: No Such Scene" },
        // Both missing: the track is tested first.
        { "scene.addTrack", json::object(), "trackId is required" },
        { "scene.addTrack", { { "trackId", firstTrack } }, "sceneId is required" },
        { "scene.removeTrack", { { "sceneId", scene } }, "trackId is required" },
        { "scene.setMute", { { "muted", true } }, "sceneId is required" },
        { "scene.setSolo", { { "solo", true } }, "sceneId is required" },
        { "scene.activate", json::object(), "sceneId is required" },
        { "scene.renderOnly", json::object(), "sceneId is required" },
        // The options are read only once the scene passed its test.
        { "scene.renderOnly", { { "sceneId", "" }, { "options", 5 } }, "sceneId is required" },
        { "scene.renderOnly", { { "sceneId", scene }, { "options", 5 } }, "cannot use value() with number" },
        { "scene.renderOnly", { { "sceneId", scene }, { "options", { { "loopBars", "two" } } } }, "type must be number" },
        { "scene.getOrCreate", { { "name", "Other" }, { "deckId", 7 } }, "type must be string" },
        // Every key is read before the required ones are tested.
        { "scene.setMute", { { "sceneId", "" }, { "muted", "yes" } }, "type must be boolean" },
        { "scene.setMute", { { "sceneId", scene }, { "muted", 1 } }, "type must be boolean" },
        { "scene.create", { { "name", 5 } }, "type must be string" },
        { "scene.create", { { "name", "Other" }, { "deckId", json::array() } }, "type must be string" },
        { "scene.delete", { { "sceneId", 1001 } }, "type must be string" },
        { "scene.rename", { { "sceneId", scene }, { "newName", nullptr } }, "type must be string" },
        { "scene.addTrack", { { "trackId", firstTrack }, { "sceneId", true } }, "type must be string" },
        { "scene.info", json::array ({ "Verse" }), "cannot use value() with array" },
    };
    for (const auto& c : cases)
    {
        const auto message = internalErrorOf (c.method, c.params);
        // The reader's own texts are only known in part.
        const bool readerError = c.message.empty() || c.message.starts_with ("type must") || c.message.starts_with ("cannot");
        // "type must be string" may stand anywhere in the reply's text, while "sceneId is
        // required" has to be the entire text. The split keeps the wording around the library's
        // messages out of the test.
        if (readerError)
            EXPECT_NE (message.find (c.message), std::string::npos) << c.method << " " << c.params.dump() << ": " << message;
        else
            EXPECT_EQ (message, c.message) << c.method << " " << c.params.dump();
        EXPECT_TRUE (takeEvents().empty()) << c.method << " " << c.params.dump();
    }

    EXPECT_EQ (call ("scene.list"), before);
    // Shows that the server still answers after the whole row of errors.
    EXPECT_EQ (call ("ping"), "pong");
}

// Compares the two ways of making a scene: "scene.create" answers the id alone,
// "scene.getOrCreate" an object whose "created" flag tells a new scene from a found one. The event
// is raised only when a scene is really made.
TEST_F (SceneServer, CreateAnswersTheBareIdAndAnnouncesOnlyNewScenes)
{
    // Neither a name nor a deck is given, so this also fixes the default name "New Scene".
    const auto id = call ("scene.create");
    ASSERT_TRUE (id.is_string()) << id.dump();
    EXPECT_EQ (onlyEvent ("sceneCreated"), json ({ { "sceneId", id }, { "name", "New Scene" } }));
    EXPECT_EQ (info (id)["name"], "New Scene");

    // The same name again finds the scene and says nothing.
    EXPECT_EQ (call ("scene.create"), id);
    EXPECT_TRUE (takeEvents().empty());

    // Finds the scene made by the other method, so both look names up among the same scenes.
    EXPECT_EQ (call ("scene.getOrCreate", { { "name", "New Scene" } }), json ({ { "sceneId", id }, { "created", false } }));
    EXPECT_TRUE (takeEvents().empty());

    const auto made = call ("scene.getOrCreate", { { "name", "Bridge" }, { "deckId", "loop-b" } });
    // An ASSERT, because the checks below use the new scene's id and mean nothing if an old scene
    // was found.
    ASSERT_EQ (made["created"], true) << made.dump();
    EXPECT_NE (made["sceneId"], id);
    EXPECT_EQ (onlyEvent ("sceneCreated"), json ({ { "sceneId", made["sceneId"] }, { "name", "Bridge" } }));

    EXPECT_EQ (sceneNames(), (std::vector<std::string> { "Bridge", "New Scene" }));
}

TEST_F (SceneServer, InfoListAndEventsEchoTheSceneAsTheRequestNamedIt)
{
    EXPECT_EQ (call ("scene.list"), json::array());

    const auto id = create ("Verse");
    // The whole object is compared, so a key added to or dropped from "scene.info" fails here as
    // well as a changed value.
    EXPECT_EQ (info ("Verse"), json ({ { "id", id }, { "muted", false }, { "name", "Verse" }, { "solo", false },
                                       { "trackIds", json::array() } }));
    EXPECT_EQ (info (id), info ("Verse"));

    EXPECT_EQ (call ("scene.setMute", { { "sceneId", "Verse" }, { "muted", true } }), json ({ { "success", true } }));
    // The event carries "Verse" because the request said "Verse"; further down the same scene,
    // addressed by its id, is announced by the id. A listener therefore has to match both forms.
    EXPECT_EQ (onlyEvent ("sceneStateChanged"), json ({ { "sceneId", "Verse" }, { "property", "muted" }, { "value", true } }));
    EXPECT_EQ (info (id)["muted"], true);

    // Without "muted" the scene is unmuted.
    EXPECT_EQ (call ("scene.setMute", { { "sceneId", id } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneStateChanged"), json ({ { "sceneId", id }, { "property", "muted" }, { "value", false } }));
    EXPECT_EQ (info (id)["muted"], false);

    // A list entry has the same shape as the answer of "scene.info", so a client can read both
    // with the same code.
    EXPECT_EQ (call ("scene.list"), json::array ({ info (id) }));
}

// Two scenes share the default deck and a third sits in "loop-b". The third is the control: it
// must stay unmuted whatever is soloed in the first deck.
TEST_F (SceneServer, SoloAndActivateMuteTheOtherScenesOfTheDeckOnly)
{
    const auto verse = create ("Verse");
    const auto chorus = create ("Chorus");
    const auto other = create ("Other Deck", "loop-b");

    EXPECT_EQ (call ("scene.setSolo", { { "sceneId", "Chorus" }, { "solo", true } }), json ({ { "success", true } }));
    // Soloing mutes Verse as well, yet exactly one event goes out and it names only Chorus. A
    // client learns of the other scenes' mutes by asking for them.
    EXPECT_EQ (onlyEvent ("sceneStateChanged"), json ({ { "sceneId", "Chorus" }, { "property", "solo" }, { "value", true } }));
    EXPECT_EQ (info (verse)["muted"], true);
    EXPECT_EQ (info (chorus)["muted"], false);
    EXPECT_EQ (info (chorus)["solo"], true);
    EXPECT_EQ (info (other)["muted"], false);

    // Without "solo" the deck's solo is lifted.
    EXPECT_EQ (call ("scene.setSolo", { { "sceneId", chorus } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneStateChanged")["value"], false);
    // Lifting the solo also takes back the mute it had put on Verse, without a separate
    // "scene.setMute".
    EXPECT_EQ (info (verse)["muted"], false);
    EXPECT_EQ (info (chorus)["solo"], false);

    EXPECT_EQ (call ("scene.activate", { { "sceneId", "Verse" } }), json ({ { "success", true } }));
    // Activating has the same effect on the flags as a solo, but it is announced as
    // "sceneActivated" alone, with no "sceneStateChanged" beside it.
    EXPECT_EQ (onlyEvent ("sceneActivated"), json ({ { "sceneId", "Verse" } }));
    EXPECT_EQ (info (verse)["solo"], true);
    EXPECT_EQ (info (chorus)["muted"], true);
    EXPECT_EQ (info (other)["muted"], false);
}

// A missing key is an error, but a well-formed id that matches nothing is a normal answer with
// "success" false. "scene.info" and "scene.duplicate" differ here: they answer an error for an
// unknown scene.
TEST_F (SceneServer, UnknownScenesAndTracksAnswerFalseWithoutEvents)
{
    create ("Verse");
    // The two "scene.addTrack" cases have one unknown part each, first the track and then the
    // scene, so each lookup has to fail by itself.
    const std::vector<std::pair<std::string, json>> cases = {
        { "scene.delete", { { "sceneId", "Nothing" } } },
        { "scene.rename", { { "sceneId", "Nothing" }, { "newName", "Something" } } },
        { "scene.addTrack", { { "trackId", "999999" }, { "sceneId", "Verse" } } },
        { "scene.addTrack", { { "trackId", firstTrack }, { "sceneId", "Nothing" } } },
        { "scene.removeTrack", { { "trackId", "999999" } } },
        { "scene.setMute", { { "sceneId", "Nothing" }, { "muted", true } } },
        { "scene.setSolo", { { "sceneId", "Nothing" }, { "solo", true } } },
        { "scene.activate", { { "sceneId", "Nothing" } } },
    };
    for (const auto& [method, params] : cases)
    {
        EXPECT_EQ (call (method, params), json ({ { "success", false } })) << method << " " << params.dump();
        EXPECT_TRUE (takeEvents().empty()) << method;
    }
    // Also shows that the rename and the other calls did not bring a scene "Nothing" or
    // "Something" into being.
    EXPECT_EQ (sceneNames(), std::vector<std::string> { "Verse" });
}

TEST_F (SceneServer, TracksMoveInAndOutOfScenes)
{
    const auto verse = create ("Verse");
    EXPECT_EQ (call ("scene.addTrack", { { "trackId", firstTrack }, { "sceneId", "Verse" } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneTrackAdded"), json ({ { "sceneId", "Verse" }, { "trackId", firstTrack } }));
    EXPECT_EQ (info (verse)["trackIds"], json::array ({ firstTrack }));

    // Removal takes the track alone, without its scene, and so the event has no "sceneId" either.
    // A listener has to know which scene held the track.
    EXPECT_EQ (call ("scene.removeTrack", { { "trackId", firstTrack } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneTrackRemoved"), json ({ { "trackId", firstTrack } }));
    EXPECT_EQ (info (verse)["trackIds"], json::array());
}

TEST_F (SceneServer, RenameDeleteAndDeleteAll)
{
    // On an Edit without scenes the event still goes out.
    EXPECT_EQ (call ("scene.deleteAll"), json ({ { "deleted", 0 } }));
    EXPECT_EQ (onlyEvent ("scenesCleared"), json ({ { "deleted", 0 } }));

    const auto verse = create ("Verse");
    // A rename succeeds without raising any event, so clients are not told of the new name.
    EXPECT_EQ (call ("scene.rename", { { "sceneId", "Verse" }, { "newName", "Intro" } }), json ({ { "success", true } }));
    EXPECT_TRUE (takeEvents().empty());
    // The id outlives the rename, while the old name stops resolving at once, as the next check
    // shows.
    EXPECT_EQ (info ("Intro")["id"], verse);
    EXPECT_EQ (internalErrorOf ("scene.info", { { "sceneId", "Verse" } }), "Scene not found: Verse");

    EXPECT_EQ (call ("scene.delete", { { "sceneId", "Intro" } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneDeleted"), json ({ { "sceneId", "Intro" } }));
    EXPECT_EQ (call ("scene.list"), json::array());

    // One scene in each of two decks: the count of 2 proves that "scene.deleteAll" covers the
    // whole Edit and not just the default deck.
    create ("A");
    create ("B", "loop-b");
    EXPECT_EQ (call ("scene.deleteAll"), json ({ { "deleted", 2 } }));
    EXPECT_EQ (onlyEvent ("scenesCleared"), json ({ { "deleted", 2 } }));
    EXPECT_EQ (call ("scene.list"), json::array());

    // The decks' folders stayed: new scenes still land in them and solo
    // within them.
    const auto again = create ("C");
    EXPECT_EQ (call ("scene.activate", { { "sceneId", again } }), json ({ { "success", true } }));
}

TEST_F (SceneServer, DuplicateCopiesTheTracksAndAnnouncesTheCopy)
{
    create ("Verse");
    call ("scene.addTrack", { { "trackId", firstTrack }, { "sceneId", "Verse" } });
    takeEvents();

    const auto copy = call ("scene.duplicate", { { "sourceSceneId", "Verse" }, { "newName", "Verse 2" } });
    ASSERT_TRUE (copy.contains ("sceneId")) << copy.dump();
    EXPECT_EQ (copy["name"], "Verse 2");
    // The source is echoed as the request named it, while the copy is announced by its new id
    // together with its name.
    EXPECT_EQ (onlyEvent ("sceneDuplicated"), json ({ { "sourceSceneId", "Verse" }, { "newSceneId", copy["sceneId"] },
                                                      { "newName", "Verse 2" } }));

    const auto copied = info (copy["sceneId"]);
    EXPECT_EQ (copied["name"], "Verse 2");
    ASSERT_EQ (copied["trackIds"].size(), 1u);
    // The copied track has an id of its own: the source's track was neither moved into the copy
    // nor shared with it.
    EXPECT_NE (copied["trackIds"][0], firstTrack);

    // A target deck that does not exist leaves the copy in place, unreported.
    const auto stray = call ("scene.duplicate", { { "sourceSceneId", "Verse" }, { "newName", "Verse 3" },
                                                  { "targetDeckId", "no-such-deck" } });
    EXPECT_EQ (stray["name"], "Verse 3");
    // Looks at the last event only, so this step makes no statement about how many were raised.
    EXPECT_EQ (takeEvents().back()["method"], "event.sceneDuplicated");
    EXPECT_EQ (sceneNames(), (std::vector<std::string> { "Verse", "Verse 2", "Verse 3" }));

    // The target deck is read only once the copy exists: a wrong type fails
    // the request with the copy made.
    EXPECT_NE (internalErrorOf ("scene.duplicate", { { "sourceSceneId", "Verse" }, { "newName", "Verse 4" }, { "targetDeckId", 5 } })
                   .find ("type must be string"),
               std::string::npos);
    // The copy exists by now but was not announced. Only the lookup of "Verse 4" below reveals it,
    // so a client that gets this error cannot take it to mean that nothing changed.
    EXPECT_TRUE (takeEvents().empty());
    EXPECT_EQ (info ("Verse 4")["name"], "Verse 4");
}

// The engine keeps a folder name's first 64 characters (code points, not
// bytes): a longer name is cut as it arrives, so it names one scene however
// often it comes, and names that differ only after the cut name that scene.
TEST_F (SceneServer, NamesLongerThanTheEngineKeepsNameOneScene)
{
    // 60 letters and then two-byte characters: a cut by bytes lands elsewhere.
    const std::string stored = std::string (60, 'a') + "üüüü";
    // The stored name has 60 + 4 = 64 characters but 60 + 8 = 68 bytes in UTF-8. A cut at 64 bytes
    // would keep only two of the four two-byte characters. This request is 64 + 30 = 94 characters
    // long.
    const std::string requested = stored + std::string (30, 'x');
    const std::string other = stored + " another tail";

    const auto id = call ("scene.create", { { "name", requested } });
    ASSERT_TRUE (id.is_string()) << id.dump();
    // The event gives all 94 characters although the scene is stored under 64, so the name in the
    // event can differ from the one in "scene.list".
    EXPECT_EQ (onlyEvent ("sceneCreated"), json ({ { "sceneId", id }, { "name", requested } }));
    EXPECT_EQ (call ("scene.create", { { "name", requested } }), id);
    // This name differs from the first only after character 64, so it finds the same scene and
    // creates nothing.
    EXPECT_EQ (call ("scene.getOrCreate", { { "name", other } }), json ({ { "sceneId", id }, { "created", false } }));
    EXPECT_TRUE (takeEvents().empty());
    EXPECT_EQ (sceneNames(), std::vector<std::string> { stored });
    EXPECT_EQ (info (requested)["id"], id);
    EXPECT_EQ (info (other)["name"], stored);

    // Track creation and the deck methods further down must cut the name in the same way, or they
    // would miss a scene the scene methods find.
    const auto track = call ("track.create", { { "name", "Bass" }, { "sceneId", requested } });
    ASSERT_TRUE (track.is_string()) << track.dump();
    EXPECT_EQ (info (id)["trackIds"], json::array ({ track }));
    // The scene was created without a deck, so this also fixes "loop-a" as the default deck.
    EXPECT_EQ (call ("deck.getTrackDeck", { { "trackId", track } }), json ({ { "deckId", "loop-a" } }));
    takeEvents();

    // Events echo the name as the request gave it.
    EXPECT_EQ (call ("scene.setMute", { { "sceneId", other }, { "muted", true } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneStateChanged")["sceneId"], other);
    EXPECT_EQ (info (id)["muted"], true);
    EXPECT_EQ (call ("deck.assignScene", { { "sceneId", requested }, { "deckId", "loop-b" } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneAssignedToDeck"), json ({ { "deckId", "loop-b" }, { "sceneId", requested } }));

    // The copy's reply carries the name it is stored under.
    const std::string copyName (70, 'c');
    const auto copy = call ("scene.duplicate", { { "sourceSceneId", requested }, { "newName", copyName } });
    // The reply and the event differ on purpose: 70 letters were asked for, the reply shows the 64
    // that were kept, and the event below repeats all 70.
    EXPECT_EQ (copy["name"], std::string (64, 'c'));
    EXPECT_EQ (onlyEvent ("sceneDuplicated")["newName"], copyName);
    EXPECT_EQ (info (copyName)["id"], copy["sceneId"]);

    const std::string renamed = std::string (64, 'r') + "1";
    EXPECT_EQ (call ("scene.rename", { { "sceneId", other }, { "newName", renamed } }), json ({ { "success", true } }));
    // The new name is 64 letters and a "1", which is cut off. Asking with a "2" in that place
    // therefore still finds the scene, under its unchanged id.
    EXPECT_EQ (info (std::string (64, 'r') + "2")["id"], id);
    EXPECT_EQ (call ("scene.delete", { { "sceneId", renamed } }), json ({ { "success", true } }));
    EXPECT_EQ (onlyEvent ("sceneDeleted"), json ({ { "sceneId", renamed } }));
    EXPECT_EQ (sceneNames(), std::vector<std::string> { std::string (64, 'c') });
}

// Decks find their folders by name, so a scene may not take a deck folder's
// name: every way of naming a scene refuses one before anything changes, and
// the scenes stay within reach of the scene methods.
TEST_F (SceneServer, DeckFolderNamesAreRefusedForScenes)
{
    const auto verse = create ("Verse");
    const auto before = call ("scene.list");

    const std::string refused = "Scene name is reserved for deck folders: ";
    // "Deck: " has 6 characters, so this name has 76. Cut to 64 it keeps the prefix and 58 of the
    // 70 letters, and that shortened form is what the error has to show.
    const std::string longDeckName = "Deck: " + std::string (70, 'z');
    // Each entry holds the method, its parameters and the name expected at the end of the error
    // text.
    const std::vector<std::tuple<std::string, json, std::string>> cases = {
        { "scene.create", { { "name", "Deck: Zed" } }, "Deck: Zed" },
        // A live deck's own folder name, which a lookup would never find.
        { "scene.getOrCreate", { { "name", "Deck: Deck A" } }, "Deck: Deck A" },
        { "scene.rename", { { "sceneId", "Verse" }, { "newName", "Deck: Mine" } }, "Deck: Mine" },
        { "scene.duplicate", { { "sourceSceneId", verse }, { "newName", "Deck: Copy" } }, "Deck: Copy" },
        // The reply names it as it would have been stored.
        { "scene.create", { { "name", longDeckName } }, longDeckName.substr (0, 64) },
    };
    for (const auto& [method, params, name] : cases)
    {
        EXPECT_EQ (internalErrorOf (method, params), refused + name) << method << " " << params.dump();
        EXPECT_TRUE (takeEvents().empty()) << method;
    }
    // A refused rename or duplicate must leave Verse as it was, with no half-made copy beside it.
    EXPECT_EQ (call ("scene.list"), before);

    // Names that only look alike are scenes like any other.
    create ("Deck:Zed");
    // The first name lacks the space after the colon and this one does not begin with "Deck: ".
    // Both are accepted, so the rule is about that exact prefix and not about the word.
    create ("My Deck: Zed");
    EXPECT_EQ (call ("scene.rename", { { "sceneId", verse }, { "newName", "Intro" } }), json ({ { "success", true } }));
    EXPECT_EQ (sceneNames(), (std::vector<std::string> { "Deck:Zed", "Intro", "My Deck: Zed" }));
    // The count of 3 includes both lookalikes, so they are also treated as scenes when all scenes
    // are cleared.
    EXPECT_EQ (call ("scene.deleteAll"), json ({ { "deleted", 3 } }));
    EXPECT_EQ (call ("scene.list"), json::array());
}

// Id matches reach the decks' own folders; those are never deleted or
// renamed as scenes.
TEST_F (SceneServer, DeckFoldersAreNeitherDeletedNorRenamed)
{
    // The scene list does not show deck folders, so the test looks for one by trying the ids from
    // 1000 to 1019 until the name fits.
    std::string deckFolderId;
    for (int id = 1000; id < 1020 && deckFolderId.empty(); ++id)
    {
        // Goes to the client directly, because ids that match nothing answer an error here and
        // that is expected during the search.
        const auto reply = client().call ("scene.info", { { "sceneId", std::to_string (id) } });
        if (reply.contains ("result") && reply["result"]["name"] == "Deck: Deck A")
            deckFolderId = std::to_string (id);
    }
    // With an empty id the requests below would be refused as incomplete and would say nothing
    // about deck folders.
    ASSERT_FALSE (deckFolderId.empty());

    EXPECT_EQ (call ("scene.delete", { { "sceneId", deckFolderId } }), json ({ { "success", false } }));
    // "Mine" is an allowed scene name, so the refusal comes from the folder being renamed and not
    // from the new name. It is a plain "success" false, not the error that a reserved name gives.
    EXPECT_EQ (call ("scene.rename", { { "sceneId", deckFolderId }, { "newName", "Mine" } }), json ({ { "success", false } }));
    EXPECT_TRUE (takeEvents().empty());
    EXPECT_EQ (info (deckFolderId)["name"], "Deck: Deck A");

    // The deck still takes its scenes and its commands.
    const auto verse = create ("Verse");
    EXPECT_EQ (call ("scene.activate", { { "sceneId", verse } }), json ({ { "success", true } }));
    EXPECT_EQ (call ("deck.mute", { { "deckId", "loop-a" } }), json ({ { "success", true } }));
    // The mute need not show in the deck's state as soon as the reply is in, so the state is
    // polled for up to 10 seconds.
    auto deckMuted = [this] { return call ("deck.getState", { { "deckId", "loop-a" } })["state"]["isMuted"] == true; };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (! deckMuted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (10ms);
    // Asks once more after the loop, so the verdict rests on the state itself and not on whether
    // the deadline passed.
    EXPECT_TRUE (deckMuted());
}

// A scene deleted by another way than "scene.delete" leaves its name behind
// in the scene manager; asking for the name again must make a new scene, not
// answer the deleted one.
TEST_F (SceneServer, GetOrCreateAfterTheSceneWasDeletedAsACloneCreatesANewOne)
{
    const auto intro = create ("Intro");
    // Clone deletion accepts the id of an ordinary scene. It has to succeed, since otherwise the
    // scene would still be there and finding it again would be right.
    ASSERT_EQ (call ("deck.deleteClone", { { "clonedSceneId", intro } }), json ({ { "success", true } }));
    takeEvents();

    const auto again = call ("scene.getOrCreate", { { "name", "Intro" } });
    EXPECT_EQ (again["created"], true);
    // A new id is the real proof: "created" could be true while the answer still pointed at the
    // deleted scene.
    EXPECT_NE (again["sceneId"], intro);
    EXPECT_EQ (onlyEvent ("sceneCreated"), json ({ { "sceneId", again["sceneId"] }, { "name", "Intro" } }));
    EXPECT_EQ (info ("Intro")["id"], again["sceneId"]);
}
} // namespace
