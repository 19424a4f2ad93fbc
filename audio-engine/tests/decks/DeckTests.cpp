// Deck on a real engine::Edit with outputs "out:1-2" and "out:3-4": its
// folder, track list, routing (checked on the tracks' outputs and the
// outputs' enabled flags), mute measured through the graph, and boundaries.

#include "decks/Deck.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/EditPlaybackContext.h"
#include "engine/Engine.h"
#include "engine/OutputDevice.h"
#include "engine/PluginCache.h"
#include "engine/ToneGeneratorPlugin.h"
#include "engine/VCAPlugin.h"
#include "engine/VolumeAndPanPlugin.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

namespace
{
// Every test gets a fresh engine and a fresh edit, while `deck` starts out null. A test either
// calls makeDeck() or, when the construction log itself is under test, builds the Deck by hand.
// Members are built top to bottom and destroyed bottom to top, so their order of declaration is
// part of the setup.
struct DeckTest : public ::testing::Test
{
    // Declared first so that JUCE is running before the engine is constructed and is shut down
    // after the engine is destroyed.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "DeckTests" };
    std::unique_ptr<engine::Edit> edit;
    std::unique_ptr<Deck> deck;

    DeckTest()
    {
        // Four mono names give two stereo outputs: "Out 1" and "Out 2" become device "out:1-2",
        // named "Out 1 + Out 2", and the other two become "out:3-4". The names are set before the
        // edit exists, and the expected log texts below depend on them.
        engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3", "Out 4" });
        edit = std::make_unique<engine::Edit> (engine, juce::ValueTree());
    }

    ~DeckTest() override
    {
        // The deck was given a raw pointer to the edit and logs from its destructor, so it has to
        // go before the edit does.
        deck.reset();
        edit.reset();
    }

    // The id ends up in the log prefix, "[Deck:loop-a]", and the name in the folder's name, "Deck:
    // Deck A". Tests compare both literally, so changing a default here means changing those
    // strings too.
    static DeckConfig config (const std::string& id = "loop-a", const std::string& name = "Deck A")
    {
        DeckConfig c;
        c.id = id;
        c.name = name;
        return c;
    }

    // Builds the default deck and throws its construction log away, which keeps those lines out of
    // the output a test later compares.
    void makeDeck()
    {
        nuvtest::captureLogOutput();
        deck = std::make_unique<Deck> (config(), edit.get(), engine);
        nuvtest::takeLogOutput();
    }

    engine::AudioTrack::Ptr addTrack (const juce::String& name, engine::Track* parent)
    {
        // Naming the last sibling as the preceding track appends the new one, so tracks stand in
        // the order they were added. With no siblings it stays null. A null parent means top
        // level, where the deck's own folder also counts as a sibling.
        engine::Track* preceding = nullptr;
        if (parent != nullptr && ! parent->getChildTracks().isEmpty())
            preceding = parent->getChildTracks().getLast().get();
        else if (parent == nullptr && ! edit->getTopLevelTracks().isEmpty())
            preceding = edit->getTopLevelTracks().getLast().get();
        auto t = edit->insertNewAudioTrack ({ parent, preceding }, nullptr, true);
        t->setName (name);
        return t;
    }

    // The index is zero-based: output (0) is "out:1-2" and output (1) is "out:3-4".
    engine::WaveOutputDevice* output (int index) { return engine.getDeviceManager().getWaveOutDevice (index); }
    static std::string idOf (const engine::Track& t) { return t.itemID.toString().toStdString(); }
    static std::string outputOf (engine::AudioTrack& t) { return t.getOutput().getOutputDeviceID().toStdString(); }

    // Runs a command and returns what it wrote to standard output and standard error.
    template <typename Fn>
    static std::pair<std::string, std::string> logsOf (Fn&& fn)
    {
        nuvtest::captureLogOutput();
        nuvtest::captureLogErrors();
        fn();
        // The captures end in the reverse order of their start, but the pair is returned as output
        // first, errors second, which is the order the tests unpack.
        auto err = nuvtest::takeLogErrors();
        auto out = nuvtest::takeLogOutput();
        return { out, err };
    }
};
} // namespace

TEST_F (DeckTest, ConstructionAndDestruction)
{
    auto [out, err] = logsOf ([&] { deck = std::make_unique<Deck> (config(), edit.get(), engine); });
    auto* folder = deck->getFolderTrack();
    ASSERT_NE (folder, nullptr);
    EXPECT_EQ (folder->getName(), "Deck: Deck A");
    EXPECT_EQ (folder->getParentTrack(), nullptr);
    // The folder is a plain one, not a submix: it carries a VCA plugin and no volume plugin.
    EXPECT_FALSE (folder->isSubmix());
    EXPECT_NE (folder->getVCAPlugin(), nullptr);
    EXPECT_EQ (folder->getVolumePlugin(), nullptr);
    // Comparing the whole string also pins the order of the lines and rules out extra ones.
    EXPECT_EQ (out, "[Deck:loop-a] Created folder track: " + idOf (*folder) + "\n[Deck:loop-a] Created loop deck 'Deck A'\n");
    EXPECT_EQ (err, "");
    EXPECT_EQ (deck->getOutputLeftChannel(), 1);
    EXPECT_EQ (deck->getOutputRightChannel(), 2);

    // The deck's own boundary handler is the clock's first callback.
    deck->play();
    // notifyBoundary is called directly, so the time in the log is simply the argument and the
    // loop number stays 0. The second line depends on play(): after stop() below, the same call
    // logs the first line alone.
    std::tie (out, err) = logsOf ([&] { deck->getClock().notifyBoundary (8.0); });
    EXPECT_EQ (out, "[Deck:loop-a] Loop boundary at 8s (loop 0)\n"
                    "[Deck:loop-a] Loop boundary reached (clips restart via transport loop)\n");
    deck->stop();
    std::tie (out, err) = logsOf ([&] { deck->getClock().notifyBoundary (16.0); });
    EXPECT_EQ (out, "[Deck:loop-a] Loop boundary at 16s (loop 0)\n");

    const auto id = idOf (*folder);
    std::tie (out, err) = logsOf ([&] { deck.reset(); });
    EXPECT_EQ (out, "[Deck:loop-a] Destroying deck\n");
    // The folder belongs to the edit, not to the deck, so it outlives the deck and the pointer can
    // still be read here.
    EXPECT_NE (edit->findTrackForID (folder->itemID), nullptr);

    // A null edit does not make construction fail. The deck exists without a folder and reports
    // that as an error.
    std::tie (out, err) = logsOf ([&] { deck = std::make_unique<Deck> (config ("x", "X"), nullptr, engine); });
    EXPECT_EQ (err, "[Deck:x] No edit, cannot create folder track\n");
    EXPECT_EQ (deck->getFolderTrack(), nullptr);
}

TEST_F (DeckTest, TrackList)
{
    makeDeck();
    auto* folder = deck->getFolderTrack();
    auto a = addTrack ("A", folder);
    auto sub = edit->insertNewFolderTrack ({ folder, a.get() }, nullptr, false);

    auto [out, err] = logsOf ([&] { EXPECT_TRUE (deck->addTrack (idOf (*a))); });
    EXPECT_EQ (out, "[Deck:loop-a] Routed track to Out 1 + Out 2 (channels 1-2)\n[Deck:loop-a] Added track " + idOf (*a) + "\n");
    EXPECT_EQ (outputOf (*a), "out:1-2");

    // Adding a listed track again still counts as success, but the list keeps a single entry and
    // no second routing line is logged.
    std::tie (out, err) = logsOf ([&] { EXPECT_TRUE (deck->addTrack (idOf (*a))); });
    EXPECT_EQ (out, "[Deck:loop-a] Track " + idOf (*a) + " already in deck\n");
    EXPECT_EQ (deck->getTrackIds().size(), 1u);

    std::tie (out, err) = logsOf ([&] { EXPECT_FALSE (deck->addTrack ("99999")); });
    EXPECT_EQ (err, "[Deck:loop-a] Track 99999 not found\n");

    // A folder is listed, not routed.
    std::tie (out, err) = logsOf ([&] { EXPECT_TRUE (deck->addTrack (idOf (*sub))); });
    EXPECT_EQ (out, "[Deck:loop-a] Added track " + idOf (*sub) + "\n");
    EXPECT_EQ (deck->getTrackIds(), (std::vector<std::string> { idOf (*a), idOf (*sub) }));

    // Removing an id that is not listed returns false and logs nothing to standard output, so the
    // expected text holds one line for two calls.
    std::tie (out, err) = logsOf ([&] { EXPECT_TRUE (deck->removeTrack (idOf (*sub))); EXPECT_FALSE (deck->removeTrack ("1")); });
    EXPECT_EQ (out, "[Deck:loop-a] Removed track " + idOf (*sub) + "\n");
    std::tie (out, err) = logsOf ([&] { deck->clearTracks(); });
    EXPECT_EQ (out, "[Deck:loop-a] Cleared 1 tracks\n");
    EXPECT_FALSE (deck->hasTrack (idOf (*a)));
}

TEST_F (DeckTest, RepopulateAndReconnect)
{
    makeDeck();
    auto* folder = deck->getFolderTrack();
    // The tree is folder > scene > inner > deep, with "direct" straight under the deck's folder
    // and "outside" at top level. Repopulating should find audio tracks at any depth and leave out
    // the folders, so four descendants give two ids.
    auto scene = edit->insertNewFolderTrack ({ folder, nullptr }, nullptr, false);
    auto inner = edit->insertNewFolderTrack ({ scene.get(), nullptr }, nullptr, false);
    auto deep = addTrack ("deep", inner.get());
    auto direct = addTrack ("direct", folder);
    auto outside = addTrack ("outside", nullptr);

    auto [out, err] = logsOf ([&] { deck->repopulateTrackIds(); });
    const auto ids = deck->getTrackIds();
    ASSERT_EQ (ids.size(), 2u);
    EXPECT_TRUE (deck->hasTrack (idOf (*deep)));
    EXPECT_TRUE (deck->hasTrack (idOf (*direct)));
    EXPECT_FALSE (deck->hasTrack (idOf (*outside)));
    EXPECT_NE (out.find ("[Deck:loop-a] Repopulated with 2 tracks\n"), std::string::npos);
    EXPECT_EQ (outputOf (*deep), "");   // no routing here

    // A project load replaces the tree: the old folder is gone until found again by name.
    const auto saved = edit->state.createCopy();
    // Emptying the state and copying the saved children back yields new track objects with the
    // same contents. The null arguments keep both steps out of the undo history.
    edit->state.removeAllChildren (nullptr);
    edit->state.copyPropertiesAndChildrenFrom (saved, nullptr);
    EXPECT_EQ (deck->getFolderTrack(), nullptr);
    std::tie (out, err) = logsOf ([&] { EXPECT_TRUE (deck->reconnectToFolderTrack()); });
    ASSERT_NE (deck->getFolderTrack(), nullptr);
    EXPECT_EQ (out, "[Deck:loop-a] Reconnected to folder track: " + idOf (*deck->getFolderTrack()) + "\n");

    // Reconnecting searches by the name made from the config, so a renamed folder is not found.
    // The failed attempt also drops the connection that worked until then, which is why the
    // repopulate below reports no folder. That repopulate leaves the two ids it already had in
    // place.
    deck->getFolderTrack()->setName ("Renamed");
    std::tie (out, err) = logsOf ([&] { EXPECT_FALSE (deck->reconnectToFolderTrack()); });
    EXPECT_EQ (err, "[Deck:loop-a] Could not find folder track 'Deck: Deck A'\n");
    std::tie (out, err) = logsOf ([&] { deck->repopulateTrackIds(); });
    EXPECT_EQ (err, "[Deck:loop-a] No edit or folder track for repopulate\n");
    EXPECT_EQ (deck->getTrackIds().size(), 2u);
}

TEST_F (DeckTest, LoopBarsTempoAndState)
{
    makeDeck();
    // The raw request is what gets logged and kept in the config, while the effective value is
    // capped: 100 becomes 64 bars in getLoopBars() and in the state. Tempo is capped in the same
    // manner, 1000 becoming 960.
    auto [out, err] = logsOf ([&] { deck->setLoopBars (100); });
    EXPECT_EQ (out, "[Deck:loop-a] Set loop bars: 100\n");
    EXPECT_EQ (deck->getLoopBars(), 64);
    EXPECT_EQ (deck->getConfig().loopBars, 100);
    deck->setBPM (1000);
    EXPECT_EQ (deck->getBPM(), 960.0);

    const auto state = deck->getState();
    EXPECT_EQ (state["id"], "loop-a");
    EXPECT_EQ (state["type"], "loop");
    EXPECT_EQ (state["name"], "Deck A");
    EXPECT_EQ (state["quantizeMode"], "bar");
    EXPECT_EQ (state["state"]["loopBars"], 64);
    // With no tracks the state holds an empty JSON array, not null or a missing key.
    EXPECT_EQ (state["trackIds"], nlohmann::json::array());
}

TEST_F (DeckTest, ChannelPairRouting)
{
    makeDeck();
    auto* folder = deck->getFolderTrack();
    auto a = addTrack ("A", folder);
    auto b = addTrack ("B", folder);
    deck->addTrack (idOf (*a));
    deck->addTrack (idOf (*b));

    // Pair 3-4: the channels 2-3 output, enabled on the way.
    output (1)->setEnabled (false);
    auto [out, err] = logsOf ([&] { deck->setOutputChannelPair (3, 4); });
    EXPECT_EQ (out, "[Deck:loop-a] Set output channel pair: 3-4\n"
                    "[Deck:loop-a] Found matching device: Out 3 + Out 4\n"
                    "[Deck:loop-a] Enabled device: Out 3 + Out 4\n"
                    "[Deck:loop-a] Routed track " + idOf (*a) + " to Out 3 + Out 4\n"
                    "[Deck:loop-a] Routed track " + idOf (*b) + " to Out 3 + Out 4\n");
    EXPECT_TRUE (output (1)->isEnabled());
    EXPECT_EQ (outputOf (*a), "out:3-4");
    EXPECT_EQ (outputOf (*b), "out:3-4");
    EXPECT_EQ (deck->getInfo().outputDeviceId, "out:3-4");

    // A new track of the deck follows the pair, enabling its output.
    output (1)->setEnabled (false);
    auto c = addTrack ("C", folder);
    deck->addTrack (idOf (*c));
    EXPECT_EQ (outputOf (*c), "out:3-4");
    EXPECT_TRUE (output (1)->isEnabled());

    // No such pair: the default output.
    std::tie (out, err) = logsOf ([&] { deck->setOutputChannelPair (7, 8); });
    EXPECT_EQ (err, "[Deck:loop-a] No WaveOutputDevice found for channels 7-8\n");
    EXPECT_NE (out.find ("[Deck:loop-a] Falling back to default: Out 1 + Out 2\n"), std::string::npos);
    EXPECT_EQ (deck->getInfo().outputDeviceId, "out:1-2");
    EXPECT_EQ (outputOf (*a), "out:1-2");
    EXPECT_EQ (outputOf (*c), "out:1-2");
    EXPECT_EQ (deck->getOutputLeftChannel(), 7);

    // No pair match and an outputDeviceId: that device, not enabled here.
    output (1)->setEnabled (false);
    // This step relies on the unmatched pair 7-8 left over from the one before. With a matching
    // pair the device id would not decide the routing, as the next step shows.
    std::tie (out, err) = logsOf ([&] { deck->setOutputDevice ("out:3-4"); });
    EXPECT_EQ (outputOf (*a), "out:3-4");
    EXPECT_FALSE (output (1)->isEnabled());
    EXPECT_NE (out.find ("[Deck:loop-a] Routed track to Out 3 + Out 4\n"), std::string::npos);
    EXPECT_NE (out.find ("[Deck:loop-a] Set output device: out:3-4\n"), std::string::npos);

    // A matching pair wins over the device id, which is still stored.
    deck->setOutputChannelPair (1, 2);
    deck->setOutputDevice ("out:3-4");
    EXPECT_EQ (outputOf (*a), "out:1-2");
    EXPECT_EQ (deck->getState()["outputDeviceId"], "out:3-4");

    // Nothing enabled: no default to fall back to, nothing rerouted.
    output (0)->setEnabled (false);
    output (1)->setEnabled (false);
    std::tie (out, err) = logsOf ([&] { deck->setOutputChannelPair (5, 6); });
    EXPECT_EQ (err, "[Deck:loop-a] No WaveOutputDevice found for channels 5-6\n[Deck:loop-a] No default device available\n");
    EXPECT_EQ (outputOf (*a), "out:1-2");
    EXPECT_EQ (deck->getOutputLeftChannel(), 5);
}

TEST_F (DeckTest, MuteSilencesTheFolderThroughTheGraphAndPlayLeavesTheTransport)
{
    makeDeck();
    auto* folder = deck->getFolderTrack();
    auto a = addTrack ("tone", folder);
    auto plugin = edit->getPluginCache().createNewPlugin (engine::ToneGeneratorPlugin::xmlTypeName, {});
    dynamic_cast<engine::ToneGeneratorPlugin*> (plugin.get())->levelParam->setParameter (0.5f);
    a->getPluginList().insertPlugin (plugin, 0, nullptr);
    deck->addTrack (idOf (*a));

    // Lets the graph produce sound while the transport is stopped, so the tone can be measured
    // without starting playback.
    edit->setPlayInStopEnabled (true);
    // The playback context has to be allocated before the next line dereferences it.
    edit->getTransport().ensureContextAllocated (false);
    auto& context = *edit->getCurrentPlaybackContext();
    // Rebuilds the graph so that it reflects the current mute state, then renders 8 blocks of 512
    // samples and returns the highest level on the first channel over those 4096 samples.
    auto peak = [&]
    {
        context.rebuildNow();
        juce::AudioBuffer<float> block (4, 512);
        float magnitude = 0.0f;
        for (int i = 0; i < 8; ++i)
        {
            context.processBlock (block.getArrayOfWritePointers(), 4, 512);
            magnitude = std::max (magnitude, block.getMagnitude (0, 0, 512));
        }
        return magnitude;
    };

    EXPECT_GT (peak(), 0.1f);
    auto [out, err] = logsOf ([&] { deck->setMuted (true); });
    EXPECT_EQ (out, "[Deck:loop-a] Muted\n");
    EXPECT_TRUE (folder->isMuted (false));
    EXPECT_TRUE (a->isMuted (true));
    EXPECT_EQ (deck->getState()["state"]["isMuted"], true);
    // Exactly zero, since the peak covers every rendered block: even a short burst of tone at the
    // start would fail this.
    EXPECT_EQ (peak(), 0.0f);

    deck->setMuted (false);
    EXPECT_FALSE (folder->isMuted (false));
    EXPECT_GT (peak(), 0.1f);

    deck->play();
    EXPECT_TRUE (deck->isPlaying());
    // Playing a deck changes the deck's own state and does not start the edit's transport.
    EXPECT_FALSE (edit->getTransport().isPlaying());
}

TEST_F (DeckTest, BoundaryThroughTheClockOnAPlayingDeck)
{
    makeDeck();
    deck->play();
    auto& clock = deck->getClock();
    clock.update (0.0);
    clock.update (7.9);
    // The position falls from 7.9 to 0.1, which the clock takes as a wrap: update returns true and
    // the boundary is logged at the loop's end, 8s, not at the new position. The two earlier
    // updates supply the position to compare against.
    auto [out, err] = logsOf ([&] { EXPECT_TRUE (clock.update (0.1)); });
    EXPECT_EQ (out, "[Deck:loop-a] Loop boundary at 8s (loop 0)\n"
                    "[Deck:loop-a] Loop boundary reached (clips restart via transport loop)\n");
}

TEST_F (DeckTest, DeletedFolderCountsAsAbsent)
{
    makeDeck();
    auto* folder = deck->getFolderTrack();
    auto a = addTrack ("A", folder);
    deck->addTrack (idOf (*a));
    // The deck is not told about the deletion and has to notice by itself that its folder is gone.
    // `a` is a counted pointer, so its id can still be read afterwards.
    edit->deleteTrack (folder);
    EXPECT_EQ (deck->getFolderTrack(), nullptr);

    auto other = addTrack ("B", nullptr);
    auto [out, err] = logsOf ([&]
    {
        // Without a folder the mute flag is still stored, but no other track is muted in its
        // place. The calls that follow must cope too: adding a track that does exist in the edit
        // is refused, and changing the pair has to get past the stale id in the list.
        deck->setMuted (true);
        EXPECT_FALSE (deck->addTrack (idOf (*other)));
        deck->setOutputChannelPair (3, 4);
        deck->repopulateTrackIds();
    });
    EXPECT_TRUE (deck->isMuted());
    EXPECT_NE (err.find ("[Deck:loop-a] No edit or folder track\n"), std::string::npos);
    EXPECT_NE (err.find ("[Deck:loop-a] No edit or folder track for repopulate\n"), std::string::npos);
    EXPECT_FALSE (other->isMuted (false));
    EXPECT_EQ (deck->getTrackIds(), (std::vector<std::string> { idOf (*a) }));   // the stale id stays listed
}
