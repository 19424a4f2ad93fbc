// TrackManager on a real engine::Edit with four output channels
// ("out:1-2" is the default output, "out:3-4" the second).

#include "project/TrackManager.h"
#include "tests/support/LogCapture.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"
#include "engine/LevelMeterPlugin.h"
#include "engine/OutputDevice.h"
#include "engine/VolumeAndPanPlugin.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

namespace
{
// Drives a track manager against an in-memory edit and checks three things for its operations: the
// returned value, the text it logs, and the state left in the edit. The fixtures build the track
// tree directly through the engine, so the manager starts from tracks it did not create itself.
// Tracks are addressed by the string form of their item ID, which the helpers return. Members are
// declared in dependency order: JUCE runtime, engine, edit, manager. Log checks start a capture
// just before a call and take the text right after it, mostly comparing it in full.
struct TrackManagerTest : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "TrackManagerTests" };
    std::unique_ptr<engine::Edit> edit;
    std::unique_ptr<TrackManager> tracks;

    TrackManagerTest()
    {
        // Four channel names yield two stereo pairs, which is where the IDs "out:1-2" and
        // "out:3-4" used by the tests come from.
        engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3", "Out 4" });
        edit = std::make_unique<engine::Edit> (engine, juce::ValueTree());
        // The manager gets a plain pointer, so the fixture keeps ownership of the edit and has to
        // outlive the manager with it.
        tracks = std::make_unique<TrackManager> (edit.get());
    }

    ~TrackManagerTest() override
    {
        // The manager goes first because it was given a raw pointer to the edit.
        tracks.reset();
        edit.reset();
    }

    engine::FolderTrack::Ptr addFolder (const juce::String& name, engine::Track* parent = nullptr)
    {
        // With no preceding track, the folder is inserted first under its parent, so folders
        // created later end up ahead of earlier ones. Tests that check indices depend on this.
        auto folder = edit->insertNewFolderTrack ({ parent, nullptr }, nullptr, false);
        folder->setName (name);
        return folder;
    }

    // Appended at the end of the parent (the top level for null).
    std::string addTrack (const juce::String& name, engine::Track* parent = nullptr, bool defaultPlugins = true)
    {
        // Stays null when the parent has no children yet, which makes the new track the first one
        // there. Otherwise the last sibling is used, folders included, so a top-level track lands
        // after the last deck.
        engine::Track* preceding = nullptr;
        if (parent != nullptr && ! parent->getChildTracks().isEmpty())
            preceding = parent->getChildTracks().getLast().get();
        else if (parent == nullptr && ! edit->getTopLevelTracks().isEmpty())
            preceding = edit->getTopLevelTracks().getLast().get();

        // Bypasses the manager, so the track gets no output. Passing false for defaultPlugins
        // gives a track without a volume plug-in, which the fallback and error tests need.
        auto track = edit->insertNewAudioTrack ({ parent, preceding }, nullptr, defaultPlugins);
        track->setName (name);
        return track->itemID.toString().toStdString();
    }

    static std::string idOf (const engine::Track& t) { return t.itemID.toString().toStdString(); }

    juce::StringArray allTrackNames() const
    {
        juce::StringArray names;
        for (auto* t : engine::getAllTracks (*edit))
            names.add (t->getName());
        return names;
    }

    // Dereferences the lookup result directly, so the ID must belong to a track that still exists
    // in the edit.
    bool muted (const std::string& id) const { return tracks->findTrackById (id)->isMuted (false); }
};

// Two decks with a scene each, and one top-level track:
//   Deck: Deck A / Scene 1 / A, B
//   Deck: Deck B / Scene 2 / C
//   T
struct TrackManagerDeckTest : public TrackManagerTest
{
    // These references are released before the base destructor resets the edit, since derived
    // members are destroyed first.
    engine::FolderTrack::Ptr deckA, deckB, scene1, scene2;
    std::string a, b, c, t;

    TrackManagerDeckTest()
    {
        // Deck B is created first because each new folder goes to the front. Deck A then lands
        // ahead of it, giving the audio track order A, B, C, T with indices 0 to 3.
        deckB = addFolder ("Deck: Deck B");
        deckA = addFolder ("Deck: Deck A");
        scene1 = addFolder ("Scene 1", deckA.get());
        scene2 = addFolder ("Scene 2", deckB.get());
        a = addTrack ("A", scene1.get());
        b = addTrack ("B", scene1.get());
        c = addTrack ("C", scene2.get());
        // Added last and at the top level, so it follows both decks and has no parent folder.
        t = addTrack ("T");
    }

    std::string deckAId() const { return idOf (*deckA); }

    // The mute flags of A, B, C and T.
    std::vector<bool> mutes() const { return { muted (a), muted (b), muted (c), muted (t) }; }
};

//==============================================================================
TEST_F (TrackManagerTest, NewTracksGoAfterATopLevelLastTrackElseFirstOfAll)
{
    // No audio track: first of all, ahead of folders too.
    auto deck = addFolder ("Deck: Deck A");
    auto scene = addFolder ("Scene", deck.get());
    // The second argument has no effect on placement in this test: 7 puts the track first, 0 below
    // puts it second, and -1 puts the last one first again.
    const auto first = tracks->createTrack ("First", 7);
    EXPECT_EQ (allTrackNames(), juce::StringArray ({ "First", "Deck: Deck A", "Scene" }));

    // Last audio track at the top level: directly after it.
    tracks->createTrack ("Second", 0);
    EXPECT_EQ (allTrackNames(), juce::StringArray ({ "First", "Second", "Deck: Deck A", "Scene" }));

    // Last audio track inside a scene: first at the top level again.
    addTrack ("In scene", scene.get());
    // The deciding track is the last audio track in tree order, now "In scene". Its parent is a
    // folder, so the new track goes to the very front, even though "First" and "Second" are at the
    // top level.
    tracks->createTrack ("Third", -1);
    EXPECT_EQ (allTrackNames(), juce::StringArray ({ "Third", "First", "Second", "Deck: Deck A", "Scene", "In scene" }));
}

TEST_F (TrackManagerTest, CreateGivesDefaultPluginsAndTheDefaultOutput)
{
    nuvtest::captureLogOutput();
    const auto id = tracks->createTrack ("Lead", -1);
    const auto out = nuvtest::takeLogOutput();
    ASSERT_FALSE (id.empty());

    auto* track = tracks->findTrackById (id);
    ASSERT_NE (track, nullptr);
    EXPECT_EQ (track->getName(), "Lead");
    // Index 0 must be the volume plug-in and index 1 the meter. assignDefaultOutputsToAllTracks
    // later reverses this order.
    ASSERT_EQ (track->getPluginList().size(), 2);
    EXPECT_NE (dynamic_cast<engine::VolumeAndPanPlugin*> (track->getPluginList()[0]), nullptr);
    EXPECT_NE (dynamic_cast<engine::LevelMeterPlugin*> (track->getPluginList()[1]), nullptr);
    EXPECT_EQ (track->getOutput().getOutputDeviceID(), "out:1-2");

    // The name is read from the device itself, so the expected log does not depend on how the
    // device manager builds names from channels.
    const auto outputName = engine.getDeviceManager().getDefaultWaveOutDevice()->getName().toStdString();
    // Compares the whole log, so an added, missing or reordered line in createTrack fails here.
    // The counts read 0 before and 1 after, and the output is assigned and read back before the
    // creation is reported.
    EXPECT_EQ (out, "[TrackManager] Current track count before creation: 0\n"
                    "[TrackManager] Assigned output device: " + outputName + "\n"
                    "[TrackManager] Verified output: " + outputName + "\n"
                    "[TrackManager] Created track: Lead (ID: " + id + ")\n"
                    "[TrackManager] Track count after creation: 1\n");
}

TEST_F (TrackManagerTest, WithoutAnyOutputATrackIsStillCreated)
{
    // Replaces the fixture's channels with none, after the edit and the manager already exist. The
    // assertion that follows confirms there is no default device left to fall back on.
    engine.getDeviceManager().setChannelNamesForTesting ({});
    ASSERT_EQ (engine.getDeviceManager().getDefaultWaveOutDevice(), nullptr);

    nuvtest::captureLogErrors();
    const auto id = tracks->createTrack ("Unrouted", -1);
    // A missing output is a warning, not a failure: createTrack still returns a usable ID and the
    // track simply stays unrouted.
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] WARNING: No default wave output device available\n");
    ASSERT_FALSE (id.empty());
    EXPECT_EQ (tracks->findTrackById (id)->getOutput().getOutputDevice (false), nullptr);

    nuvtest::captureLogErrors();
    // The result is the number of tracks newly routed. Without a default device it is 0 and the
    // reason goes to the error log.
    EXPECT_EQ (tracks->assignDefaultOutputsToAllTracks(), 0);
    EXPECT_EQ (nuvtest::takeLogErrors(),
               "[TrackManager] assignDefaultOutputsToAllTracks: No default wave output device\n");
}

TEST_F (TrackManagerTest, ListAndInfoDescribeEveryTrackOnce)
{
    EXPECT_TRUE (tracks->getTrackList().empty());

    auto scene = addFolder ("Scene");
    const auto plain = addTrack ("No plugins", nullptr, false);
    // Created after "No plugins" but listed before it, because the list follows tree order and the
    // Scene folder comes before that track.
    const auto inScene = addTrack ("In scene", scene.get());

    const auto list = tracks->getTrackList();
    ASSERT_EQ (list.size(), 2u);
    EXPECT_EQ (list[0].id, inScene);
    EXPECT_EQ (list[0].index, 0);
    EXPECT_EQ (list[0].parentId, idOf (*scene));
    // A track at 0 dB reads as a fader position, not as a gain: exp((0 - 6) / 20) = exp(-0.3) =
    // 0.7408.
    EXPECT_NEAR (list[0].volume, 0.7408, 1e-4);
    EXPECT_EQ (list[1].id, plain);
    EXPECT_EQ (list[1].index, 1);
    EXPECT_EQ (list[1].parentId, "");
    // The fallback of 0.75 is close to the 0.7408 of a real 0 dB fader but not equal to it, so the
    // tolerances used here tell the two apart.
    EXPECT_DOUBLE_EQ (list[1].volume, 0.75) << "no volume plug-in";
    EXPECT_DOUBLE_EQ (list[1].pan, 0.0);

    // The full string can be compared because the keys are written in sorted order. A renamed,
    // added or dropped field shows up here.
    EXPECT_EQ (list[1].toJson().dump(),
               R"({"id":")" + plain + R"(","index":1,"muted":false,"name":"No plugins","pan":0.0,"parentId":"","solo":false,"volume":0.75})");

    const auto info = tracks->getTrackInfo (plain);
    ASSERT_TRUE (info.has_value());
    // The index must agree with the one in getTrackList, as both count audio tracks in the same
    // order.
    EXPECT_EQ (info->index, 1);
    EXPECT_FALSE (tracks->getTrackInfo ("999999").has_value());
    EXPECT_EQ (tracks->findTrackById ("999999"), nullptr);

    // A crafted tree with a duplicate id: the list shows it once; the
    // second track keeps its place in audio track order for info.
    juce::ValueTree copy (engine::IDs::AudioTrack);
    copy.setProperty (engine::IDs::id, juce::String (plain), nullptr);
    copy.setProperty (engine::IDs::name, "Duplicate", nullptr);
    // Appending to the state tree makes the engine build a track for the node, without the manager
    // taking part. The count of 3 below proves that the duplicate really exists, so the list's 2
    // comes from skipping the repeated ID.
    edit->state.appendChild (copy, nullptr);
    ASSERT_EQ (engine::getAudioTracks (*edit).size(), 3);
    EXPECT_EQ (tracks->getTrackList().size(), 2u);
}

TEST_F (TrackManagerTest, NamesAreCutAndEmptyNamesAreNumbered)
{
    addTrack ("One");
    const auto id = addTrack ("Two");

    // An empty name is accepted and replaced. "Two" is the second audio track, index 1, so its
    // one-based number gives "Track 2".
    EXPECT_TRUE (tracks->setTrackName (id, ""));
    EXPECT_EQ (tracks->getTrackInfo (id)->name, "Track 2");

    const std::string seventy (70, 'x');
    nuvtest::captureLogOutput();
    EXPECT_TRUE (tracks->setTrackName (id, seventy));
    // The log shows the name as requested, all 70 characters, while the stored name is cut to 64.
    // The log is therefore no evidence of what was stored.
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Renamed track " + id + " to: " + seventy + "\n");
    EXPECT_EQ (tracks->getTrackInfo (id)->name, std::string (64, 'x'));

    EXPECT_FALSE (tracks->setTrackName ("424242", "nobody"));
}

TEST_F (TrackManagerTest, MuteReportsWhatItDid)
{
    const auto id = addTrack ("M");
    // The order of the rows matters, since each step starts from the mute state the previous one
    // left. Unmuted to unmuted skips, then on, then a repeated on skips, then off.
    const struct
    {
        bool request;
        const char* log;
    } steps[] = {
        { false, " already unmuted, skipping\n" },
        { true, " mute: on\n" },
        { true, " already muted, skipping\n" },
        { false, " mute: off\n" },
    };

    for (const auto& step : steps)
    {
        nuvtest::captureLogOutput();
        // A skipped request also returns true. False is kept for a track that cannot be found, as
        // checked after the loop.
        EXPECT_TRUE (tracks->setTrackMute (id, step.request));
        EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Track " + id + step.log);
        EXPECT_EQ (tracks->getTrackInfo (id)->muted, step.request);
    }

    nuvtest::captureLogErrors();
    EXPECT_FALSE (tracks->setTrackMute ("1", true));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] setTrackMute: Track NOT FOUND: 1\n");
}

TEST_F (TrackManagerTest, VolumeIsClampedAndReportedAsAFaderPosition)
{
    const auto id = addTrack ("V");
    // Requests are clamped to -60 to 6 dB before they are stored. The positions follow exp((dB -
    // 6) / 20): 6 dB gives 1.0, and -60 dB gives exp(-3.3) = 0.0369. The last row must leave -60
    // dB behind, because the log check further down expects it as the old value.
    const struct
    {
        double requestDb, storedDb, position;
    } cases[] = {
        { 20.0, 6.0, 1.0 },
        { 6.0, 6.0, 1.0 },
        { 0.0, 0.0, 0.7408 },
        { -60.0, -60.0, 0.0369 },
        { -100.0, -60.0, 0.0369 },
    };

    auto* volume = tracks->findTrackById (id)->getVolumePlugin();
    for (const auto& c : cases)
    {
        EXPECT_TRUE (tracks->setTrackVolume (id, c.requestDb));
        // The plug-in holds the level as a float, so the expected value is narrowed before
        // comparing.
        EXPECT_FLOAT_EQ (volume->getVolumeDb(), static_cast<float> (c.storedDb)) << c.requestDb;
        EXPECT_NEAR (tracks->getTrackInfo (id)->volume, c.position, 1e-4) << c.requestDb;
    }

    // Pan is limited to -1 to 1, so 3.0 becomes 1.0 and -5.0 becomes -1.0. The value 0.25 is exact
    // in binary, which lets the comparison be strict even if it passes through a float.
    for (const auto& [request, stored] : std::vector<std::pair<double, double>> { { 3.0, 1.0 }, { -5.0, -1.0 }, { 0.25, 0.25 } })
    {
        EXPECT_TRUE (tracks->setTrackPan (id, request));
        EXPECT_DOUBLE_EQ (tracks->getTrackInfo (id)->pan, stored);
    }

    nuvtest::captureLogOutput();
    // The old value in the log is the -60 dB left by the last table row, where -100 was requested.
    tracks->setTrackVolume (id, -3.0);
    const auto out = nuvtest::takeLogOutput();
    EXPECT_NE (out.find ("[TrackManager] Track " + id + " (V) setVolumeDb: -3 dB (was: -60 dB, now: -3 dB)\n"), std::string::npos) << out;
    EXPECT_NE (out.find ("[TrackManager] Track " + id + " plugins: [0]Volume & Pan Plugin [1]Level Meter \n"), std::string::npos) << out;
    // The track came from the fixture helper and not from createTrack, so nothing has routed it
    // yet.
    EXPECT_NE (out.find ("[TrackManager] Track " + id + " output: NO OUTPUT ASSIGNED!\n"), std::string::npos) << out;
    EXPECT_NE (out.find ("[TrackManager] Track " + id + " muted: NO\n"), std::string::npos) << out;
}

TEST_F (TrackManagerTest, VolumeAndPanNeedTheVolumePlugin)
{
    const auto id = addTrack ("Bare", nullptr, false);

    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one initializer list.
    for (auto call : { +[] (TrackManager& m, const std::string& i) { return m.setTrackVolume (i, -6.0); },
                       +[] (TrackManager& m, const std::string& i) { return m.setTrackPan (i, 0.5); } })
    {
        nuvtest::captureLogErrors();
        EXPECT_FALSE (call (*tracks, id));
        EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] Track " + id + " has no volume plugin\n");
    }

    nuvtest::captureLogErrors();
    EXPECT_FALSE (tracks->setTrackVolume ("77", 0.0));
    EXPECT_FALSE (tracks->setTrackPan ("77", 0.0));
    // Both calls run under one capture but a single line is expected: setTrackPan reports an
    // unknown track through its result alone, while setTrackVolume also logs it.
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] setTrackVolume: Track NOT FOUND: 77\n");
}

TEST_F (TrackManagerDeckTest, SoloWithinADeckMutesTheRestOfTheDeckAndTheTopLevel)
{
    // mutes() order: A, B, C, T.
    nuvtest::captureLogOutput();
    ASSERT_TRUE (tracks->setTrackSolo (a, true));
    // Affected counts the tracks the solo governs, not the ones whose flag changed: A and B from
    // the deck plus T from the top level make 3. C sits in the other deck and is left out.
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[TrackManager] Track " + a + " solo: on (deck: " + deckAId() + ", soloed: 1, affected: 3)\n");
    EXPECT_EQ (mutes(), (std::vector<bool> { false, true, false, true }));
    EXPECT_TRUE (tracks->getTrackInfo (a)->solo);
    EXPECT_FALSE (tracks->getTrackInfo (b)->solo);

    ASSERT_TRUE (tracks->setTrackSolo (b, true));
    // Solos add up within a deck. B becomes audible next to A, and T stays muted.
    EXPECT_EQ (mutes(), (std::vector<bool> { false, false, false, true }));

    ASSERT_TRUE (tracks->setTrackSolo (a, false));
    // B is still soloed, so dropping A's solo mutes A instead of bringing the whole deck back.
    EXPECT_EQ (mutes(), (std::vector<bool> { true, false, false, true }));

    // The last solo of the deck goes: the deck and the top level are unmuted.
    ASSERT_TRUE (tracks->setTrackSolo (b, false));
    EXPECT_EQ (mutes(), (std::vector<bool> { false, false, false, false }));
    EXPECT_FALSE (tracks->getTrackInfo (b)->solo);

    EXPECT_FALSE (tracks->setTrackSolo ("31337", true));
}

TEST_F (TrackManagerDeckTest, SoloAtTheTopLevelMutesEveryDeck)
{
    nuvtest::captureLogOutput();
    ASSERT_TRUE (tracks->setTrackSolo (t, true));
    // A top-level track has no deck, so its solo is kept under "root" and reaches all four tracks,
    // those inside the decks included.
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[TrackManager] Track " + t + " solo: on (deck: root, soloed: 1, affected: 4)\n");
    EXPECT_EQ (mutes(), (std::vector<bool> { true, true, true, false }));

    // A second deck's solo leaves the other deck alone.
    ASSERT_TRUE (tracks->setTrackSolo (t, false));
    ASSERT_TRUE (tracks->setTrackSolo (c, true));
    EXPECT_EQ (mutes(), (std::vector<bool> { false, false, false, true }));
}

TEST_F (TrackManagerDeckTest, ClearingSolosFollowsTheDeck)
{
    // A deck without solos: nothing changes.
    tracks->setTrackMute (b, true);
    nuvtest::captureLogOutput();
    EXPECT_TRUE (tracks->clearAllSolos (deckAId()));
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[TrackManager] clearAllSolos deck=" + deckAId() + " hadSolos=0, skipping unmute\n");
    // An empty ID means every deck. With no solos anywhere this too skips the unmute pass, so B
    // keeps its manual mute.
    EXPECT_TRUE (tracks->clearAllSolos (""));
    EXPECT_EQ (mutes(), (std::vector<bool> { false, true, false, false }));

    // Deck A's clear unmutes only its own tracks; Deck B's solo and what it
    // muted stay.
    tracks->setTrackSolo (a, true);
    tracks->setTrackSolo (c, true);
    // B and T are muted: B by hand and by A's solo, T by the solos of either deck.
    ASSERT_EQ (mutes(), (std::vector<bool> { false, true, false, true }));

    nuvtest::captureLogOutput();
    EXPECT_TRUE (tracks->clearAllSolos (deckAId()));
    // The 2 counts the deck's tracks, A and B, although A was not muted. B's earlier manual mute
    // is lost as well, since the pass does not tell it apart from a mute caused by the solo.
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[TrackManager] clearAllSolos deck=" + deckAId() + " hadSolos=1 unmuted=2\n");
    // T stays muted because C is still soloed in Deck B. Unmuting it here would break that solo.
    EXPECT_EQ (mutes(), (std::vector<bool> { false, false, false, true }));
    EXPECT_FALSE (tracks->getTrackInfo (a)->solo);
    EXPECT_TRUE (tracks->getTrackInfo (c)->solo);

    // Clearing all unmutes every track, also one muted by hand.
    tracks->setTrackMute (b, true);
    nuvtest::captureLogOutput();
    EXPECT_TRUE (tracks->clearAllSolos (""));
    // C's solo is what triggers the pass. It then covers all four tracks, though just B and T were
    // muted.
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] clearAllSolos deck=ALL hadSolos=1 unmuted=4\n");
    EXPECT_EQ (mutes(), (std::vector<bool> { false, false, false, false }));
    EXPECT_FALSE (tracks->getTrackInfo (c)->solo);
}

TEST_F (TrackManagerDeckTest, SolosOfVanishedTracksArePrunedOrDroppedOnDelete)
{
    ASSERT_TRUE (tracks->setTrackSolo (a, true));

    // Removed behind the manager's back (as a project load does).
    auto* trackA = tracks->findTrackById (a);
    // Editing the state tree directly removes the track without telling the manager, so A's ID is
    // still in the deck's solo set afterwards.
    trackA->state.getParent().removeChild (trackA->state, nullptr);

    nuvtest::captureLogOutput();
    ASSERT_TRUE (tracks->setTrackSolo (b, true));
    const auto out = nuvtest::takeLogOutput();
    EXPECT_NE (out.find ("[TrackManager] Pruning orphaned solo: " + a + " from deck " + deckAId() + "\n"), std::string::npos);
    // The stale entry is dropped before counting. Had A stayed in the set, the log would say 2.
    EXPECT_NE (out.find ("soloed: 1,"), std::string::npos) << out;

    // Deleting a soloed track takes it out of the sets.
    ASSERT_TRUE (tracks->deleteTrack (b));
    EXPECT_TRUE (tracks->clearAllSolos (""));   // nothing left: no unmute pass
    EXPECT_TRUE (muted (t)) << "no solo remained to clear, so nothing was unmuted";
}

TEST_F (TrackManagerDeckTest, MovesStayAmongSiblings)
{
    ASSERT_TRUE (tracks->moveTrackAfter (a, b));
    // Deck A comes first in the tree, so the positions within Scene 1 are also the global track
    // indices 0 and 1.
    EXPECT_EQ (tracks->getTrackInfo (b)->index, 0);
    EXPECT_EQ (tracks->getTrackInfo (a)->index, 1);

    nuvtest::captureLogOutput();
    // An empty target means first among the siblings, not first in the edit: the parent check
    // below confirms that A stays in Scene 1.
    ASSERT_TRUE (tracks->moveTrackAfter (a, ""));
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Moved track " + a + " to first position\n");
    EXPECT_EQ (tracks->getTrackInfo (a)->index, 0);
    EXPECT_EQ (tracks->getTrackInfo (a)->parentId, idOf (*scene1)) << "first in its own scene";

    const auto before = allTrackNames();
    // Two kinds of refusal: moves between different parents, where the top level is logged as
    // ROOT, and IDs that match no track, with separate messages for the moved track and the
    // target.
    const struct
    {
        std::string id, after, log;
    } failures[] = {
        { c, a, "[TrackManager] moveTrackAfter: Tracks have different parents (" + idOf (*scene2) + " vs " + idOf (*scene1) + ")\n" },
        { t, a, "[TrackManager] moveTrackAfter: Tracks have different parents (ROOT vs " + idOf (*scene1) + ")\n" },
        { a, "5", "[TrackManager] moveTrackAfter: afterTrack not found: 5\n" },
        { "5", a, "[TrackManager] moveTrackAfter: Track not found: 5\n" },
    };
    for (const auto& f : failures)
    {
        nuvtest::captureLogErrors();
        EXPECT_FALSE (tracks->moveTrackAfter (f.id, f.after));
        EXPECT_EQ (nuvtest::takeLogErrors(), f.log);
    }
    // The refused moves must leave the tree as it was, so the names are compared with the order
    // recorded before the loop.
    EXPECT_EQ (allTrackNames(), before);
}

TEST_F (TrackManagerTest, OutputRoutingAcceptsOnlyKnownDevices)
{
    const auto id = addTrack ("R");

    EXPECT_TRUE (tracks->setTrackOutputDevice (id, "out:3-4"));
    EXPECT_EQ (tracks->findTrackById (id)->getOutput().getOutputDeviceID(), "out:3-4");

    nuvtest::captureLogErrors();
    // The fixture has four channels, so this pair matches no device and the request is refused
    // with a warning.
    EXPECT_FALSE (tracks->setTrackOutputDevice (id, "out:9-10"));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] WARNING: Failed to set output device for track " + id + "\n");

    nuvtest::captureLogErrors();
    EXPECT_FALSE (tracks->setTrackOutputDevice ("404", "out:1-2"));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] setTrackOutputDevice: Track not found: 404\n");
}

TEST_F (TrackManagerTest, DefaultOutputsPutTheFaderLastAndRouteUnroutedTracks)
{
    const auto routed = addTrack ("Routed");
    const auto reordered = addTrack ("Reordered");
    tracks->setTrackOutputDevice (routed, "out:3-4");

    // Volume-and-pan first, meter after it: the fader must end the chain.
    auto* track = tracks->findTrackById (reordered);
    // The pointer is kept to show that the same plug-in instance is moved to the end, not replaced
    // by a new one with lost settings.
    auto* volume = track->getVolumePlugin();

    nuvtest::captureLogOutput();
    // Two tracks are examined but one is counted, because "Routed" already has an output and keeps
    // it. The log lines below show both numbers.
    EXPECT_EQ (tracks->assignDefaultOutputsToAllTracks(), 1);
    const auto out = nuvtest::takeLogOutput();

    EXPECT_EQ (track->getPluginList()[track->getPluginList().size() - 1], volume);
    EXPECT_EQ (track->getOutput().getOutputDeviceID(), "out:1-2");
    EXPECT_EQ (tracks->findTrackById (routed)->getOutput().getOutputDeviceID(), "out:3-4");
    EXPECT_NE (out.find ("[TrackManager] Assigning default output to 2 tracks\n"), std::string::npos);
    // The default chain is volume at 0 and meter at 1, so the size is 2 and the volume plug-in
    // moves from index 0 to index 1.
    EXPECT_NE (out.find ("[TrackManager] Track Reordered: Moving Volume & Pan Plugin from index 0 to end of chain (size=2)\n"),
               std::string::npos)
        << out;
    EXPECT_NE (out.find (" already has output: "), std::string::npos);
    EXPECT_NE (out.find ("[TrackManager] Assigned default outputs to 1 tracks\n"), std::string::npos);

    // A second pass changes nothing.
    EXPECT_EQ (tracks->assignDefaultOutputsToAllTracks(), 0);
    EXPECT_EQ (track->getPluginList()[1], volume);
}

TEST_F (TrackManagerTest, DeletingOneOrAllTracks)
{
    const auto first = addTrack ("First");
    addTrack ("Second");
    // The folder goes to the front, so the audio track order becomes Inside, First, Second. The
    // index in the later deletion log depends on this.
    auto scene = addFolder ("Scene");
    addTrack ("Inside", scene.get());

    nuvtest::captureLogOutput();
    EXPECT_TRUE (tracks->deleteTrack (first));
    const auto out = nuvtest::takeLogOutput();
    EXPECT_NE (out.find ("[TrackManager] Attempting to delete track: " + first + " (name: First, itemID: " + first + ")\n"
                         "[TrackManager] Edit contains track pointer: YES\n"
                         "[TrackManager] Track state parent type: Edit\n"
                         "[TrackManager] Deleted track: " + first + " (count: 3 -> 2)\n"),
               std::string::npos)
        << out;

    nuvtest::captureLogErrors();
    EXPECT_FALSE (tracks->deleteTrack (first));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] Track not found: " + first + "\n");

    nuvtest::captureLogOutput();
    EXPECT_EQ (tracks->deleteAllTracks(), 2);
    const auto allOut = nuvtest::takeLogOutput();
    // With "First" gone, Inside is 0 and Second is 1. The log starts with [1], so tracks are
    // deleted from the end backwards, which keeps the remaining indices valid.
    EXPECT_NE (allOut.find ("[TrackManager] deleteAllTracks: Deleting 2 tracks by pointer...\n"
                            "[TrackManager] Deleted track [1]: Second"),
               std::string::npos)
        << allOut;
    EXPECT_NE (allOut.find ("[TrackManager] ✓ All 2 tracks deleted successfully\n"), std::string::npos);
    EXPECT_EQ (engine::getAudioTracks (*edit).size(), 0);
    EXPECT_EQ (allTrackNames(), juce::StringArray ({ "Scene" })) << "folders are not touched";

    nuvtest::captureLogOutput();
    EXPECT_EQ (tracks->deleteAllTracks(), 0);
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] deleteAllTracks: No tracks to delete\n");
}

TEST_F (TrackManagerTest, DeletingOneOfTwoTracksWithTheSameIdReportsTheSurvivor)
{
    const auto id = addTrack ("Original");
    juce::ValueTree copy (engine::IDs::AudioTrack);
    copy.setProperty (engine::IDs::id, juce::String (id), nullptr);
    copy.setProperty (engine::IDs::name, "Copy", nullptr);
    edit->state.appendChild (copy, nullptr);
    // The solo is stored by ID, which both tracks share, so the set holds something to clean when
    // one of them goes.
    tracks->setTrackSolo (id, true);

    nuvtest::captureLogErrors();
    // One of the two is removed, yet a lookup by the same ID still succeeds, so the delete reports
    // failure even though the count fell from 2 to 1.
    EXPECT_FALSE (tracks->deleteTrack (id));
    const auto err = nuvtest::takeLogErrors();
    // Searching backwards from position 0 makes this a starts-with test. The text after the prefix
    // holds a pointer value that differs between runs.
    EXPECT_EQ (err.rfind ("[TrackManager] WARNING: Track " + id + " still exists after delete! Before: 2, After: 1\n"
                          "[TrackManager] Still exists pointer: ", 0), 0u) << err;

    // The lookup takes the first match in tree order, so the original was deleted and the appended
    // copy is left.
    EXPECT_EQ (tracks->getTrackInfo (id)->name, "Copy");
    EXPECT_FALSE (tracks->getTrackInfo (id)->solo) << "the solo sets are cleaned even so";
}

// A null edit is allowed at construction and logs a warning. Later calls then return their empty
// result: an empty ID, zero, an empty list or false.
TEST (TrackManagerWithoutEdit, FailsByResult)
{
    nuvtest::captureLogOutput();
    TrackManager tracks (nullptr);
    EXPECT_EQ (nuvtest::takeLogOutput(), "[TrackManager] Warning: No Edit provided\n");

    EXPECT_EQ (tracks.createTrack ("x", -1), "");
    EXPECT_EQ (tracks.deleteAllTracks(), 0);
    EXPECT_TRUE (tracks.getTrackList().empty());
    EXPECT_FALSE (tracks.clearAllSolos (""));
    EXPECT_EQ (tracks.findDeckId (nullptr), "");

    nuvtest::captureLogErrors();
    EXPECT_EQ (tracks.assignDefaultOutputsToAllTracks(), 0);
    EXPECT_EQ (nuvtest::takeLogErrors(), "[TrackManager] assignDefaultOutputsToAllTracks: No edit available\n");
}
} // namespace
