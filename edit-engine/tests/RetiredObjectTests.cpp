// What an Edit keeps of removed tracks, clips and plug-ins, and when it lets
// go of them.
#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/MidiClip.h"
#include "engine/MixGraph.h"
#include "engine/WaveAudioClip.h"

#include <functional>

using namespace engine;

namespace
{
struct RetiredObjectTest : public EditFixture
{
    int retired() const { return edit->getGraveyard().size(); }
    static int live() { return EditObject::getNumLiveObjects(); }

    // A deck-like layout: a folder holding a scene folder with two tracks,
    // one with a tone and a MIDI clip in its first slot.
    FolderTrack::Ptr addScene (const juce::String& name, Track* parent)
    {
        auto scene = addFolder (name, true, parent);
        auto a = addTrack (name + " A", scene.get());
        addTrack (name + " B", scene.get());
        addTone (*a);
        a->getClipSlotList().ensureNumberOfSlots (2);
        auto clip = a->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (2) }, nullptr);
        clip->getSequence().addNote (60, BeatPosition(), BeatDuration::fromBeats (1), 100, 0, nullptr);
        a->getClipSlotList().getClipSlots()[0]->setClip (clip.get());
        return scene;
    }

    // What a project load does: the tree's content is replaced by copies.
    void reloadFromCopy()
    {
        const auto saved = edit->state.createCopy();
        edit->state.removeAllChildren (nullptr);
        for (auto child : saved)
            edit->state.appendChild (child.createCopy(), nullptr);
        edit->resetNextItemID();
    }
};

TEST_F (RetiredObjectTest, RemovedObjectsThatNothingHoldsAreReleasedAndTheCountsReturnToTheStart)
{
    addScene ("Keep", addFolder ("Deck: A", false).get());

    // Looked up afresh each time, since a load rebuilds every wrapper:
    // [deck, scene, track A, track B].
    auto deck = [&] { return getAllTracks (*edit)[0].get(); };
    auto keepA = [&] { return dynamic_cast<AudioTrack*> (getAllTracks (*edit)[2].get()); };

    struct Case
    {
        const char* what;
        std::function<void()> cycle;
    };
    const Case cases[] = {
        { "a plug-in removed from its track", [&] { addTone (*keepA())->removeFromParent(); } },
        { "a plug-in made and never inserted",
          [&] { edit->getPluginCache().createNewPlugin (ToneGeneratorPlugin::xmlTypeName, {}); } },
        { "a scene folder with tracks, plug-ins and a slot clip deleted",
          [&] { edit->deleteTrack (addScene ("Clone", deck()).get()); } },
        { "slots with a clip cut back",
          [&] {
              auto& slots = keepA()->getClipSlotList();
              slots.ensureNumberOfSlots (4);
              auto clip = keepA()->insertMIDIClip ({ TimePosition(), TimePosition::fromSeconds (1) }, nullptr);
              slots.getClipSlots()[3]->setClip (clip.get());
              slots.setNumberOfSlots (2);
          } },
        { "the whole tree replaced by a copy, as a load does", [&] { reloadFromCopy(); } },
    };

    for (const auto& c : cases)
    {
        edit->releaseRetiredObjects();
        ASSERT_NE (keepA(), nullptr) << c.what;
        const int liveAtStart = live();
        const auto namesAtStart = trackNames();

        for (int i = 0; i < 3; ++i)
            c.cycle();

        EXPECT_GT (retired(), 0) << c.what;
        EXPECT_GT (edit->releaseRetiredObjects(), 0) << c.what;
        EXPECT_EQ (retired(), 0) << c.what;
        EXPECT_EQ (live(), liveAtStart) << c.what;
        EXPECT_EQ (trackNames(), namesAtStart) << c.what;
    }
}

TEST_F (RetiredObjectTest, AHeldWrapperStaysAndComesBackAsTheSameObject)
{
    auto t = addTrack ("T");
    Plugin::Ptr tone = addTone (*t);
    tone->removeFromParent();

    EXPECT_EQ (edit->releaseRetiredObjects(), 0);
    EXPECT_EQ (retired(), 1);
    t->getPluginList().insertPlugin (tone, -1, nullptr);
    EXPECT_EQ (t->getPluginList()[t->getPluginList().size() - 1], tone.get());
    EXPECT_EQ (tone->getOwnerTrack(), t.get());
    EXPECT_EQ (retired(), 0);

    // A node whose wrapper went comes back with a new wrapper that reads it.
    auto node = tone->state;
    const auto id = tone->itemID;
    tone->removeFromParent();
    tone = nullptr;
    EXPECT_EQ (edit->releaseRetiredObjects(), 1);
    t->state.getChildWithName (IDs::Plugins).appendChild (node, nullptr);
    auto* back = t->getPluginList()[t->getPluginList().size() - 1];
    ASSERT_NE (dynamic_cast<ToneGeneratorPlugin*> (back), nullptr);
    EXPECT_EQ (back->itemID, id);
    EXPECT_EQ (back->getOwnerTrack(), t.get());
}

// Run under the address sanitizer, a dangling owner pointer is a report.
TEST_F (RetiredObjectTest, WhatIsHeldPastItsOwnersReleaseNoLongerPointsAtThem)
{
    auto deck = addFolder ("Deck: A", false);
    auto scene = addScene ("S", deck.get());
    AudioTrack::Ptr a = dynamic_cast<AudioTrack*> (scene->getChildTracks()[0].get());
    ASSERT_NE (a, nullptr);
    ClipSlot::Ptr slot = a->getClipSlotList().getClipSlots()[0];
    Clip::Ptr slotClip = slot->getClip();
    ASSERT_NE (slotClip, nullptr);
    EXPECT_EQ (a->getParentTrack(), scene.get());

    edit->deleteTrack (scene.get());
    scene = nullptr;
    edit->releaseRetiredObjects();

    // The scene folder is gone; its track lives on without a parent.
    EXPECT_EQ (a->getParentTrack(), nullptr);
    EXPECT_FALSE (a->isMuted (true));
    EXPECT_FALSE (a->isSolo (true));
    EXPECT_FALSE (edit->containsTrack (a.get()));

    a = nullptr;

    // The track is gone; its slot and the slot's clip live on without it.
    EXPECT_EQ (slot->getTrack(), nullptr);
    EXPECT_EQ (slotClip->getClipTrack(), nullptr);
    EXPECT_EQ (slotClip->getClipSlot(), slot.get());
}
// The running graph reads each audio clip's mute flag every block, and is
// replaced only when its rebuild comes: a clip a request removed stays alive
// until the graph that plays it has gone. Under the address sanitizer a freed
// clip read by the block below is a report.
TEST_F (RetiredObjectTest, AClipTheRunningGraphPlaysIsKeptUntilThatGraphGoes)
{
    juce::TemporaryFile wav { ".wav" };
    const auto file = cliptest::writeSine (wav.getFile(), 44100.0, 1.0, 440.0, 0.5f);
    auto t = addTrack ("wave");
    t->getOutput().setOutputToDeviceID ("out:1-2");
    auto clip = t->insertWaveClip ("sine", file, { { TimePosition(), TimePosition::fromSeconds (1) }, TimeDuration() },
                                   false);
    ASSERT_NE (clip, nullptr);
    auto graph = MixGraph::build (*edit, 44100.0, 512);
    ASSERT_EQ (graph->getNodes().size(), 1u);
    ASSERT_EQ (graph->getNodes()[0].regions.size(), 1u);
    const int liveWithTheClip = live();

    clip->removeFromParent();
    clip = nullptr;
    EXPECT_EQ (edit->releaseRetiredObjects(), 0) << "released while the graph still reads it";

    juce::AudioBuffer<float> out (4, 512);
    out.clear();
    graph->process (out.getArrayOfWritePointers(), 4, 0, 512, { true, 0, 0.0, 1.0 });
    EXPECT_GT (out.getMagnitude (0, 0, 512), 0.4f) << "the old graph plays the clip until it is replaced";

    graph.reset();
    EXPECT_EQ (edit->releaseRetiredObjects(), 1);
    EXPECT_EQ (live(), liveWithTheClip - 1);
}
} // namespace
