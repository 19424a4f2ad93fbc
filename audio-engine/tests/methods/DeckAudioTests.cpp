// What the decks do to the sound, measured at the four-channel virtual
// device: an in-process server whose device hands every block to a probe.
// Scene A sits on "loop-a", scene B on "loop-b", each with one track made by
// "track.create" and a tone generator (levels 0.5 and 0.25).

#include "decks/DeckManager.h"
#include "devices/DummyAudioDevice.h"
#include "plugins/PluginManager.h"
#include "project/SceneManager.h"
#include "support/Log.h"
#include "tests/support/ChannelPeaks.h"
#include "tests/support/Decibels.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/InProcessServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

// Peak levels in dBFS of the pairs 1-2 and 3-4 (the louder channel of each).
struct PairLevels
{
    double front = -200.0;
    double back = -200.0;
};

constexpr double silent = -100.0;

class DeckAudio : public InProcessMethodTest
{
protected:
    void SetUp() override
    {
        InProcessMethodTest::SetUp();
        if (HasFatalFailure())
            return;

        sceneA = app.scenes().createScene ("A", "loop-a");
        sceneB = app.scenes().createScene ("B", "loop-b");
        trackA = newTrack ("Tone A", sceneA);
        trackB = newTrack ("Tone B", sceneB);
        ASSERT_FALSE (trackA.empty());
        ASSERT_FALSE (trackB.empty());
        ASSERT_TRUE (app.plugins().loadToneGenerator (trackA, 440.0, 0.5));
        ASSERT_TRUE (app.plugins().loadToneGenerator (trackB, 440.0, 0.25));
    }

    std::string newTrack (const std::string& name, const std::string& sceneId)
    {
        const auto id = call ("track.create", { { "name", name }, { "sceneId", sceneId } });
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    // Lets the graph settle (and the deck tick run), then measures.
    PairLevels measure()
    {
        const auto levels = measureChannelPeaks (app, 8192, 8192);
        return { toDb (std::max (levels.peak[0], levels.peak[1])), toDb (std::max (levels.peak[2], levels.peak[3])) };
    }

    void splitThePairs()
    {
        call ("deck.setChannelPair", { { "deckId", "loop-b" }, { "leftChannel", 3 }, { "rightChannel", 4 } });
    }

    std::string sceneA, sceneB;
    std::string trackA, trackB;
};

TEST_F (DeckAudio, EachDeckIsHeardOnItsOwnPairAndTheDeckMuteSilencesOnlyIt)
{
    // Both decks start on 1-2.
    const auto together = measure();
    EXPECT_GT (together.front, -6.02 + 0.5) << "both tones on 1-2";
    EXPECT_LT (together.back, silent);

    splitThePairs();
    const auto split = measure();
    EXPECT_NEAR (split.front, -6.02, 0.1);
    EXPECT_NEAR (split.back, -12.04, 0.1);

    call ("deck.mute", { { "deckId", "loop-b" } });
    const auto muted = measure();
    EXPECT_NEAR (muted.front, -6.02, 0.1);
    EXPECT_LT (muted.back, silent);
    EXPECT_EQ (call ("track.info", { { "trackId", trackB } })["muted"], false) << "the folder is muted, not the track";

    call ("deck.unmute", { { "deckId", "loop-b" } });
    const auto back = measure();
    EXPECT_NEAR (back.front, -6.02, 0.1);
    EXPECT_NEAR (back.back, -12.04, 0.1);
}

// A clone of A on "loop-b" plays A's tone on 3-4 through its submix folder.
TEST_F (DeckAudio, ACloneOnTheOtherDeckSoundsOnThatDecksPair)
{
    splitThePairs();
    call ("track.setMute", { { "trackId", trackB }, { "muted", true } });
    ASSERT_LT (measure().back, silent);

    const auto cloned = call ("deck.cloneScene", { { "sourceSceneId", sceneA }, { "deckId", "loop-b" } });
    ASSERT_EQ (cloned.value ("success", false), true) << cloned.dump();
    const auto withClone = measure();
    EXPECT_NEAR (withClone.front, -6.02, 0.1);
    EXPECT_NEAR (withClone.back, -6.02, 0.1);

    call ("deck.mute", { { "deckId", "loop-b" } });
    const auto muted = measure();
    EXPECT_NEAR (muted.front, -6.02, 0.1);
    EXPECT_LT (muted.back, silent);
}

// The clone copies the source's volume-and-pan plug-in with its setting.
TEST_F (DeckAudio, ACloneKeepsTheSourceVolume)
{
    splitThePairs();
    call ("track.setMute", { { "trackId", trackB }, { "muted", true } });
    call ("track.setVolume", { { "trackId", trackA }, { "volumeDb", -6 } });

    const auto cloned = call ("deck.cloneScene", { { "sourceSceneId", sceneA }, { "deckId", "loop-b" } });
    ASSERT_EQ (cloned.value ("success", false), true) << cloned.dump();
    const auto levels = measure();
    EXPECT_NEAR (levels.front, -12.04, 0.1);
    EXPECT_NEAR (levels.back, -12.04, 0.1);
}
} // namespace
