/*
 * Drives an Edit through its track, transport, tempo and plug-in calls and checks that the wrapper
 * objects agree with the ValueTree they stand for. Most tests make a change, then compare names,
 * ids or object addresses read back through the flattened track list or a plug-in list. The
 * wrappers are reference counted, so a test can hold one after its node has left the Edit and
 * check what it still answers. The level meter tests need no Edit at all, and the last test runs a
 * seeded series of random edits against the same wrapper lists.
 */
#include "EditTestSupport.h"

#include <functional>
#include <random>

using namespace engine;

//==============================================================================
// Placement of inserted and moved tracks
struct PlacementTest : public EditFixture {};

// A preceding track counts when its parent is the requested parent. For example, { nullptr, inner
// } asks for the top level, but inner lives in F, so the request is treated as having no preceding
// track and "new" lands at the front.
TEST_F (PlacementTest, InsertFollowsPrecedingOnlyWhenItIsADirectChild)
{
    auto folder = addFolder ("F", false);
    auto inner = addTrack ("inner", folder.get());
    auto top = addTrack ("top");                    // after the folder at the top level
    EXPECT_EQ (trackNames(), juce::StringArray ({ "F", "inner", "top" }));

    // The expected names are the flattened order, with a folder followed by its children. A track
    // put first inside F therefore shows up right behind "F", not at the front of the list.
    struct Case { const char* what; Track* parent; Track* preceding; juce::StringArray expected; };
    // Each case inserts "new" into a copy of the same layout.
    const Case cases[] = {
        { "preceding at the top level", nullptr, top.get(), { "F", "inner", "top", "new" } },
        { "preceding inside a folder", nullptr, inner.get(), { "new", "F", "inner", "top" } },
        { "no preceding", nullptr, nullptr, { "new", "F", "inner", "top" } },
        { "into the folder after its child", folder.get(), inner.get(), { "F", "inner", "new", "top" } },
        { "into the folder, preceding elsewhere", folder.get(), top.get(), { "F", "new", "inner", "top" } },
    };

    for (auto& c : cases)
    {
        auto t = edit->insertNewAudioTrack ({ c.parent, c.preceding }, nullptr, true);
        ASSERT_NE (t, nullptr) << c.what;
        t->setName ("new");
        EXPECT_EQ (trackNames(), c.expected) << c.what;
        // Removing the new track puts the layout back, so the cases do not build on each other.
        // The check after it catches a case that disturbed the other tracks.
        edit->deleteTrack (t.get());
        EXPECT_EQ (trackNames(), juce::StringArray ({ "F", "inner", "top" })) << c.what;
    }
}

// The local pointers keep deleted tracks alive, so the insert receives valid objects that are no
// longer in the Edit. It has to answer null instead of adding a track to a detached folder or
// falling back to the front.
TEST_F (PlacementTest, DetachedParentOrPrecedingInsertsNothing)
{
    auto folder = addFolder ("F", true);
    auto t = addTrack ("A");
    edit->deleteTrack (folder.get());
    EXPECT_EQ (edit->insertNewAudioTrack ({ folder.get(), nullptr }, nullptr, true), nullptr);
    edit->deleteTrack (t.get());
    EXPECT_EQ (edit->insertNewAudioTrack ({ nullptr, t.get() }, nullptr, true), nullptr);
    // Also shows that the two refused inserts left no node behind.
    EXPECT_TRUE (getAllTracks (*edit).isEmpty());
}

// Each folder is inserted with no preceding track and so goes to the front, pushing the earlier
// one down. Callers that want scenes in creation order have to pass a preceding track or add them
// backwards.
TEST_F (PlacementTest, ScenesAddedAtTheTopLevelComeOutReversed)
{
    addFolder ("Deck: Deck A", false);
    addFolder ("Deck: Deck B", false);
    EXPECT_EQ (trackNames(), juce::StringArray ({ "Deck: Deck B", "Deck: Deck A" }));
}

// A move takes the same parent and preceding pair as an insert. A move that cannot be done leaves
// the order as it was.
TEST_F (PlacementTest, MoveUsesTheSameRuleAndRefusesImpossibleMoves)
{
    auto a = addTrack ("A");
    auto b = addTrack ("B");
    auto folder = addFolder ("F", false);     // first
    auto sub = addFolder ("S", false, folder.get());
    EXPECT_EQ (trackNames(), juce::StringArray ({ "F", "S", "A", "B" }));

    edit->moveTrack (a, { nullptr, b.get() });
    EXPECT_EQ (trackNames(), juce::StringArray ({ "F", "S", "B", "A" }));

    // No preceding track means the front of the parent, here ahead of the folder.
    edit->moveTrack (a, { nullptr, nullptr });
    EXPECT_EQ (trackNames(), juce::StringArray ({ "A", "F", "S", "B" }));

    // Into a nested folder: the same wrapper carries on.
    Track* before = a.get();
    edit->moveTrack (a, { sub.get(), nullptr });
    EXPECT_EQ (trackNames(), juce::StringArray ({ "F", "S", "A", "B" }));
    // The names alone cannot tell S's child from a top-level track, since the flattened list has
    // no depth. The parent check settles it.
    EXPECT_EQ (a->getParentTrack(), sub.get());
    EXPECT_EQ (getAllTracks (*edit)[2].get(), before);

    const auto unchanged = trackNames();
    edit->moveTrack (b, { nullptr, b.get() });             // after itself
    // Carrying this out would make F a descendant of itself and cut the whole branch off from the
    // root.
    edit->moveTrack (folder, { sub.get(), nullptr });       // into its own subtree
    edit->moveTrack (folder, { folder.get(), nullptr });    // into itself
    EXPECT_EQ (trackNames(), unchanged);

    edit->deleteTrack (b.get());
    // The wrapper is still held but its node has no place in the Edit, so a move must not bring a
    // deleted track back.
    edit->moveTrack (b, { nullptr, nullptr });               // detached
    EXPECT_EQ (trackNames(), juce::StringArray ({ "F", "S", "A" }));
}

// Deleting a folder detaches its node in one piece. The child keeps its place inside it, so its
// name and parent can still be read although containsTrack() is false.
TEST_F (PlacementTest, DeleteTakesTheSubtreeAndKeepsWrappersReadable)
{
    auto folder = addFolder ("F", true);
    auto a = addTrack ("A", folder.get());
    edit->deleteTrack (folder.get());
    EXPECT_TRUE (getAllTracks (*edit).isEmpty());
    EXPECT_FALSE (edit->containsTrack (a.get()));
    EXPECT_EQ (a->getName(), "A");
    EXPECT_EQ (a->getParentTrack(), folder.get());
    edit->deleteTrack (folder.get());   // ignored
}

//==============================================================================
// Load in place: what the project manager does with a file
struct LoadTest : public EditFixture
{
    // Fills the existing root instead of replacing it, so whatever refers to edit->state stays
    // attached. Children go in first and root properties second, which means code reacting to a
    // property finds the new children in place. Root properties that the loaded tree lacks keep
    // their old values.
    void loadInPlace (const juce::ValueTree& loaded)
    {
        edit->state.removeAllChildren (nullptr);
        // A ValueTree node has one parent at a time. Appending a copy leaves the loaded tree whole
        // while it is being iterated.
        for (auto child : loaded)
            edit->state.appendChild (child.createCopy(), nullptr);
        for (int i = 0; i < loaded.getNumProperties(); ++i)
            edit->state.setProperty (loaded.getPropertyName (i), loaded.getProperty (loaded.getPropertyName (i)), nullptr);
        // Must come after the children are in, because the next id is worked out from the ids now
        // in the tree.
        edit->resetNextItemID();
    }

    // Going through text turns property values into strings, as reading a saved file does, so the
    // wrappers have to parse numbers and flags again.
    static juce::ValueTree viaXml (const juce::ValueTree& v)
    {
        return juce::ValueTree::fromXml (v.createXml()->toString());
    }
};

TEST_F (LoadTest, RoundTripRebuildsWrappersWithTheSameContent)
{
    auto folder = addFolder ("Scene", true);
    auto a = addTrack ("A", folder.get());
    auto b = addTrack ("B");
    a->setMute (true);
    a->getVolumePlugin()->setVolumeDb (-12.0f);
    b->getOutput().setOutputToDeviceID ("out:3-4");
    edit->setPlayInStopEnabled (true);
    edit->getTransport().setLoopRange ({ TimePosition::fromSeconds (0), TimePosition::fromSeconds (8) });

    // A snapshot in text form, which later changes to the Edit cannot reach.
    const auto saved = viaXml (edit->state);
    const auto idsBefore = [&] { juce::StringArray s; for (auto* t : getAllTracks (*edit)) s.add (t->itemID.toString()); return s; }();
    // Flips the flag after saving. Without this the check for true below would pass even if the
    // load never copied root properties.
    edit->setPlayInStopEnabled (false);

    loadInPlace (saved);

    auto tracks = getAllTracks (*edit);
    ASSERT_EQ (tracks.size(), 3);
    juce::StringArray idsAfter;
    for (auto* t : tracks)
        idsAfter.add (t->itemID.toString());
    EXPECT_EQ (idsAfter, idsBefore);
    // Ids survive the load but objects do not. Anything holding a track pointer across a load has
    // to look it up again by id.
    EXPECT_NE (tracks[1].get(), a.get());   // new wrappers

    auto* newA = dynamic_cast<AudioTrack*> (tracks[1].get());
    ASSERT_NE (newA, nullptr);
    EXPECT_TRUE (newA->isMuted (false));
    EXPECT_FLOAT_EQ (newA->getVolumePlugin()->getVolumeDb(), -12.0f);
    // Parents are rebuilt among the new wrappers, so the child points to the new folder and not to
    // the old one.
    EXPECT_EQ (newA->getParentTrack(), tracks[0].get());
    EXPECT_EQ (dynamic_cast<AudioTrack*> (tracks[2].get())->getOutput().getOutputDeviceID(), "out:3-4");
    EXPECT_TRUE (edit->isPlayInStopEnabled());   // a root property copied after the children
    EXPECT_EQ (edit->getTransport().getLoopRange().getEnd().inSeconds(), 8.0);

    // The old wrappers are detached but still readable.
    EXPECT_FALSE (edit->containsTrack (a.get()));
    EXPECT_EQ (a->getName(), "A");
    EXPECT_EQ (a->getPluginList().size(), 2);

    // The last plug-in of the last track added carries the highest id in the tree, and the next id
    // handed out is one above it.
    const auto largest = b->getPluginList()[1]->itemID.getRawID();
    EXPECT_EQ (edit->createNewItemID().getRawID(), largest + 1);
}

// Loading neither repairs nor rejects unusual input: a track nested in a track, a repeated id, an
// unknown plug-in type and an unknown node all stay in the tree.
TEST_F (LoadTest, OddTreesAreKeptAsTheyAre)
{
    auto xml = juce::parseXML (R"(<Edit custom="1">
        <AudioTrack id="5000" name="outer">
          <AudioTrack id="5001" name="nested"/>
        </AudioTrack>
        <AudioTrack id="5000" name="duplicate">
          <Plugins><Plugin type="fancyThing" id="7000" blob="x"/></Plugins>
        </AudioTrack>
        <Mystery keep="yes"/>
      </Edit>)");
    ASSERT_NE (xml, nullptr);
    loadInPlace (juce::ValueTree::fromXml (*xml));

    EXPECT_EQ (trackNames(), juce::StringArray ({ "outer", "nested", "duplicate" }));
    // Entries 0 and 2 are "outer" and "duplicate", both with id 5000. An id is therefore not a
    // unique key after loading such a file.
    EXPECT_EQ (getAudioTracks (*edit)[0]->itemID, getAudioTracks (*edit)[2]->itemID);
    EXPECT_EQ (edit->getTempoSequence().getTempo (0)->getBpm(), 120.0);   // no tempo node
    EXPECT_EQ (edit->getTempoSequence().getTimeSigNumerator(), 4);

    // A plug-in node of unknown type still gets an object in the list, named after its type, so
    // list indexes match the nodes.
    auto* placeholder = getAudioTracks (*edit)[2]->getPluginList()[0];
    ASSERT_NE (placeholder, nullptr);
    EXPECT_EQ (placeholder->getName(), "fancyThing");

    // Saving writes the tree itself, so nodes and attributes that no wrapper understands come out
    // again.
    const auto savedBack = edit->state.createXml()->toString();
    EXPECT_TRUE (savedBack.contains ("<Mystery keep=\"yes\"/>"));
    EXPECT_TRUE (savedBack.contains ("blob=\"x\""));
    EXPECT_TRUE (savedBack.contains ("custom=\"1\""));
    // The highest id is 7000, on the plug-in inside the third track. The search has to go below
    // the track nodes, or it would stop at 5001 and give out 5002.
    EXPECT_EQ (edit->createNewItemID().getRawID(), 7001u);
}

//==============================================================================
// Laws and names
TEST (VolumeLaw, DecibelsAndFaderPositions)
{
    // Requests are limited to -100..6 dB before they are stored. Between the ends the position
    // fits exp ((dB - 6) / 20): 0 dB gives exp (-0.3) = 0.7408 and -60 dB gives exp (-3.3) =
    // 0.0369. At -100 dB that curve would give about 0.005, but the table expects exactly 0 at the
    // floor.
    struct Case { float requestDb; float storedDb; float position; };
    const Case cases[] = {
        { 20.0f, 6.0f, 1.0f }, { 6.0f, 6.0f, 1.0f }, { 0.0f, 0.0f, 0.7408f },
        { -60.0f, -60.0f, 0.0369f }, { -100.0f, -100.0f, 0.0f }, { -200.0f, -100.0f, 0.0f },
    };

    // Has to outlive the engine and the Edit, so it is declared first and destroyed last.
    juce::ScopedJuceInitialiser_GUI init;
    Engine engine ("law");
    auto edit = Edit::createSingleTrackEdit (engine);
    auto* vol = getAudioTracks (*edit)[0]->getVolumePlugin();
    ASSERT_NE (vol, nullptr);

    for (auto& c : cases)
    {
        vol->setVolumeDb (c.requestDb);
        EXPECT_FLOAT_EQ (vol->getVolumeDb(), c.storedDb) << c.requestDb;
        EXPECT_NEAR (vol->getSliderPos(), c.position, 1e-4) << c.requestDb;
        // The automatable parameter holds the fader position, not decibels.
        EXPECT_NEAR (vol->volParam->getCurrentValue(), c.position, 1e-4) << c.requestDb;
    }

    vol->setVolumeDb (0.0f);
    // Compared exactly: a fader at 0 dB must leave samples unchanged, with no rounding from the
    // trip through the position.
    EXPECT_EQ (vol->getGain(), 1.0f);
    // The inverse direction: the top of the fader is +6 dB.
    vol->setSliderPos (1.0f);
    EXPECT_NEAR (vol->getVolumeDb(), 6.0f, 1e-5);
    vol->setPan (3.0f);
    EXPECT_EQ (vol->getPan(), 1.0f);
    vol->setPan (-3.0f);
    EXPECT_EQ (vol->getPan(), -1.0f);
}

struct NamesAndTempoTest : public EditFixture {};

TEST_F (NamesAndTempoTest, TempoClampAndNames)
{
    auto& tempo = *edit->getTempoSequence().getTempo (0);
    // Pairs of requested and resulting tempo. Values are limited to 20..300, so 10 becomes 20 and
    // 960 becomes 300.
    const std::pair<double, double> bpms[] = { { 10, 20 }, { 20, 20 }, { 300, 300 }, { 960, 300 }, { 1000, 300 } };
    for (auto [in, out] : bpms)
    {
        tempo.setBpm (in);
        // Read through the sequence at a later time, not from the tempo object that was just set,
        // so the change has to have reached the lookup as well.
        EXPECT_EQ (edit->getTempoSequence().getTempoAt (TimePosition::fromSeconds (3)).getBpm(), out) << in;
    }

    tempo.setBpm (120);
    // At 120 bpm a second holds two beats, so 2 s is 4 beats and 8 beats take 4 s.
    EXPECT_DOUBLE_EQ (edit->getTempoSequence().toBeats (TimePosition::fromSeconds (2)).inBeats(), 4.0);
    EXPECT_DOUBLE_EQ (edit->getTempoSequence().toTime (BeatPosition::fromBeats (8)).inSeconds(), 4.0);

    // An unnamed track shows a name made from its current position. It is not stored: once b moves
    // to the front, the two tracks swap names.
    auto a = addTrack ("");
    auto b = addTrack ("");
    EXPECT_EQ (a->getName(), "Track 1");
    EXPECT_EQ (b->getName(), "Track 2");
    edit->moveTrack (b, { nullptr, nullptr });
    EXPECT_EQ (b->getName(), "Track 1");
    EXPECT_EQ (a->getName(), "Track 2");

    // Names are cut to 64 characters, so 6 of these 70 are dropped.
    a->setName (juce::String::repeatedString ("x", 70));
    EXPECT_EQ (a->getName().length(), 64);

    // The numbered fallback does not apply to folders, whose empty name stays empty.
    auto folder = addFolder ("", false);
    EXPECT_EQ (folder->getName(), "");
}

TEST_F (NamesAndTempoTest, SingleTrackEditDefaults)
{
    auto single = Edit::createSingleTrackEdit (engine);
    auto tracks = getAudioTracks (*single);
    ASSERT_EQ (tracks.size(), 1);
    EXPECT_EQ (tracks[0]->getName(), "Track 1");
    ASSERT_EQ (tracks[0]->getPluginList().size(), 2);
    EXPECT_EQ (tracks[0]->getPluginList()[0]->getName(), "Volume & Pan Plugin");
    EXPECT_EQ (tracks[0]->getPluginList()[1]->getName(), "Level Meter");
    EXPECT_EQ (single->getTempoSequence().getTempo (0)->getBpm(), 120.0);
    EXPECT_FALSE (single->isPlayInStopEnabled());
    EXPECT_FALSE (single->getTransport().isLooping());
    // A new Edit has no playback context until one is allocated for it.
    EXPECT_EQ (single->getCurrentPlaybackContext(), nullptr);
    EXPECT_TRUE (single->shouldPlay());
    // Building the default track and its plug-ins must not leave the Edit marked as changed.
    EXPECT_FALSE (single->hasChangedSinceSaved());
    EXPECT_EQ (tracks[0]->getOutput().getOutputDevice (false), nullptr);
}

//==============================================================================
// Plug-in lists
struct PluginListTest : public EditFixture {};

TEST_F (PluginListTest, InsertIndexRulesAndReinsertKeepsTheObject)
{
    auto t = addTrack ("T");
    auto& list = t->getPluginList();
    auto names = [&] { juce::StringArray s; for (auto* p : list.getPlugins()) s.add (p->getPluginType()); return s; };

    auto vca = edit->getPluginCache().createNewPlugin ("vca", {});
    // A new track already holds "volume" and "level". Index 1 is the place the plug-in takes, and
    // what was there moves up.
    list.insertPlugin (vca, 1, nullptr);
    EXPECT_EQ (names(), juce::StringArray ({ "volume", "vca", "level" }));

    auto tone = edit->getPluginCache().createNewPlugin ("toneGenerator", {});
    // An index past the end appends, as does -1 further down.
    list.insertPlugin (tone, 99, nullptr);
    EXPECT_EQ (names(), juce::StringArray ({ "volume", "vca", "level", "toneGenerator" }));

    auto* volume = list[0];
    const auto id = volume->itemID;
    // This reference keeps the plug-in alive once the list lets go of it.
    Plugin::Ptr keep = volume;
    volume->removeFromParent();
    EXPECT_EQ (list.size(), 3);
    list.insertPlugin (keep, -1, nullptr);
    EXPECT_EQ (names(), juce::StringArray ({ "vca", "level", "toneGenerator", "volume" }));
    // The same object with the same id returns, so pointers held elsewhere stay valid across a
    // remove and insert.
    EXPECT_EQ (list[3], keep.get());
    EXPECT_EQ (list[3]->itemID, id);
    EXPECT_EQ (keep->getOwnerTrack(), t.get());

    // Moving to another track's list takes it off this one.
    auto other = addTrack ("O");
    other->getPluginList().insertPlugin (keep, 0, nullptr);
    // The list had four entries. The insert into the other track removed the plug-in here without
    // a call to removeFromParent().
    EXPECT_EQ (list.size(), 3);
    EXPECT_EQ (other->getPluginList()[0], keep.get());
    EXPECT_EQ (keep->getOwnerTrack(), other.get());

    // Asking for an unknown type by name gives null, unlike loading a node of unknown type, which
    // gives a placeholder.
    EXPECT_EQ (edit->getPluginCache().createNewPlugin ("noSuchType", {}), nullptr);
}

TEST_F (PluginListTest, IdsAndParametersFollowTheTree)
{
    auto t = addTrack ("T");
    auto* tone = addTone (*t);
    ASSERT_EQ (tone->getAutomatableParameters().size(), 2);
    EXPECT_EQ (tone->getAutomatableParameters()[0]->getParameterName(), "Frequency");

    // Values travel both ways: assigning the property updates the parameter, and setting the
    // parameter updates the property. The parameter limits its input first, so 4 arrives in level
    // as 1.
    tone->frequency = 880.0f;
    EXPECT_EQ (tone->frequencyParam->getCurrentValue(), 880.0f);
    tone->levelParam->setParameter (4.0f);
    EXPECT_EQ (static_cast<float> (tone->level), 1.0f);

    juce::ValueTree copy = tone->state.createCopy();
    copy.setProperty (IDs::id, "4242", nullptr);
    copy.setProperty (IDs::frequency, 100.0f, nullptr);
    // The state comes from a tone generator but is given to the volume plug-in, which takes over
    // the id found in it. Restoring a copied state can therefore repeat an id unless it is
    // remapped first.
    t->getVolumePlugin()->restorePluginStateFromValueTree (copy);
    EXPECT_EQ (t->getVolumePlugin()->itemID.toString(), "4242");

    // A copy with remapped ids becomes a new plug-in with fresh ids.
    auto remapped = tone->state.createCopy();
    // Works on a detached copy, before a plug-in is made from it. The Edit passed in is where the
    // fresh ids come from.
    EditItemID::remapIDs (remapped, nullptr, *edit);
    auto clone = edit->getPluginCache().createNewPlugin (remapped);
    ASSERT_NE (clone, nullptr);
    EXPECT_NE (clone->itemID, tone->itemID);
    // The remapped copy was taken from the tone generator itself, so it carries 880 and not the
    // 100 written to the other copy.
    EXPECT_EQ (dynamic_cast<ToneGeneratorPlugin*> (clone.get())->frequencyParam->getCurrentValue(), 880.0f);
}

//==============================================================================
// Change mark
TEST_F (NamesAndTempoTest, ChangeMarkCountsTreeChangesOnly)
{
    auto single = Edit::createSingleTrackEdit (engine);
    single->getTransport().setLoopRange ({ TimePosition::fromSeconds (0), TimePosition::fromSeconds (8) });
    single->getTransport().setLooping (true);
    single->setPlayInStopEnabled (true);
    // Allocated before the mark is reset, so that the checks below see the effect of position,
    // play and stop alone.
    single->getTransport().ensureContextAllocated (false);
    EXPECT_TRUE (single->hasChangedSinceSaved());
    single->resetChangedStatus();
    EXPECT_FALSE (single->hasChangedSinceSaved());

    // Position and play state are not part of the saved document, so moving the cursor or playing
    // must not ask the user to save.
    single->getTransport().setPosition (TimePosition::fromSeconds (3));
    single->getTransport().play (false);
    single->getTransport().stop (false, false);
    EXPECT_FALSE (single->hasChangedSinceSaved());

    // A mute is stored in the tree and so sets the mark again.
    getAudioTracks (*single)[0]->setMute (true);
    EXPECT_TRUE (single->hasChangedSinceSaved());
}

//==============================================================================
// Meter clients
TEST (LevelMeasurerTest, ReadsAreDestructiveAndClientsIndependent)
{
    LevelMeasurer measurer;
    LevelMeasurer::Client a, b, unattached;
    measurer.addClient (a);
    measurer.addClient (b);

    // Gains are read back in decibels: 0.5 gives 20 log10 (0.5) = -6.02 and 0.25 gives -12.04.
    // Reading empties that channel for that client, and -100 stands for nothing new.
    measurer.pushLevels (0.5f, 0.25f);
    EXPECT_NEAR (a.getAndClearAudioLevel (0), -6.02f, 0.01f);
    EXPECT_NEAR (a.getAndClearAudioLevel (1), -12.04f, 0.01f);
    EXPECT_EQ (a.getAndClearAudioLevel (0), -100.0f);
    EXPECT_NEAR (b.getAndClearAudioLevel (0), -6.02f, 0.01f);   // b still holds it
    EXPECT_EQ (unattached.getAndClearAudioLevel (0), -100.0f);

    measurer.pushLevels (0.1f, 0.1f);
    // A peak of 2.0 is above full scale, which also sets the overload flag. The quieter push after
    // it lowers neither, and the flag holds until it is read.
    measurer.pushLevels (2.0f, 0.1f);
    measurer.pushLevels (0.2f, 0.1f);
    EXPECT_NEAR (a.getAndClearAudioLevel (0), 6.02f, 0.01f);     // the highest since the last read
    EXPECT_TRUE (a.getAndClearOverload());
    EXPECT_FALSE (a.getAndClearOverload());

    // Client b has not read since the loud push, so clear() has a held peak to drop.
    measurer.clear();
    EXPECT_EQ (b.getAndClearAudioLevel (0), -100.0f);
    measurer.removeClient (b);
    measurer.pushLevels (0.5f, 0.5f);
    EXPECT_EQ (b.getAndClearAudioLevel (0), -100.0f);
}

TEST (LevelMeasurerTest, EitherSideMayDieFirst)
{
    {
        // The measurer goes first here. Its end detaches the client and drops the 0.5 it had been
        // given, so a later read returns the floor.
        auto client = std::make_unique<LevelMeasurer::Client>();
        {
            LevelMeasurer measurer;
            measurer.addClient (*client);
            measurer.pushLevels (0.5f, 0.5f);
        }
        EXPECT_EQ (client->getAndClearAudioLevel (0), -100.0f);
        EXPECT_FALSE (client->isAttached());
    }
    {
        LevelMeasurer measurer;
        {
            // The client goes first here and has to take itself off the measurer's list as it is
            // destroyed.
            LevelMeasurer::Client client;
            measurer.addClient (client);
        }
        measurer.pushLevels (0.5f, 0.5f);   // must not touch the dead client
        measurer.clear();
    }
}

//==============================================================================
// The wrapper lists follow single changes without a full walk: after each of
// a seeded run of inserts at any place, removals, moves within a folder and
// moves between folders, every folder's child tracks are its track nodes in
// tree order, each wrapped once and parented to the folder.
using TrackListTest = EditFixture;

TEST_F (TrackListTest, WrappersFollowEveryInsertRemoveAndMoveInTreeOrder)
{
    auto folderA = addFolder ("A", true);
    auto folderB = addFolder ("B", true);
    // A fixed seed repeats the same run with a given standard library. The mapping in
    // uniform_int_distribution is left to the implementation, so step numbers may differ between
    // platforms.
    std::mt19937 rng (7);
    // Returns 0..n-1 and needs n to be at least 1, so every call that passes a child count must
    // first know the folder is not empty.
    auto below = [&rng] (int n) { return std::uniform_int_distribution<int> (0, n - 1) (rng); };

    const auto expectInTreeOrder = [] (engine::Track& folder) {
        std::vector<juce::ValueTree> nodes;
        for (auto child : folder.state)
            if (engine::Track::isTrackNode (child))
                nodes.push_back (child);
        const auto& wrappers = folder.getChildTracks();
        // The sizes must match before the loop indexes both lists. A failing ASSERT leaves this
        // lambda alone, not the test, which is why the step loop checks HasFailure().
        ASSERT_EQ (static_cast<int> (nodes.size()), wrappers.size()) << folder.getName();
        for (int i = 0; i < wrappers.size(); ++i)
        {
            // ValueTree equality means the same underlying node, not equal content, so a wrapper
            // around a copy would fail here.
            EXPECT_EQ (wrappers[i]->state, nodes[static_cast<std::size_t> (i)]) << folder.getName() << " at " << i;
            EXPECT_EQ (wrappers[i]->getParentTrack(), &folder);
        }
    };

    for (int step = 0; step < 300; ++step)
    {
        auto& folder = below (2) == 0 ? *folderA : *folderB;
        auto& other = &folder == folderA.get() ? *folderB : *folderA;
        // A snapshot, so picks are not affected by the change they lead to.
        const auto children = folder.getChildTracks();
        const auto pickChild = [&] { return children[below (children.size())]; };

        // An empty folder has nothing to delete or move, so it gets an insert. This also keeps
        // pickChild() away from an empty list.
        switch (children.isEmpty() ? 0 : below (4))
        {
            case 0:
            {
                // At the top, after a random child, or at the end.
                engine::Track* preceding = children.isEmpty() || below (3) == 0 ? nullptr : pickChild().get();
                edit->insertNewAudioTrack ({ &folder, preceding }, nullptr, false);
                break;
            }
            case 1: edit->deleteTrack (pickChild().get()); break;
            // Both picks may give the same track. Moving a track after itself has to leave the
            // order alone.
            case 2: edit->moveTrack (pickChild(), { &folder, below (2) == 0 ? nullptr : pickChild().get() }); break;
            default:
            {
                const auto others = other.getChildTracks();
                // Goes behind the last child of the other folder, or to the front if that folder
                // is empty.
                edit->moveTrack (pickChild(), { &other, others.isEmpty() ? nullptr : others.getLast().get() });
                break;
            }
        }
        // Both folders are checked after each step, since a move between them changes two lists.
        expectInTreeOrder (*folderA);
        expectInTreeOrder (*folderB);

        // The flattened list follows every change.
        std::vector<engine::Track*> walked;
        // Visits each track before its children, which is the order the flattened list must have.
        // It is a std::function because the lambda has to call itself by name.
        std::function<void (engine::Track&)> walk = [&] (engine::Track& t) {
            walked.push_back (&t);
            for (auto* child : t.getChildTracks())
                walk (*child);
        };
        for (auto* top : edit->getTopLevelTracks())
            walk (*top);
        const auto flattened = engine::getAllTracks (*edit);
        EXPECT_EQ (std::vector<engine::Track*> (flattened.begin(), flattened.end()), walked);
        // Stops at the first bad step, since later steps would only repeat the damage.
        if (HasFailure())
            FAIL() << "after step " << step;
    }
}
