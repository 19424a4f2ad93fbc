// DeckManager on a real engine::Edit (the project manager's) with outputs
// "out:1-2" and "out:3-4": the default decks, the command queue applied on
// the tick, the solo rule, tempo, track assignment, routing, listeners,
// scenes on decks and the clean-ups around a project load.

#include "decks/Deck.h"
#include "decks/DeckManager.h"
#include "decks/ClipLauncherAdapter.h"
#include "decks/SimpleLoopPlayer.h"

#include "project/ProjectManager.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/ClipSlot.h"
#include "engine/MidiClip.h"
#include "engine/TransportControl.h"
#include "engine/VolumeAndPanPlugin.h"
#include "engine/WaveAudioClip.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <climits>
#include <stdexcept>

namespace
{
// The order of the members matters. The project manager owns the Edit and the deck manager works
// on a pointer to it, so decks is declared after projects and is destroyed before it. The JUCE
// runtime comes first because everything else depends on it.
struct DeckManagerTest : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "DeckManagerTests" };
    nuvtest::TemporaryFolder dir { "nuv-deckmanager" };
    std::unique_ptr<ProjectManager> projects;
    std::unique_ptr<DeckManager> decks;
    std::string constructionLog;

    DeckManagerTest()
    {
        engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3", "Out 4" });
        projects = std::make_unique<ProjectManager> (engine);
        // Construction is captured here and kept in constructionLog, because the manager already
        // exists when a test body starts and its lines could not be read later.
        nuvtest::captureLogOutput();
        decks = std::make_unique<DeckManager> (&edit(), engine);
        constructionLog = nuvtest::takeLogOutput();
    }

    ~DeckManagerTest() override
    {
        nuvtest::captureLogOutput();
        // The manager logs while it shuts down, so it is destroyed inside a capture to keep those
        // lines out of the test output. A test that has already reset it leaves nothing to do
        // here.
        decks.reset();
        nuvtest::takeLogOutput();
    }

    engine::Edit& edit() { return *projects->getCurrentEdit(); }
    static std::string idOf (const engine::Track& t) { return t.itemID.toString().toStdString(); }
    // Asks the deck on each call instead of keeping the pointer, since a project load replaces the
    // folders. The result is null between the load and the reconnect. The deck itself is not
    // checked, so use it with the ids of existing decks.
    engine::FolderTrack* deckFolder (const std::string& deckId) { return decks->getDeck (deckId)->getFolderTrack(); }

    engine::FolderTrack::Ptr addFolder (const juce::String& name, engine::Track* parent)
    {
        // A null parent makes a top-level folder. With no preceding track given, the new one goes
        // in front of its siblings, so tracks added later come earlier in the Edit. Two tests
        // below depend on that order. addTrack works the same way.
        auto folder = edit().insertNewFolderTrack ({ parent, nullptr }, nullptr, true);
        folder->setName (name);
        return folder;
    }

    engine::AudioTrack::Ptr addTrack (const juce::String& name, engine::Track* parent)
    {
        auto track = edit().insertNewAudioTrack ({ parent, nullptr }, nullptr, true);
        track->setName (name);
        return track;
    }

    // Runs fn and returns what it wrote to standard output and standard error.
    template <typename Fn>
    static std::pair<std::string, std::string> logsOf (Fn&& fn)
    {
        // Both streams are captured around fn and returned as output first, errors second. fn must
        // not throw, because the calls that end the captures come after it.
        nuvtest::captureLogOutput();
        nuvtest::captureLogErrors();
        fn();
        auto err = nuvtest::takeLogErrors();
        auto out = nuvtest::takeLogOutput();
        return { out, err };
    }

    // Ticks once and returns the lines written.
    std::pair<std::string, std::string> tick()
    {
        // Calls the timer's callback directly, so a test decides exactly when queued commands are
        // applied and the clocks updated, without running a message loop.
        return logsOf ([&] { decks->timerCallback(); });
    }

    std::string writeWav (const std::string& name, int samples)
    {
        const auto path = (dir.path() / name).string();
        juce::AudioBuffer<float> buffer (1, samples);
        // A constant level is enough, since the tests need a file that loads and has a known
        // length and do not look at its sound. 44100 samples make one second.
        for (int i = 0; i < samples; ++i)
            buffer.setSample (0, i, 0.25f);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (juce::File (path)), 44100.0, 1, 16, {}, 0));
        // The writer owns the output stream. Both are destroyed when the method returns, which
        // completes the file before a caller opens the path.
        writer->writeFromAudioSampleBuffer (buffer, 0, samples);
        return path;
    }

    // The performance player with a file, playing from the middle.
    void startPerformancePlayer()
    {
        auto* player = decks->getPerformancePlayer();
        logsOf ([&] {
            // An ASSERT inside the lambda leaves only the lambda, not this method. That is why the
            // playing state is asserted once more after logsOf returns.
            ASSERT_TRUE (player->loadFile (writeWav ("perf.wav", 44100)));
            // Any position other than 0 would do: it lets the solo test tell a player that was
            // reset to the start from one that was only stopped.
            player->setPlayPositionSamples (1000);
            player->play();
        });
        ASSERT_TRUE (player->isPlaying());
    }
};
} // namespace

TEST_F (DeckManagerTest, ConstructionMakesTheTwoDefaultDecksAndDestructionLogsInReverse)
{
    // The folder ids are handed out by the Edit, so the expected log has to be put together from
    // the real ones. They are kept as text because the decks are gone by the end of this test.
    const auto folderA = idOf (*deckFolder ("loop-a"));
    const auto folderB = idOf (*deckFolder ("loop-b"));
    // The whole text is compared, which fixes the order of construction: the launcher adapter, the
    // two players and the scene renderer exist before the first deck is made.
    EXPECT_EQ (constructionLog, "[DeckManager] Initializing with Tracktion Engine\n"
                                "[ClipLauncherAdapter] Initializing clip launcher adapter\n"
                                "[ClipLauncherAdapter] Initialized with 3 decks\n"
                                "[DeckManager] ClipLauncherAdapter created (disabled by default)\n"
                                "[SimpleLoopPlayer] Created\n"
                                "[DeckManager] SimpleLoopPlayer created for performance deck\n"
                                "[SimpleLoopPlayer] Created\n"
                                "[SimpleLoopPlayer] Output channels set to 0 (L) / 1 (R)\n"
                                "[DeckManager] SimpleLoopPlayer created for sample preview (one-shot)\n"
                                "[SceneRenderer] Created\n"
                                "[DeckManager] SceneRenderer created\n"
                                "[Deck:loop-a] Created folder track: "
                                    + folderA
                                    + "\n[Deck:loop-a] Created loop deck 'Deck A'\n"
                                      "[DeckManager] Created deck: loop-a\n"
                                      "[Deck:loop-b] Created folder track: "
                                    + folderB
                                    + "\n[Deck:loop-b] Created loop deck 'Deck B'\n"
                                      "[DeckManager] Created deck: loop-b\n"
                                      "[DeckManager] Created default decks (2 decks: loop-a, loop-b)\n");
    EXPECT_EQ (deckFolder ("loop-a")->getName(), "Deck: Deck A");
    EXPECT_EQ (deckFolder ("loop-b")->getName(), "Deck: Deck B");

    const auto state = decks->getState();
    ASSERT_EQ (state["decks"].size(), 2u);
    EXPECT_EQ (state["decks"][0]["id"], "loop-a");
    EXPECT_EQ (state["decks"][1]["id"], "loop-b");
    EXPECT_EQ (state["globalBPM"], 120.0);
    for (const auto& deck : state["decks"])
    {
        EXPECT_EQ (deck["state"]["loopBars"], 4);
        EXPECT_EQ (deck["state"]["bpm"], 120.0);
        EXPECT_EQ (deck["state"]["isPlaying"], false);
    }
    EXPECT_EQ (decks->getDeckIds(), (std::vector<std::string> { "loop-a", "loop-b" }));
    EXPECT_EQ (decks->getPlaybackMode(), PlaybackMode::performance);
    EXPECT_EQ (decks->getLaunchQuantisation(), "bar");
    EXPECT_EQ (decks->getCommandQueueCapacity(), 1023u);
    // An unknown deck gives an empty object, not null, so callers can look into the result without
    // a special case.
    EXPECT_EQ (decks->getDeckState ("nope"), nlohmann::json::object());

    auto [out, err] = logsOf ([&] {
        // Both deletions return false, but only the refusal to delete a default deck writes an
        // error. The unknown id is passed over silently, as the expected text below shows.
        EXPECT_FALSE (decks->deleteDeck ("loop-a"));
        EXPECT_FALSE (decks->deleteDeck ("nope"));
        DeckConfig config;
        config.id = "loop-b";
        config.name = "Other";
        // Creating a deck under an id that is taken returns that id and logs an error. The
        // existing deck stays, so the count remains two.
        EXPECT_EQ (decks->createDeck (config), "loop-b");
    });
    EXPECT_EQ (err, "[DeckManager] Cannot delete default deck: loop-a\n[DeckManager] Deck loop-b already exists\n");
    EXPECT_EQ (decks->getDeckCount(), 2u);

    // The log shows the teardown running against the order of construction: the decks go first,
    // loop-b before loop-a, and the launcher adapter last.
    std::tie (out, err) = logsOf ([&] { decks.reset(); });
    EXPECT_EQ (out, "[DeckManager] Shutting down\n[Deck:loop-b] Destroying deck\n[Deck:loop-a] Destroying deck\n"
                    "[SceneRenderer] Destroyed\n"
                    "[SimpleLoopPlayer] STOP called. wasPlaying=0, position=0, isPlaying now=0\n"
                    "[SimpleLoopPlayer] Destroyed\n"
                    "[SimpleLoopPlayer] STOP called. wasPlaying=0, position=0, isPlaying now=0\n"
                    "[SimpleLoopPlayer] Destroyed\n"
                    "[ClipLauncherAdapter] Destroying clip launcher adapter\n");
    // Destroying a deck leaves its folder track in the Edit, so the user's tracks inside it
    // outlive the manager.
    EXPECT_NE (edit().findTrackForID (engine::EditItemID::fromString (folderA)), nullptr);
}

TEST_F (DeckManagerTest, CommandsWaitForTheTickAndAnOverflowIsReportedOnceWithOnlyItsNewDrops)
{
    decks->playDeck ("loop-a");
    decks->setDeckLoopBars ("loop-a", 2);
    decks->setDeckBPM ("loop-b", 90.0);
    decks->muteDeck ("loop-b");
    // Commands are queued without checking the deck id, so this one takes up a place as well and
    // makes the size 5. The tick then drops it without an error.
    decks->playDeck ("nope");
    // The command has been accepted but not applied: the state of a deck changes on the tick and
    // not in the call.
    EXPECT_FALSE (decks->getDeck ("loop-a")->isPlaying());
    EXPECT_EQ (decks->getCommandQueueSize(), 5u);
    auto [out, err] = tick();
    EXPECT_EQ (err, "");
    EXPECT_TRUE (decks->getDeck ("loop-a")->isPlaying());
    EXPECT_EQ (decks->getDeck ("loop-a")->getLoopBars(), 2);
    EXPECT_EQ (decks->getDeck ("loop-b")->getBPM(), 90.0);
    EXPECT_TRUE (decks->getDeck ("loop-b")->isMuted());
    EXPECT_EQ (decks->getCommandQueueSize(), 0u);

    // 1022 stops and a play fill the queue; the 1024th command is the one dropped.
    for (int i = 0; i < 1022; ++i)
        decks->stopDeck ("loop-a");
    decks->playDeck ("loop-b");
    // A full queue refuses the newest command and keeps the older ones. The lost stop is why
    // loop-b is still playing after the tick.
    decks->stopDeck ("loop-b");
    EXPECT_EQ (decks->getCommandQueueSize(), 1023u);
    EXPECT_EQ (decks->getCommandQueueOverflowCount(), 1u);
    std::tie (out, err) = tick();
    EXPECT_EQ (err, "[DeckManager] Command queue overflow: dropped 1 command(s) this tick (total since start: 1, "
                    "capacity 1023). Deck state may be inconsistent.\n");
    EXPECT_FALSE (decks->getDeck ("loop-a")->isPlaying());
    EXPECT_TRUE (decks->getDeck ("loop-b")->isPlaying());

    // Nothing was dropped since the last report, so this tick stays silent although the total is
    // still 1.
    std::tie (out, err) = tick();
    EXPECT_EQ (err, "");

    // The tick before emptied the queue, so 1023 of these fit and 2 are dropped. The message gives
    // the new drops, 2, apart from the total, 1 + 2 = 3.
    for (int i = 0; i < 1025; ++i)
        decks->stopDeck ("loop-b");
    std::tie (out, err) = tick();
    EXPECT_EQ (err, "[DeckManager] Command queue overflow: dropped 2 command(s) this tick (total since start: 3, "
                    "capacity 1023). Deck state may be inconsistent.\n");
    EXPECT_FALSE (decks->getDeck ("loop-b")->isPlaying());
}

TEST_F (DeckManagerTest, SoloRuleStopsTheOtherDeckFirstAndThePerformancePlayerUnlessLoopB)
{
    // commands is the queue size right after playDeck: the play itself plus one stop for each
    // other deck. An unknown id matches neither deck, so both are stopped and the size is 3.
    struct Case
    {
        const char* deckId;
        std::uint64_t commands;
        bool playerStops;
        bool aPlays, bPlays;
    };
    for (const auto& c : { Case { "loop-a", 2, true, true, false }, Case { "loop-b", 2, false, false, true },
                           Case { "nope", 3, true, false, false } })
    {
        SCOPED_TRACE (c.deckId);
        // Each case begins in performance mode, since in solo mode the two plays below would each
        // queue a stop for the other deck. This way both decks and the player are running when the
        // rule is tried.
        logsOf ([&] { decks->setPlaybackMode (PlaybackMode::performance); });
        decks->playDeck ("loop-a");
        decks->playDeck ("loop-b");
        tick();
        startPerformancePlayer();

        logsOf ([&] { decks->setPlaybackMode (PlaybackMode::solo); });
        // The change of mode was logged in its own capture, so this text holds only what playDeck
        // wrote.
        auto [out, err] = logsOf ([&] { decks->playDeck (c.deckId); });
        EXPECT_EQ (decks->getCommandQueueSize(), c.commands);
        auto* player = decks->getPerformancePlayer();
        // The player is checked before the tick: it stops during the call to playDeck, whereas the
        // decks wait in the queue for their commands.
        EXPECT_EQ (player->isPlaying(), ! c.playerStops);
        if (c.playerStops)
        {
            EXPECT_EQ (player->getPlayPositionSeconds(), 0.0);
            EXPECT_EQ (out, "[SimpleLoopPlayer] Stopped and reset to position 0\n"
                            "[DeckManager] Performance deck: STOP + RESET\n");
        }
        else
        {
            EXPECT_EQ (out, "");
        }
        tick();
        // With the unknown id both decks end up stopped, because the stops are valid commands
        // while the play finds no deck.
        EXPECT_EQ (decks->getDeck ("loop-a")->isPlaying(), c.aPlays);
        EXPECT_EQ (decks->getDeck ("loop-b")->isPlaying(), c.bPlays);
    }

    auto [out, err] = logsOf ([&] { decks->setPlaybackMode (PlaybackMode::performance); });
    EXPECT_EQ (out, "[DeckManager] Playback mode set to: Performance\n");
    decks->playDeck ("loop-a");
    // Back in performance mode a play queues just itself, so the other deck would keep running.
    EXPECT_EQ (decks->getCommandQueueSize(), 1u);
}

TEST_F (DeckManagerTest, GlobalTempoIsStoredUnclampedWhileTheClocksClamp)
{
    // Unlike setDeckBPM, this takes effect without a tick. The manager keeps the number as given,
    // 1000, while each clock limits it to 960. At the low end -5 is stored and the clocks go to
    // 20.
    decks->setGlobalBPM (1000.0);
    const auto state = decks->getState();
    EXPECT_EQ (state["globalBPM"], 1000.0);
    for (const auto& deck : state["decks"])
        EXPECT_EQ (deck["state"]["bpm"], 960.0);

    decks->setGlobalBPM (-5.0);
    EXPECT_EQ (decks->getGlobalBPM(), -5.0);
    EXPECT_EQ (decks->getDeck ("loop-a")->getBPM(), 20.0);
}

TEST_F (DeckManagerTest, TrackMapAndDeckListsStayInStep)
{
    auto track = addTrack ("Kick", nullptr);
    const auto id = idOf (*track);
    // The assignment is held twice: in the manager's map, read by getDeckForTrack, and in the
    // deck's own list, read here. Each step checks both, as a change to one alone would leave them
    // in conflict.
    auto inDeck = [&] (const char* deckId) { return decks->getDeck (deckId)->hasTrack (id); };

    logsOf ([&] { EXPECT_TRUE (decks->addTrackToDeck (id, "loop-a")); });
    EXPECT_EQ (decks->getDeckForTrack (id), "loop-a");
    EXPECT_TRUE (inDeck ("loop-a"));

    // A track belongs to at most one deck, so adding it to loop-b has to take it off loop-a as
    // well.
    logsOf ([&] { EXPECT_TRUE (decks->addTrackToDeck (id, "loop-b")); });
    EXPECT_EQ (decks->getDeckForTrack (id), "loop-b");
    EXPECT_FALSE (inDeck ("loop-a"));
    EXPECT_TRUE (inDeck ("loop-b"));
    EXPECT_EQ (decks->getDeckState ("loop-b")["trackIds"], nlohmann::json::array ({ id }));

    // An unknown deck: the track is on no deck afterwards.
    auto [out, err] = logsOf ([&] { EXPECT_FALSE (decks->addTrackToDeck (id, "nope")); });
    EXPECT_EQ (err, "[DeckManager] Deck not found: nope\n");
    EXPECT_EQ (decks->getDeckForTrack (id), "");
    EXPECT_FALSE (inDeck ("loop-b"));

    // A track that does not exist is refused by the deck and left unmapped.
    logsOf ([&] { EXPECT_FALSE (decks->addTrackToDeck ("999999", "loop-a")); });
    EXPECT_EQ (decks->getDeckForTrack ("999999"), "");

    logsOf ([&] { EXPECT_TRUE (decks->addTrackToDeck (id, "loop-a")); });
    logsOf ([&] {
        EXPECT_TRUE (decks->removeTrackFromDeck (id));
        // The second removal finds no mapping and returns false, so the result tells whether
        // anything was removed.
        EXPECT_FALSE (decks->removeTrackFromDeck (id));
    });
    EXPECT_FALSE (inDeck ("loop-a"));
    EXPECT_EQ (decks->getDeckForTrack (id), "");
}

TEST_F (DeckManagerTest, ChannelPairOfLoopBMovesThePerformancePlayerToo)
{
    auto [out, err] = logsOf ([&] { decks->setDeckOutputChannelPair ("loop-b", 3, 4); });
    EXPECT_EQ (decks->getDeck ("loop-b")->getOutputLeftChannel(), 3);
    EXPECT_EQ (decks->getDeck ("loop-b")->getOutputRightChannel(), 4);
    // Decks count their channels from 1 and the player counts from 0, so the pair 3-4 becomes 2-3
    // for the player.
    EXPECT_EQ (decks->getPerformancePlayer()->getOutputLeftChannel(), 2);
    EXPECT_EQ (decks->getPerformancePlayer()->getOutputRightChannel(), 3);
    EXPECT_NE (out.find ("[DeckManager] Set output channel pair for loop-b to 3-4\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Updated SimpleLoopPlayer output channels to 2-3 (0-indexed)\n"), std::string::npos);

    // Deck A leaves the player alone; an unknown deck is an error and nothing else.
    std::tie (out, err) = logsOf ([&] {
        decks->setDeckOutputChannelPair ("loop-a", 3, 4);
        decks->setDeckOutputChannelPair ("nope", 1, 2);
    });
    // rfind with position 0 tests how the text begins, so further error lines would not fail this
    // check.
    EXPECT_EQ (err.rfind ("[DeckManager] Deck not found for channel pair: nope\n", 0), 0u);
    EXPECT_EQ (decks->getPerformancePlayer()->getOutputLeftChannel(), 2);

    // The lowest int as a channel: the player keeps its channels.
    logsOf ([&] { decks->setDeckOutputChannelPair ("loop-b", INT_MIN, 2); });
    EXPECT_EQ (decks->getPerformancePlayer()->getOutputLeftChannel(), 2);
    EXPECT_EQ (decks->getPerformancePlayer()->getOutputRightChannel(), 3);
}

TEST_F (DeckManagerTest, ClipLauncherModeStopsTheDecksAndHoldsTheirClocks)
{
    decks->playDeck ("loop-a");
    tick();
    // No audio is processed in this test. The position is set by hand and the next tick passes it
    // on to the clocks, which gives loop-a a phase above 0 to compare with later.
    edit().getTransport().setPosition (engine::TimePosition::fromSeconds (2.0));
    tick();
    const double phase = decks->getDeck ("loop-a")->getClock().getPhase();
    EXPECT_GT (phase, 0.0);

    decks->setLaunchQuantisation ("twoBars");
    auto [out, err] = logsOf ([&] {
        decks->setUseClipLauncher (true);
        // The second call must change nothing. If it ran again there would be four queued stops
        // and two lines about the mode.
        decks->setUseClipLauncher (true);
    });
    EXPECT_TRUE (decks->isUsingClipLauncher());
    EXPECT_EQ (decks->getCommandQueueSize(), 2u);   // a stop per deck
    size_t enabledLines = 0;
    // Counts the occurrences by continuing the search one character after each hit.
    for (size_t at = out.find ("Clip launcher mode ENABLED"); at != std::string::npos; at = out.find ("Clip launcher mode ENABLED", at + 1))
        ++enabledLines;
    EXPECT_EQ (enabledLines, 1u);
    // The quantisation was chosen before the mode was switched on, and the adapter must have it by
    // now.
    EXPECT_EQ (decks->getClipLauncher()->getQuantisation(), "twoBars");

    // The deck clocks stand still while the adapter drives the loops.
    decks->getDeck ("loop-a")->play();
    logsOf ([&] {
        edit().getTransport().setPosition (engine::TimePosition::fromSeconds (5.0));
        decks->timerCallback();
    });
    // Exact equality is meant: the transport moved from 2 s to 5 s, so even a single clock update
    // would have changed the phase.
    EXPECT_EQ (decks->getDeck ("loop-a")->getClock().getPhase(), phase);

    std::tie (out, err) = logsOf ([&] { decks->setUseClipLauncher (false); });
    EXPECT_FALSE (decks->isUsingClipLauncher());
    EXPECT_NE (out.find ("[ClipLauncherAdapter] stopAll: quantized=0\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Clip launcher mode DISABLED (using DeckClock)\n"), std::string::npos);
    decks->getDeck ("loop-a")->play();   // the tick in between applied the queued stops
    logsOf ([&] {
        edit().getTransport().setPosition (engine::TimePosition::fromSeconds (5.0));
        decks->timerCallback();
    });
    // The same position of 5 s is used as before, but the clock now follows it. This shows that
    // leaving the mode gives the loops back to the deck clocks.
    EXPECT_NE (decks->getDeck ("loop-a")->getClock().getPhase(), phase);

    // Without an Edit there is no adapter to switch to.
    std::unique_ptr<DeckManager> bare;
    std::tie (out, err) = logsOf ([&] {
        // A manager without an Edit can still be built. It has no adapter, so asking for launcher
        // mode logs an error and the mode stays off.
        bare = std::make_unique<DeckManager> (nullptr, engine);
        bare->setUseClipLauncher (true);
    });
    EXPECT_EQ (bare->getClipLauncher(), nullptr);
    EXPECT_FALSE (bare->isUsingClipLauncher());
    EXPECT_NE (err.find ("[DeckManager] Cannot enable clip launcher - adapter not initialized\n"), std::string::npos);
    // Destroyed inside a capture, as its shutdown writes log lines too.
    logsOf ([&] { bare.reset(); });
}

// A later folder bearing a default deck's name does not take that deck's
// tracks away from the clip launcher: each default deck plays its own folder.
TEST_F (DeckManagerTest, TheLauncherPlaysEachDefaultDecksOwnFolder)
{
    auto own = addTrack ("own", deckFolder ("loop-a"));
    // Has the same name as the folder of loop-a but is not the folder that deck holds. A search by
    // name could pick this one and return stray.
    auto impostor = addFolder ("Deck: Deck A", nullptr);
    auto stray = addTrack ("stray", impostor.get());
    std::vector<engine::AudioTrack*> found;
    logsOf ([&] { found = decks->getClipLauncher()->getTracksForDeck ("loop-a"); });
    ASSERT_EQ (found.size(), 1u);
    EXPECT_EQ (found[0], own.get());
}

TEST_F (DeckManagerTest, BoundaryListenersRunInIdOrderPastAThrowingOne)
{
    std::vector<std::string> calls;
    // Ids begin at 1 and rise with each listener. The id 2 freed further down is not handed out
    // again: the next listener gets 4.
    const int first = decks->addBoundaryListener ([&] (const DeckLoopBoundary& b) { calls.push_back ("1:" + b.deckId); });
    const int second = decks->addBoundaryListener ([&] (const DeckLoopBoundary&) {
        calls.push_back ("2");
        throw std::runtime_error ("listener broke");
    });
    const int third = decks->addBoundaryListener ([&] (const DeckLoopBoundary& b) {
        // Writes the count and the whole seconds, so the first boundary of an 8 s loop reads
        // "3:0@8".
        calls.push_back ("3:" + std::to_string (b.loopCount) + "@" + std::to_string (int (b.boundaryTime)));
    });
    EXPECT_EQ (first, 1);
    EXPECT_EQ (second, 2);
    EXPECT_EQ (third, 3);

    // A real boundary: the transport loops back while loop-a plays (8 s loops at 120 BPM).
    decks->playDeck ("loop-a");
    // This tick applies the queued play. Without it the clock would not be playing when the
    // position falls back, and no listener would run.
    tick();
    edit().getTransport().setPosition (engine::TimePosition::fromSeconds (7.5));
    tick();
    // The fall from 7.5 s to 0.5 s is what the clock takes for the end of the loop, and the next
    // tick reports it.
    edit().getTransport().setPosition (engine::TimePosition::fromSeconds (0.5));
    auto [out, err] = tick();
    // The third listener is called although the second threw. The exception is caught for each
    // listener and written as an error.
    EXPECT_EQ (calls, (std::vector<std::string> { "1:loop-a", "2", "3:0@8" }));
    EXPECT_EQ (err, "[DeckManager] Boundary listener error: listener broke\n");

    // A deck that is not playing reports none; a removed listener is not called.
    decks->removeBoundaryListener (second);
    // No listener has this id, and removing it must have no effect on the others.
    decks->removeBoundaryListener (42);
    calls.clear();
    decks->stopDeck ("loop-a");
    tick();
    edit().getTransport().setPosition (engine::TimePosition::fromSeconds (7.5));
    tick();
    edit().getTransport().setPosition (engine::TimePosition::fromSeconds (0.5));
    tick();
    EXPECT_TRUE (calls.empty());

    // Notifying directly reaches the listeners although loop-b never played. Its count is still 0
    // here, even though the transport has jumped back twice.
    decks->getDeck ("loop-b")->getClock().notifyBoundary (8.0);
    EXPECT_EQ (calls, (std::vector<std::string> { "1:loop-b", "3:0@8" }));
    EXPECT_EQ (decks->addBoundaryListener ([] (const DeckLoopBoundary&) {}), 4);
}

TEST_F (DeckManagerTest, AddTrackToSceneDeckFindsTheDeckThroughTheScenesParent)
{
    // The scene lies directly in the folder of loop-b. That parent folder, not the name of the
    // scene, tells which deck the track goes to.
    auto verse = addFolder ("Verse", deckFolder ("loop-b"));
    auto track = addTrack ("Bass", verse.get());
    const auto id = idOf (*track);

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (decks->addTrackToSceneDeck (id, "Verse")); });
    EXPECT_NE (out.find ("[DeckManager] Adding track " + id + " to deck loop-b (scene: Verse)\n"), std::string::npos);
    EXPECT_EQ (decks->getDeckForTrack (id), "loop-b");
    // The deck has not been given another channel pair, so the track is routed to the first
    // output. Assigning a track includes setting its output.
    EXPECT_EQ (track->getOutput().getOutputDeviceID(), "out:1-2");

    // Two scenes of one name: the one that holds the track decides.
    auto otherVerse = addFolder ("Verse", deckFolder ("loop-a"));
    auto moved = addTrack ("Keys", otherVerse.get());
    logsOf ([&] { EXPECT_TRUE (decks->addTrackToSceneDeck (idOf (*moved), "Verse")); });
    EXPECT_EQ (decks->getDeckForTrack (idOf (*moved)), "loop-a");

    auto loose = addFolder ("Loose", nullptr);
    auto nested = addFolder ("Nested", loose.get());
    std::tie (out, err) = logsOf ([&] {
        EXPECT_FALSE (decks->addTrackToSceneDeck (id, "Missing"));
        EXPECT_FALSE (decks->addTrackToSceneDeck (id, "Loose"));
        // A scene can be given by its id as well as by its name. This one is found and has a
        // parent, but that parent is not a deck's folder, so it fails later than the other two and
        // with a different message.
        EXPECT_FALSE (decks->addTrackToSceneDeck (id, idOf (*nested)));
    });
    EXPECT_EQ (err, "[DeckManager] Scene not found for addTrackToSceneDeck: Missing\n"
                    "[DeckManager] Scene has no parent deck: Loose\n"
                    "[DeckManager] No deck owns scene's parent: " + idOf (*nested) + "\n");
}

TEST_F (DeckManagerTest, AssignSceneMovesItUnderTheDeckAndRoutesEveryTrackBelowIt)
{
    // Moves loop-b off the default output first. Otherwise tracks that were not routed at all
    // could look the same as tracks routed to the deck.
    logsOf ([&] { decks->setDeckOutputChannelPair ("loop-b", 3, 4); });

    // A top-level scene with a direct track and one two folders deep.
    auto scene = addFolder ("Chorus", nullptr);
    auto direct = addTrack ("Lead", scene.get());
    auto inner = addFolder ("Layer", scene.get());
    auto deep = addTrack ("Pad", inner.get());
    // Lies outside the scene and must stay on no deck, which shows that the search is limited to
    // what is below the scene folder.
    auto outside = addTrack ("Other", nullptr);

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (decks->assignSceneToDeck (scene.get(), "loop-b")); });
    // Assigning moves the folder itself, so the tracks below it come along without being moved one
    // by one.
    EXPECT_EQ (scene->getParentFolderTrack(), deckFolder ("loop-b"));
    for (auto* t : { direct.get(), deep.get() })
    {
        EXPECT_EQ (decks->getDeckForTrack (idOf (*t)), "loop-b");
        EXPECT_EQ (t->getOutput().getOutputDeviceID(), "out:3-4");
    }
    EXPECT_EQ (decks->getDeckForTrack (idOf (*outside)), "");
    // Ends before the number of tracks, so the check does not depend on how many the Edit holds.
    EXPECT_NE (out.find ("[DeckManager] Scene Chorus (ID: " + idOf (*scene) + ") - searching "), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager]   MATCH: Pad moved to loop-b\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Assigned scene Chorus to deck loop-b (2 tracks routed)\n"), std::string::npos);

    // Already inside the deck folder: it stays first there and is assigned again.
    auto second = addFolder ("Bridge", deckFolder ("loop-b"));
    // A new folder lands in front of its siblings, so Bridge is put behind Chorus here. The check
    // for the last child then fails if the assignment pulls the folder to the front.
    logsOf ([&] { edit().moveTrack (second, { deckFolder ("loop-b"), scene.get() }); });
    auto bridgeTrack = addTrack ("Bell", second.get());
    logsOf ([&] { EXPECT_TRUE (decks->assignSceneToDeck (second.get(), "loop-b")); });
    EXPECT_EQ (deckFolder ("loop-b")->getChildTracks().getLast().get(), second.get());
    EXPECT_EQ (decks->getDeckForTrack (idOf (*bridgeTrack)), "loop-b");

    auto empty = addFolder ("Empty", deckFolder ("loop-a"));
    // A scene without tracks is no error: the call succeeds and reports 0 routed tracks.
    std::tie (out, err) = logsOf ([&] { EXPECT_TRUE (decks->assignSceneToDeck (empty.get(), "loop-a")); });
    EXPECT_NE (out.find ("Assigned scene Empty to deck loop-a (0 tracks routed)\n"), std::string::npos);

    std::tie (out, err) = logsOf ([&] {
        EXPECT_FALSE (decks->assignSceneToDeck (nullptr, "loop-a"));
        EXPECT_FALSE (decks->assignSceneToDeck (empty.get(), "nope"));
    });
    EXPECT_EQ (err, "[DeckManager] Cannot assign null scene to deck\n[DeckManager] Deck not found: nope\n");
}

TEST_F (DeckManagerTest, DeleteClonedSceneTakesOnlyAnIdAndNeverADeckFolder)
{
    auto clone = addFolder ("perf_Verse", deckFolder ("loop-a"));
    auto t1 = addTrack ("perf_Kick", clone.get());
    auto t2 = addTrack ("perf_Bass", clone.get());
    logsOf ([&] {
        decks->addTrackToDeck (idOf (*t1), "loop-a");
        decks->addTrackToDeck (idOf (*t2), "loop-a");
    });

    const auto deckAId = idOf (*deckFolder ("loop-a"));
    auto [out, err] = logsOf ([&] {
        // The name is refused although a clone bears it, as several folders can share a name. The
        // id of a deck's own folder is refused with the same message, so the deck cannot lose its
        // folder this way.
        EXPECT_FALSE (decks->deleteClonedScene ("perf_Verse"));
        EXPECT_FALSE (decks->deleteClonedScene (deckAId));
    });
    EXPECT_EQ (err, "[DeckManager] Cloned scene not found: perf_Verse\n[DeckManager] Cloned scene not found: " + deckAId + "\n");
    ASSERT_NE (deckFolder ("loop-a"), nullptr);

    std::tie (out, err) = logsOf ([&] { EXPECT_TRUE (decks->deleteClonedScene (idOf (*clone))); });
    EXPECT_NE (out.find ("[DeckManager] Deleting cloned scene: perf_Verse (ID: " + idOf (*clone) + ")\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Cloned scene deleted\n"), std::string::npos);
    // The smart pointer keeps the object alive after the deletion, so it can still be asked
    // whether it belongs to the Edit.
    EXPECT_FALSE (clone->isLive());
    // The tracks inside the clone must leave both the deck's list and the manager's map, or ids of
    // deleted tracks would remain there.
    EXPECT_EQ (decks->getDeckState ("loop-a")["trackIds"], nlohmann::json::array());
    EXPECT_EQ (decks->getDeckForTrack (idOf (*t1)), "");
    EXPECT_EQ (decks->getDeckForTrack (idOf (*t2)), "");

    // The deck still works on its folder.
    decks->muteDeck ("loop-a");
    tick();
    EXPECT_TRUE (decks->getDeck ("loop-a")->isMuted());
}

TEST_F (DeckManagerTest, ProjectLoadCleanUpsRebuildTheDecksFromTheEdit)
{
    auto scene = addFolder ("Verse", deckFolder ("loop-a"));
    auto kept = addTrack ("Kick", scene.get());
    auto clone = addFolder ("perf_Verse", deckFolder ("loop-b"));
    addTrack ("perf_Kick", clone.get());
    addTrack ("perf_Loose", nullptr);
    const auto path = (dir.path() / "decks.nuv").string();
    // The saved file deliberately holds clones on a deck, a clone at the top level and an ordinary
    // scene, so that the clean-up has something to remove and something to spare.
    logsOf ([&] { ASSERT_TRUE (projects->save (path)); });

    logsOf ([&] { ASSERT_TRUE (projects->load (path)); });
    EXPECT_EQ (deckFolder ("loop-a"), nullptr);   // the old folder left with the old content

    auto [out, err] = logsOf ([&] {
        // The order matters. The old associations go first, then the reconnect fills the lists
        // again from the loaded folders; clearing after that would wipe the new entries. The
        // clones are removed last.
        decks->clearAllDeckTracks();
        decks->reconnectDecksAfterLoad();
        // Folders and tracks are counted one by one, including a track inside a deleted folder:
        // perf_Loose, perf_Verse and perf_Kick make 3.
        EXPECT_EQ (decks->cleanupClonedTracks(), 3);
    });
    EXPECT_EQ (err, "");
    EXPECT_NE (out.find ("[DeckManager] Clearing all deck track associations\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] All deck tracks cleared\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Reconnected 2/2 decks\n"), std::string::npos);
    // Edit order: the top-level clone track comes first, then the deck B folder's.
    EXPECT_NE (out.find ("[DeckManager]   Will delete: perf_Loose\n[DeckManager]   Will delete: perf_Verse\n"
                         "[DeckManager]   Will delete: perf_Kick\n"),
               std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Cleaned up 3 cloned tracks\n"), std::string::npos);

    ASSERT_NE (deckFolder ("loop-a"), nullptr);
    EXPECT_EQ (deckFolder ("loop-a")->getName(), "Deck: Deck A");
    engine::AudioTrack* loadedKick = nullptr;
    for (auto* t : engine::getAudioTracks (edit()))
    {
        EXPECT_FALSE (t->getName().startsWith ("perf_"));
        if (t->getName() == "Kick")
            loadedKick = t;
    }
    ASSERT_NE (loadedKick, nullptr);
    // Nothing assigns Kick after the load, so its place on loop-a can only come from the
    // reconnect, which reads it from the deck's folder.
    EXPECT_EQ (decks->getDeckForTrack (idOf (*loadedKick)), "loop-a");
    EXPECT_TRUE (decks->getDeck ("loop-a")->hasTrack (idOf (*loadedKick)));
    (void) kept;
}

TEST_F (DeckManagerTest, CloneOfAScenePutsEachClipLoopingInSlotZeroWithCopiedPlugins)
{
    auto verse = addFolder ("V", deckFolder ("loop-a"));
    auto kick = addTrack ("Kick", verse.get());
    auto bass = addTrack ("Bass", verse.get());
    addTrack ("Deeper", addFolder ("Inner", verse.get()).get());   // two levels down: not cloned
    const auto file = writeWav ("loop.wav", 44100);
    auto wave = kick->insertWaveClip ("kick", juce::File (file),
                                      { { engine::TimePosition(), engine::TimePosition::fromSeconds (1) }, engine::TimeDuration() }, false);
    wave->setGainDB (-6.0);
    // Values set on the source here, such as the gain and this loop info, are compared with the
    // clone below to show that they were carried over.
    wave->setLoopInfo ({ 120.0, 2.0, 60 });
    // A wave clip then a MIDI clip: only the MIDI clip stays in the clone's slot.
    bass->insertWaveClip ("first", juce::File (file), { { engine::TimePosition(), engine::TimePosition::fromSeconds (1) }, engine::TimeDuration() }, false);
    auto midi = bass->insertMIDIClip ({ engine::TimePosition(), engine::TimePosition::fromSeconds (2) }, nullptr);
    midi->getSequence().addNote (64, engine::BeatPosition::fromBeats (1), engine::BeatDuration::fromBeats (0.5), 90, 3, nullptr);
    kick->getVolumePlugin()->setVolumeDb (-6.0f);
    // Counted before cloning, and includes the source's own volume plug-in and level meter. The
    // size expected of the clone is derived from it.
    const auto kickPlugins = kick->getPluginList().getPlugins().size();

    std::string cloneId;
    // The last argument is the loop length in bars and takes precedence over the deck's own 4
    // bars: 2 bars of 4 beats give the 8 beats checked below.
    auto [out, err] = logsOf ([&] { cloneId = decks->cloneSceneToDeck ("V", "loop-a", 2); });
    EXPECT_EQ (err, "");
    ASSERT_FALSE (cloneId.empty());
    auto clone = edit().findTrackForID (engine::EditItemID::fromString (cloneId));
    ASSERT_NE (clone, nullptr);
    EXPECT_EQ (clone->getName(), "perf_V");
    EXPECT_EQ (clone->getParentFolderTrack(), deckFolder ("loop-a"));
    EXPECT_TRUE (dynamic_cast<engine::FolderTrack*> (clone.get())->isSubmix());
    EXPECT_NE (out.find ("[DeckManager] Deck loop duration: 2 bars = 8 beats\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Clone complete: 2 tracks cloned to perf_V\n"), std::string::npos);

    ASSERT_EQ (clone->getChildTracks().size(), 2);
    const auto trackIds = decks->getDeckState ("loop-a")["trackIds"];
    for (auto* child : clone->getChildTracks())
    {
        auto* copy = dynamic_cast<engine::AudioTrack*> (child);
        ASSERT_NE (copy, nullptr);
        SCOPED_TRACE (copy->getName().toStdString());
        EXPECT_FALSE (copy->isMuted (false));
        EXPECT_FALSE (copy->isSolo (false));
        // The clip must lie in the slot and not on the track's timeline, where the transport would
        // play it a second time.
        EXPECT_TRUE (copy->getClips().isEmpty());
        ASSERT_EQ (copy->getClipSlotList().size(), 1);
        auto* slotClip = copy->getClipSlotList().getClipSlots()[0]->getClip();
        ASSERT_NE (slotClip, nullptr);
        EXPECT_EQ (slotClip->getLoopRangeBeats().getStart().inBeats(), 0.0);
        // The loop covers the 8 beats asked for and not the length of the source clip, which is
        // one second for the wave clip and two for the MIDI clip.
        EXPECT_EQ (slotClip->getLoopRangeBeats().getLength().inBeats(), 8.0);
        EXPECT_EQ (decks->getDeckForTrack (idOf (*copy)), "loop-a");
        EXPECT_NE (std::find (trackIds.begin(), trackIds.end(), idOf (*copy)), trackIds.end());
        EXPECT_EQ (copy->getOutput().getOutputDeviceID(), "out:1-2");

        if (copy->getName() == "perf_Kick")
        {
            auto* w = dynamic_cast<engine::WaveAudioClip*> (slotClip);
            ASSERT_NE (w, nullptr);
            // The copy needs an id of its own, because two items with one id could not be told
            // apart in the Edit.
            EXPECT_NE (w->itemID, wave->itemID);
            EXPECT_EQ (w->getGainDB(), -6.0);
            EXPECT_EQ (w->getLoopInfo(), (engine::LoopInfo { 120.0, 2.0, 60 }));
            EXPECT_FALSE (w->usesProxy());
            // Its own two default plug-ins, then the source's but its level meter.
            const auto& plugins = copy->getPluginList().getPlugins();
            // The clone's 2 default plug-ins come first, then the source's without its level
            // meter. A source with just its 2 defaults gives 2 + 2 - 1 = 3, and the copied volume
            // sits at index 2.
            ASSERT_EQ (plugins.size(), 2 + kickPlugins - 1);
            EXPECT_EQ (plugins[0]->getName(), "Volume & Pan Plugin");
            EXPECT_EQ (plugins[1]->getName(), "Level Meter");
            EXPECT_EQ (plugins[2]->getName(), "Volume & Pan Plugin");
            auto* copiedVolume = dynamic_cast<engine::VolumeAndPanPlugin*> (plugins[2].get());
            ASSERT_NE (copiedVolume, nullptr);
            EXPECT_FLOAT_EQ (copiedVolume->getVolumeDb(), -6.0f);
            EXPECT_NE (copiedVolume->itemID, kick->getVolumePlugin()->itemID);
        }
        else
        {
            EXPECT_EQ (copy->getName(), "perf_Bass");
            auto* m = dynamic_cast<engine::MidiClip*> (slotClip);
            ASSERT_NE (m, nullptr);
            const auto notes = m->getSequence().getNotes();
            // A single note with the pitch, start, velocity and colour of the source shows that
            // the content came along, and not just an empty clip in the slot.
            ASSERT_EQ (notes.size(), 1u);
            EXPECT_EQ (notes[0].getNoteNumber(), 64);
            EXPECT_EQ (notes[0].getStartBeat().inBeats(), 1.0);
            EXPECT_EQ (notes[0].getVelocity(), 90);
            EXPECT_EQ (notes[0].getColour(), 3);
        }
    }

    // A clone on the other deck stays when deck A clones again.
    std::string otherId;
    // The clone on loop-b is the control for the next call, which may delete the earlier clones on
    // loop-a but not this one.
    logsOf ([&] { otherId = decks->cloneSceneToDeck ("V", "loop-b", 1); });
    std::string againId;
    std::tie (out, err) = logsOf ([&] { againId = decks->cloneSceneToDeck ("V", "loop-a", 4); });
    EXPECT_NE (out.find ("[DeckManager] Deleting 1 existing cloned scenes from deck loop-a\n"), std::string::npos);
    // Cloning again replaces the deck's earlier scene clone, so at most this one is left and the
    // new folder has another id.
    EXPECT_FALSE (clone->isLive());
    EXPECT_TRUE (edit().findTrackForID (engine::EditItemID::fromString (otherId)) != nullptr);
    EXPECT_NE (againId, cloneId);

    // A transition clone loops the deck's length and leaves the scene clone.
    decks->setDeckLoopBars ("loop-a", 64);
    // The number of bars goes through the queue, so without this tick the transition would still
    // be cloned with the old loop length.
    tick();
    std::string transitionId;
    std::tie (out, err) = logsOf ([&] { transitionId = decks->cloneTransitionToDeck ("V", "loop-a"); });
    ASSERT_FALSE (transitionId.empty());
    auto transition = edit().findTrackForID (engine::EditItemID::fromString (transitionId));
    EXPECT_EQ (transition->getName(), "perf_trans_V");
    auto* transitionTrack = dynamic_cast<engine::AudioTrack*> (transition->getChildTracks()[0].get());
    // The transition call takes no bars and uses the deck's own length: 64 bars of 4 beats are 256
    // beats.
    EXPECT_EQ (transitionTrack->getClipSlotList().getClipSlots()[0]->getClip()->getLoopRangeBeats().getLength().inBeats(), 256.0);
    // A transition clone sits beside the scene clone on the same deck and must not delete it,
    // unlike a second scene clone.
    EXPECT_NE (edit().findTrackForID (engine::EditItemID::fromString (againId)), nullptr);

    // Failures give "" with their reason.
    std::tie (out, err) = logsOf ([&] {
        EXPECT_EQ (decks->cloneSceneToDeck ("Missing", "loop-a", 4), "");
        EXPECT_EQ (decks->cloneSceneToDeck ("V", "nope", 4), "");
        // A huge number of bars is not refused and still gives an id. Four times INT_MAX beats
        // would not fit in an int, so this guards the calculation of the length.
        EXPECT_EQ (decks->cloneSceneToDeck ("V", "loop-b", INT_MAX).empty(), false);
    });
    EXPECT_NE (err.find ("[DeckManager] Source scene not found: Missing\n"), std::string::npos);
    EXPECT_NE (err.find ("[DeckManager] Deck not found: nope\n"), std::string::npos);
}

TEST_F (DeckManagerTest, ExcessClipSlotsAreTrimmedToTen)
{
    auto many = addTrack ("Many", nullptr);
    auto few = addTrack ("Few", nullptr);
    // One track lies above the limit and one below: 12 slots are cut to 10, while 3 stay 3 and are
    // not filled up.
    many->getClipSlotList().ensureNumberOfSlots (12);
    few->getClipSlotList().ensureNumberOfSlots (3);
    int removed = 0;
    auto [out, err] = logsOf ([&] { removed = decks->cleanupExcessClipSlots(); });
    // The result counts the removed slots over the whole Edit, here 12 - 10 = 2 from one track and
    // none from the other.
    EXPECT_EQ (removed, 2);
    EXPECT_EQ (many->getClipSlotList().size(), 10);
    EXPECT_EQ (few->getClipSlotList().size(), 3);
    EXPECT_NE (out.find ("[DeckManager]   Track 'Many' has 12 slots, trimming to 10\n"), std::string::npos);
    EXPECT_NE (out.find ("[DeckManager] Removed approximately 2 excess ClipSlots\n"), std::string::npos);
}
