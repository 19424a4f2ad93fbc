/*
 * Renders tone tracks through an Edit's playback context and measures what arrives on each output
 * channel. The first group of tests stays stopped with play-in-stop on and checks routing, mute,
 * solo, folder gain, meters and pan. The second drives the transport: looping, position changes,
 * context lifetime, and edits made while blocks are processed, in two tests on a second thread.
 * Changes to tracks or devices reach the running graph through the message loop, so those tests
 * pump it before they render again.
 */
#include "EditTestSupport.h"

#include <thread>

using namespace engine;

// Tone tracks rendered through the playback context exactly as the device
// callback does, with the samples measured.
struct MixPathTest : public EditFixture
{
    // A peak of 0.5 on each side: 20 * log10 (0.5) is about -6.02 dB.
    static constexpr float centredHalfSineDb = -6.02f;

    // The reference is good until the context is freed, so a test that calls freePlaybackContext
    // has to start a new one. Play-in-stop is on by default, which lets tests hear tones without
    // starting the transport.
    EditPlaybackContext& startContext (bool playInStop = true)
    {
        edit->setPlayInStopEnabled (playInStop);
        edit->getTransport().ensureContextAllocated (false);
        return *edit->getCurrentPlaybackContext();
    }

    AudioTrack::Ptr toneTrack (const juce::String& output, Track* parent = nullptr)
    {
        auto t = addTrack ("tone", parent);
        addTone (*t);
        // The ID may name no existing output; the track is still made and other tests use that.
        t->getOutput().setOutputToDeviceID (output);
        return t;
    }
};

TEST_F (MixPathTest, RoutingByOutputID)
{
    // Channels count from 0, so out:3-4 is loud on 2 and 3. A -1 matches no channel and so stands
    // for silence.
    struct Case { const char* output; bool disable; int loudChannels[2]; };
    const Case cases[] = {
        { "out:1-2", false, { 0, 1 } },
        { "out:3-4", false, { 2, 3 } },
        { "out:9-10", false, { -1, -1 } },
        { "", false, { -1, -1 } },
        { "out:1-2", true, { -1, -1 } },
    };

    for (auto& c : cases)
    {
        auto t = toneTrack (c.output);
        auto* device = engine.getDeviceManager().findOutputDeviceForID (c.output);
        if (c.disable)
            device->setEnabled (false);

        // Started after the track and the device are set up, so that the first render already
        // reflects both.
        auto& context = startContext();
        OutputCapture out;
        out.render (context, 8);

        for (int ch = 0; ch < 4; ++ch)
        {
            const bool loud = ch == c.loudChannels[0] || ch == c.loudChannels[1];
            if (loud)
                EXPECT_NEAR (out.peakDb (ch), centredHalfSineDb, 0.05) << c.output << " ch " << ch;
            else
                EXPECT_TRUE (out.isSilent (ch)) << c.output << " ch " << ch;
        }

        // The device belongs to the engine and outlives this row, so it is enabled again for the
        // tests that follow. The context is freed before its track is deleted, and the next row
        // starts a new one.
        if (c.disable)
            device->setEnabled (true);
        edit->getTransport().freePlaybackContext();
        edit->deleteTrack (t.get());
    }
}

TEST_F (MixPathTest, MuteSoloBypassAndFolders)
{
    auto deck = addFolder ("Deck", false);
    auto scene = addFolder ("Scene", true, deck.get());
    auto inScene = toneTrack ("out:1-2", scene.get());
    auto top = toneTrack ("out:3-4");
    auto& context = startContext();

    // Each call fills a new capture, so no level is carried over from the step before. Channel 0
    // carries the track inside the folders and channel 2 the one outside, and each step undoes its
    // change before the next.
    auto render = [&] { OutputCapture o; o.render (context, 4); return o; };

    auto o = render();
    EXPECT_NEAR (o.peakDb (0), centredHalfSineDb, 0.05);
    EXPECT_NEAR (o.peakDb (2), centredHalfSineDb, 0.05);

    deck->setMute (true);   // two levels up
    o = render();
    EXPECT_TRUE (o.isSilent (0));
    EXPECT_FALSE (o.isSilent (2));
    // With false the track reports its own flag, and with true it counts its parents as well.
    // Muting the deck must not write to the track.
    EXPECT_FALSE (inScene->isMuted (false));
    EXPECT_TRUE (inScene->isMuted (true));
    deck->setMute (false);

    // A solo outside the folders silences the track inside them, although nothing there is muted.
    top->setSolo (true);
    o = render();
    EXPECT_TRUE (o.isSilent (0));
    EXPECT_FALSE (o.isSilent (2));
    top->setSolo (false);

    deck->setSolo (true);   // an ancestor's solo keeps the track audible
    o = render();
    EXPECT_FALSE (o.isSilent (0));
    EXPECT_TRUE (o.isSilent (2));
    deck->setSolo (false);

    inScene->getPluginList()[0]->setEnabled (false);   // the tone generator bypassed
    o = render();
    EXPECT_TRUE (o.isSilent (0));
    inScene->getPluginList()[0]->setEnabled (true);

    scene->getVolumePlugin()->setVolumeDb (-6.0f);   // a submix folder's gain applies
    o = render();
    EXPECT_NEAR (o.peakDb (0), centredHalfSineDb - 6.0f, 0.05);
    scene->getVolumePlugin()->setVolumeDb (0.0f);

    // The deck is not a submix, so its fader acts through the VCA on the tracks below it, here
    // through the scene in between.
    deck->getVCAPlugin()->setVolumeDb (-100.0f);
    o = render();
    EXPECT_TRUE (o.isSilent (0));
}

TEST_F (MixPathTest, UnityVCAIsBitIdenticalToNoFolder)
{
    auto direct = toneTrack ("out:1-2");
    auto folder = addFolder ("F", false);
    auto inside = toneTrack ("out:3-4", folder.get());
    ASSERT_NE (folder->getVCAPlugin(), nullptr);
    EXPECT_FALSE (folder->isSubmix());

    OutputCapture o;
    o.render (startContext(), 4);
    // The samples are compared exactly, so even a multiplication that rounds differently would
    // fail. Both tracks are rendered in the same blocks, which keeps their tones in phase.
    for (int i = 0; i < o.buffer.getNumSamples(); ++i)
        ASSERT_EQ (o.buffer.getSample (0, i), o.buffer.getSample (2, i)) << i;
    // Two silent channels would also match, so this proves there was a signal to compare.
    EXPECT_GT (o.buffer.getMagnitude (0, 0, o.buffer.getNumSamples()), 0.4f);
}

TEST_F (MixPathTest, PlayInStopAndMeters)
{
    auto t = toneTrack ("out:1-2");
    LevelMeasurer::Client client;
    t->getLevelMeterPlugin()->measurer.addClient (client);

    auto& context = startContext (false);
    OutputCapture o;
    o.render (context, 4);
    EXPECT_TRUE (o.isSilent (0));    // stopped, play-in-stop off
    // -100 dB is what a client reads when nothing has been measured since its last read.
    EXPECT_EQ (client.getAndClearAudioLevel (0), -100.0f);

    edit->setPlayInStopEnabled (true);
    // The same context is used again, so the setting has to take effect without the test
    // allocating a new one.
    o.render (context, 4);
    EXPECT_NEAR (o.peakDb (0), centredHalfSineDb, 0.05);
    EXPECT_NEAR (client.getAndClearAudioLevel (0), centredHalfSineDb, 0.05);
    EXPECT_EQ (client.getAndClearAudioLevel (0), -100.0f);   // destructive

    LevelMeasurer::Client master;
    context.getMasterLevelMeasurer().addClient (master);
    o.render (context, 2);
    EXPECT_NEAR (master.getAndClearAudioLevel (0), centredHalfSineDb, 0.05);
    EXPECT_NEAR (master.getAndClearAudioLevel (1), centredHalfSineDb, 0.05);

    t->setMute (true);
    // The master test above rendered two more loud blocks into this client. Without this read
    // their peak would remain and hide the effect of the mute.
    client.getAndClearAudioLevel (0);
    o.render (context, 4);
    EXPECT_TRUE (o.isSilent (0));
    EXPECT_EQ (client.getAndClearAudioLevel (0), -100.0f);   // meter reads silence while muted
}

TEST_F (MixPathTest, MonoOutputGetsTheSumAndPanIsBalance)
{
    // Three channel names leave the third without a partner, which makes it the mono output out:3.
    engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3" });
    toneTrack ("out:3");
    auto stereo = toneTrack ("out:1-2");
    stereo->getVolumePlugin()->setPan (1.0f);

    OutputCapture o;
    o.render (startContext(), 4);
    EXPECT_NEAR (o.peakDb (2), 0.0f, 0.05);   // centred: L + R, each at 0.5
    // Full right silences the left side and leaves the right at 0.5. A constant-power pan law
    // would have raised the right side as well.
    EXPECT_TRUE (o.isSilent (0));
    EXPECT_NEAR (o.peakDb (1), -6.02f, 0.05);
}

//==============================================================================
struct TransportTest : public MixPathTest {};

TEST_F (TransportTest, LoopWrapsOnTheExactSample)
{
    toneTrack ("out:1-2");
    auto& transport = edit->getTransport();
    // The loop is 1000 samples long, which is no multiple of the 512-sample block, so the wrap
    // falls inside a block.
    transport.setLoopRange ({ TimePosition::fromSeconds (0.0), TimePosition::fromSeconds (1000.0 / 44100.0) });
    transport.setLooping (true);
    auto& context = startContext();
    transport.play (false);

    OutputCapture o;
    o.render (context, 1, 512);
    EXPECT_DOUBLE_EQ (transport.getPosition().inSeconds(), 512.0 / 44100.0);
    o.render (context, 1, 512);   // crosses 1000: 488 samples to the end, then 24 from the start
    // 512 + 512 - 1000 = 24. A wrap that waited for the end of the block would give 0 instead.
    EXPECT_DOUBLE_EQ (transport.getPosition().inSeconds(), 24.0 / 44100.0);

    transport.stop (false, false);
    EXPECT_FALSE (transport.isPlaying());
    o.render (context, 2);
    EXPECT_DOUBLE_EQ (transport.getPosition().inSeconds(), 24.0 / 44100.0);   // stop keeps the position

    transport.setLooping (false);
    transport.setPosition (TimePosition::fromSeconds (2.0));
    EXPECT_EQ (transport.getPosition().inSeconds(), 2.0);
    transport.play (false);
    o.render (context, 1, 441);
    // 441 samples at 44100 Hz are 0.01 s, added to the start at 2 s.
    EXPECT_NEAR (transport.getPosition().inSeconds(), 2.01, 1e-9);
}

TEST_F (TransportTest, SetPositionIsNeverLostAgainstARunningAudioThread)
{
    toneTrack ("out:1-2");
    auto& transport = edit->getTransport();
    auto& context = startContext();
    transport.play (false);

    std::atomic<bool> running { true };
    // Processes blocks as fast as it can with no device timing, so position changes meet the audio
    // thread at many different points.
    std::thread audio ([&] {
        juce::AudioBuffer<float> block (4, 64);
        while (running.load())
            context.processBlock (block.getArrayOfWritePointers(), 4, 64);
    });

    int lost = 0;
    for (int i = 0; i < 2000; ++i)
    {
        // Targets rise by a whole second, so a read that still shows the previous position falls
        // below the new target.
        const double target = 100.0 + i;
        transport.setPosition (TimePosition::fromSeconds (target));
        const double read = transport.getPosition().inSeconds();
        // The audio thread may move on between the write and the read, so up to one second ahead
        // is accepted.
        if (read < target || read > target + 1.0)
            ++lost;
    }

    // The thread uses the context and the flag, so it is joined before they go out of scope and
    // before the result is judged.
    running = false;
    audio.join();
    EXPECT_EQ (lost, 0);
}

TEST_F (TransportTest, TrackAddedWhilePlayingIsHeardAfterOneLoopTurn)
{
    auto& context = startContext();
    edit->getTransport().play (false);
    OutputCapture o;
    o.render (context, 2);
    // There is no track yet. This makes sure that the tone heard later comes from the one added
    // during playback.
    EXPECT_TRUE (o.isSilent (0));

    toneTrack ("out:1-2");
    // The graph is rebuilt from the message loop, so the new track is heard only after this call.
    pump();
    o.render (context, 2);
    EXPECT_NEAR (o.peakDb (0), centredHalfSineDb, 0.05);
}

TEST_F (TransportTest, DeletingAPlayingTrackReleasesNothingOnTheAudioThread)
{
    auto& context = startContext();
    edit->getTransport().play (false);
    // The counter may already stand above zero, so the test compares it with this starting value.
    const int releasesBefore = realtime::getReleasesInAudioBlocks();

    std::atomic<bool> running { true };
    std::thread audio ([&] {
        juce::AudioBuffer<float> block (4, 256);
        while (running.load())
            context.processBlock (block.getArrayOfWritePointers(), 4, 256);
    });

    for (int i = 0; i < 30; ++i)
    {
        auto t = toneTrack ("out:1-2");
        // Pumping after both the insert and the delete lets the graph change while blocks are
        // running. Otherwise the thirty rounds could merge into fewer rebuilds.
        pump (2);
        edit->deleteTrack (t.get());
        pump (2);
    }

    running = false;
    audio.join();
    EXPECT_EQ (realtime::getReleasesInAudioBlocks(), releasesBefore);
    EXPECT_TRUE (context.isPlaybackGraphAllocated());
}

TEST_F (TransportTest, TempoAndContextLifecycle)
{
    auto& transport = edit->getTransport();
    EXPECT_FALSE (transport.isPlayContextActive());
    // Playing is enough to allocate a context and publish it to the device manager; no
    // ensureContextAllocated call is needed first.
    transport.play (false);
    EXPECT_TRUE (transport.isPlayContextActive());
    EXPECT_TRUE (transport.isPlaying());
    EXPECT_EQ (engine.getDeviceManager().getPublishedContext(), edit->getCurrentPlaybackContext());
    transport.freePlaybackContext();
    EXPECT_EQ (edit->getCurrentPlaybackContext(), nullptr);
    // The published pointer has to go with the context, or the device callback would be left with
    // one to a destroyed object.
    EXPECT_EQ (engine.getDeviceManager().getPublishedContext(), nullptr);
    transport.ensureContextAllocated (false);
    // Allocating again after a free must also build a graph, not just an empty context.
    EXPECT_TRUE (edit->getCurrentPlaybackContext()->isPlaybackGraphAllocated());
}

TEST_F (TransportTest, OutputListChangeRebuildsTheGraph)
{
    engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2" });
    toneTrack ("out:3-4");   // names no output yet
    auto& context = startContext();

    OutputCapture o;
    o.render (context, 2);
    EXPECT_TRUE (o.isSilent (2));

    // The output the track names comes into being here. The track is not touched, and the context
    // stays the same object.
    engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3", "Out 4" });
    pump (50);
    o.render (context, 2);
    EXPECT_NEAR (o.peakDb (2), centredHalfSineDb, 0.05);
}

TEST_F (TransportTest, EnabledFlagChangeRebuildsTheGraph)
{
    toneTrack ("out:3-4");
    auto& context = startContext();
    auto* output = engine.getDeviceManager().findOutputDeviceForID ("out:3-4");
    ASSERT_NE (output, nullptr);

    OutputCapture o;
    o.render (context, 2);
    EXPECT_NEAR (o.peakDb (2), centredHalfSineDb, 0.05);

    // No restartPlayback: the device manager's announcement must be enough.
    output->setEnabled (false);
    pump (50);
    o.render (context, 2);
    EXPECT_TRUE (o.isSilent (2));
    // Both sides of the pair are checked, since disabling the output has to silence its two
    // channels together.
    EXPECT_TRUE (o.isSilent (3));

    output->setEnabled (true);
    pump (50);
    o.render (context, 2);
    EXPECT_NEAR (o.peakDb (2), centredHalfSineDb, 0.05);
    EXPECT_NEAR (o.peakDb (3), centredHalfSineDb, 0.05);
}
