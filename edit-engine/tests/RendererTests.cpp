/*
 * Renders chosen tracks of an Edit to WAV files and reads the files back to check format, length
 * and level. A test picks tracks as bits, fills in the parameters, creates a task and runs it
 * until it asks for no more, and a null task means that the parameters were refused. Others check
 * how rendering shares the Edit: clip slots are switched off for a while, and the live graph goes
 * silent while a task holds its plug-ins. Work begun on another thread is passed to the message
 * thread, so the test must pump while it waits.
 */
#include "ClipTestSupport.h"
#include "EditTestSupport.h"

#include "engine/MessageThread.h"
#include "engine/Renderer.h"
#include "engine/WaveAudioClip.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace engine;

struct RendererTest : public EditFixture
{
    juce::TemporaryFile outFile { ".wav" }, sourceFile { ".wav" };

    juce::BigInteger bitsFor (std::initializer_list<const Track*> tracks) const
    {
        juce::BigInteger bits;
        // A bit is the track's position in this list, so bits are worked out after the last track
        // is added. A later insert or delete could make them name other tracks.
        auto all = getAllTracks (*edit);
        for (auto* t : tracks)
            bits.setBit (all.indexOf (t));
        return bits;
    }

    Renderer::Parameters params (const juce::BigInteger& tracks, double seconds = 1.0)
    {
        Renderer::Parameters p (*edit);
        p.destFile = outFile.getFile();
        // The range starts at 0 and lasts one second by default, which is 44100 samples in the
        // files checked below.
        p.time = { TimePosition(), TimePosition::fromSeconds (seconds) };
        p.tracksToDo = tracks;
        return p;
    }

    static bool render (const Renderer::Parameters& p)
    {
        auto task = Renderer::createRenderTask (p, "test", nullptr, nullptr);
        if (task == nullptr)
            return false;
        // Runs the job to its end on the calling thread. The return value says whether a file was
        // written, which is not the same as the job having finished.
        while (task->runJob() == Renderer::RenderTask::JobStatus::jobNeedsRunningAgain) {}
        return task->hasWrittenFile();
    }

    std::optional<cliptest::WavContents> renderAndRead (const Renderer::Parameters& p)
    {
        // Removes the file of an earlier render, so that a failed one cannot pass by reading old
        // content.
        p.destFile.deleteFile();
        if (! render (p))
            return std::nullopt;
        return cliptest::readWav (p.destFile);
    }

    AudioTrack::Ptr toneTrack (Track* parent = nullptr)
    {
        auto t = addTrack ("tone", parent);
        // The level of 0.25 leaves headroom and gives the tests without normalisation a known
        // peak.
        addTone (*t, 0.25f);
        return t;
    }
};

TEST_F (RendererTest, ParametersThatGiveNoTask)
{
    auto t = toneTrack();
    // Each row changes one field of otherwise good parameters, so a null task can be put down to
    // that field. 7201 s is one second over the limit of 7200.
    struct Case { const char* name; std::function<void (Renderer::Parameters&)> change; };
    const Case cases[] = {
        { "block size 0", [] (auto& p) { p.blockSizeForAudio = 0; } },
        { "rate 0", [] (auto& p) { p.sampleRateForAudio = 0; } },
        { "infinite length", [] (auto& p) { p.time = { TimePosition(), TimePosition::fromSeconds (INFINITY) }; } },
        { "over two hours", [] (auto& p) { p.time = { TimePosition(), TimePosition::fromSeconds (7201) }; } },
        { "empty range", [] (auto& p) { p.time = { TimePosition::fromSeconds (2), TimePosition::fromSeconds (2) }; } },
    };

    for (auto& c : cases)
    {
        auto p = params (bitsFor ({ t.get() }));
        c.change (p);
        EXPECT_EQ (Renderer::createRenderTask (p, "x"), nullptr) << c.name;
    }
}

TEST_F (RendererTest, FileFormatsLengthAndNormalisation)
{
    auto t = toneTrack();
    const auto bits = bitsFor ({ t.get() });

    struct Case { int bitDepth; bool written; bool isFloat; };
    // 20 bits is the refused depth: no file may be left behind, not even an empty one. 32 bits is
    // written as float.
    for (auto c : { Case { 16, true, false }, Case { 24, true, false }, Case { 32, true, true }, Case { 20, false, false } })
    {
        auto p = params (bits);
        p.bitDepth = c.bitDepth;
        auto file = renderAndRead (p);
        EXPECT_EQ (file.has_value(), c.written) << c.bitDepth;
        EXPECT_EQ (p.destFile.existsAsFile(), c.written) << c.bitDepth;
        if (! file)
            continue;
        EXPECT_EQ (file->bits, static_cast<unsigned> (c.bitDepth));
        EXPECT_EQ (file->isFloat, c.isFloat);
        EXPECT_EQ (file->sampleRate, 44100.0);
        EXPECT_EQ (file->audio.getNumChannels(), 2);
        EXPECT_EQ (file->audio.getNumSamples(), 44100);
        // Normalisation brings the RMS to -14 dB. The untouched sine would be 0.25 / sqrt (2),
        // about 0.177 or -15.05 dB, so the margin of 0.05 tells the two apart.
        EXPECT_NEAR (cliptest::rmsDb (file->audio), -14.0, 0.05) << c.bitDepth;
    }

    // The end allowance renders on after the range.
    auto p = params (bits);
    // 1 s of range and 0.5 s of allowance make 1.5 * 44100 = 66150 samples.
    p.endAllowance = TimeDuration::fromSeconds (0.5);
    EXPECT_EQ (renderAndRead (p)->audio.getNumSamples(), 66150);

    // Without normalisation the tone keeps its level (0.25 through
    // volume-and-pan at 0 dB).
    p = params (bits);
    p.shouldNormaliseByRMS = false;
    EXPECT_NEAR (renderAndRead (p)->audio.getMagnitude (0, 0, 44100), 0.25f, 0.001f);
}

TEST_F (RendererTest, SilentSelectionStaysExactZerosWithDither)
{
    auto silent = addTrack ("nothing");
    auto p = params (bitsFor ({ silent.get() }));
    // The test has no meaning with dither off, so it stops here if the default ever changes.
    ASSERT_TRUE (p.ditheringEnabled);
    auto file = renderAndRead (p);
    ASSERT_TRUE (file.has_value());
    // Dither noise would show as tiny values above zero. The comparison is exact, so a single such
    // sample fails.
    EXPECT_EQ (file->audio.getMagnitude (0, file->audio.getNumSamples()), 0.0f);
}

TEST_F (RendererTest, SelectionPluginsMutesAndSolos)
{
    const auto wave = cliptest::writeSine (sourceFile.getFile(), 44100.0, 1.0, 440.0, 0.5f);
    auto folder = addFolder ("Scene", false);
    auto inScene = addTrack ("wave", folder.get());
    // A sine with a peak of 0.5 goes through the half-gain plug-in, so 0.25 is expected with
    // plug-ins and 0.5 without.
    inScene->insertWaveClip ("sine", wave, { { TimePosition(), TimePosition::fromSeconds (1) }, {} }, false);
    cliptest::addTestPlugin<cliptest::HalfGainPlugin> (*edit, *inScene, "halfGain");
    auto other = toneTrack();

    auto measure = [&] (const juce::BigInteger& bits, bool usePlugins = true)
    {
        auto p = params (bits);
        // Normalisation would scale the results to a common level and hide the gain differences
        // measured here.
        p.shouldNormaliseByRMS = false;
        p.usePlugins = usePlugins;
        auto file = renderAndRead (p);
        // No magnitude is negative, so -1 marks a failed render and cannot be taken for silence.
        return file ? file->audio.getMagnitude (0, 0, file->audio.getNumSamples()) : -1.0f;
    };

    const auto sceneBits = bitsFor ({ inScene.get() });
    EXPECT_NEAR (measure (sceneBits), 0.25f, 0.001f);
    EXPECT_NEAR (measure (sceneBits, false), 0.5f, 0.001f);   // only volume-and-pan and meters run
    EXPECT_NEAR (measure (bitsFor ({ folder.get() })), 0.25f, 0.001f);   // a folder's bit takes its tracks

    other->setSolo (true);   // soloed but not rendered: no effect
    EXPECT_NEAR (measure (sceneBits), 0.25f, 0.001f);
    other->setSolo (false);

    folder->setMute (true);
    // A muted selection still gives a file, filled with zeros; a refused render would return -1.
    EXPECT_EQ (measure (sceneBits), 0.0f);
    folder->setMute (false);

    // Unrouted tracks render too: the file takes every selected track.
    EXPECT_TRUE (inScene->getOutput().getOutputDeviceID().isEmpty());
}

TEST_F (RendererTest, OffThreadRenderEqualsMessageThreadRender)
{
    auto t = toneTrack();
    auto p = params (bitsFor ({ t.get() }), 3.0);

    ASSERT_TRUE (render (p));
    juce::MemoryBlock onMessageThread;
    ASSERT_TRUE (p.destFile.loadFileAsData (onMessageThread));
    // Deleted so that the second comparison cannot read the first render's file.
    p.destFile.deleteFile();

    std::atomic<bool> done { false }, ok { false };
    // The parameters are captured by value, while the two flags are shared by reference and
    // outlive the thread through the join below.
    std::thread job ([p, &done, &ok]
    {
        ok = render (p);
        done = true;
    });

    // The task's creation and release run here, in the message loop.
    while (! done)
        pump (5);
    job.join();
    pump (20);

    ASSERT_TRUE (ok.load());
    juce::MemoryBlock offThread;
    ASSERT_TRUE (p.destFile.loadFileAsData (offThread));
    // The whole files are compared byte by byte, so header, length and samples must match
    // whichever thread started the render.
    EXPECT_EQ (offThread, onMessageThread);
}

TEST_F (RendererTest, MessageThreadCallsFromAnotherThread)
{
    // Pumped: the call runs on the message thread and its exception comes back.
    std::atomic<bool> done { false };
    // Plain bools are enough here, because this thread reads them after join(), which orders the
    // writes before the reads.
    bool ranOnMessageThread = false, rethrown = false, result = false;
    std::thread caller ([&]
    {
        result = callOnMessageThreadAndWait ([&ranOnMessageThread] { ranOnMessageThread = isMessageThread(); });
        try
        {
            // The exception is thrown on the message thread and must arrive in the waiting caller,
            // not escape into the message loop.
            callOnMessageThreadAndWait ([] { throw std::runtime_error ("boom"); });
        }
        catch (const std::runtime_error&)
        {
            rethrown = true;
        }
        done = true;
    });
    while (! done)
        pump (5);
    caller.join();
    EXPECT_TRUE (result);
    EXPECT_TRUE (ranOnMessageThread);
    EXPECT_TRUE (rethrown);

    // Not pumped: an abort makes the helper give up, and the call is skipped
    // when the loop runs later.
    auto ran = std::make_shared<std::atomic<bool>> (false);
    std::atomic<bool> abort { false }, gaveUp { false };
    std::atomic<double> returnedAfterMs { -1 };
    std::thread waiter ([&, ran]
    {
        // The call captures the shared pointer by value, so its flag stays alive even if the
        // queued call outlasts this thread.
        const bool r = callOnMessageThreadAndWait ([ran] { *ran = true; }, [&abort] { return abort.load(); });
        gaveUp = ! r;
    });
    // Sleeping does not run the message loop, so the call stays pending while the waiter has time
    // to post it and start waiting.
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    const auto aborted = std::chrono::steady_clock::now();
    abort = true;
    waiter.join();
    returnedAfterMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - aborted).count();
    EXPECT_TRUE (gaveUp.load());
    // Generous: the machine is shared; the helper polls every 10 ms.
    EXPECT_LT (returnedAfterMs.load(), 1000.0);
    // Runs the loop now, when the abandoned call would get its chance. It must do nothing, since
    // its caller has already gone on.
    pump (20);
    EXPECT_FALSE (ran->load());
}

TEST_F (RendererTest, ClipSlotDisablerRestoresTheFlags)
{
    auto a = addTrack ("a");
    auto b = addTrack ("b");
    auto c = addTrack ("c");
    b->setClipSlotsEnabled (false);   // already off: stays off afterwards
    // c is left out on purpose: a track that is not rendered must keep its clip slots during the
    // render.
    const auto bits = bitsFor ({ a.get(), b.get() });

    auto allEnabled = [&] { return std::vector<bool> { a->areClipSlotsEnabled(), b->areClipSlotsEnabled(), c->areClipSlotsEnabled() }; };
    // Order is a, b, c. Restoring by switching everything on would turn b on as well and fail the
    // comparison with before.
    const std::vector<bool> before { true, false, true }, during { false, false, true };

    {
        ScopedClipSlotDisabler disabler (*edit, bits);
        EXPECT_EQ (allEnabled(), during);
    }
    EXPECT_EQ (allEnabled(), before);

    try
    {
        ScopedClipSlotDisabler disabler (*edit, bits);
        // Unwinding runs the destructor, so a render that fails half way still gives the flags
        // back.
        throw std::runtime_error ("render failed");
    }
    catch (const std::runtime_error&) {}
    EXPECT_EQ (allEnabled(), before);

    // Made and destroyed on another thread, while this one runs the loop.
    std::atomic<bool> done { false };
    std::vector<bool> seenDuring;
    std::thread other ([&]
    {
        auto disabler = std::make_unique<ScopedClipSlotDisabler> (*edit, bits);
        // The flags are read on the message thread while the disabler is alive, and the call
        // returns before the reset below.
        callOnMessageThreadAndWait ([&seenDuring, &allEnabled] { seenDuring = allEnabled(); });
        // Destroyed before done is set. Once done is true the main thread stops pumping and joins,
        // so a destructor that waited for the message loop would hang.
        disabler.reset();
        done = true;
    });
    while (! done)
        pump (5);
    other.join();
    EXPECT_EQ (seenDuring, during);
    EXPECT_EQ (allEnabled(), before);
}

TEST_F (RendererTest, LiveGraphIsSilentWhileATaskHoldsItsPlugins)
{
    auto t = toneTrack();
    t->getOutput().setOutputToDeviceID ("out:1-2");
    edit->setPlayInStopEnabled (true);
    edit->getTransport().ensureContextAllocated (false);
    auto& live = *edit->getCurrentPlaybackContext();

    OutputCapture out;
    out.render (live, 2);
    EXPECT_FALSE (out.isSilent (0));

    // Creating the task is enough to take the plug-ins; no block has been rendered yet when the
    // live output is checked.
    auto task = Renderer::createRenderTask (params (bitsFor ({ t.get() })), "held");
    ASSERT_NE (task, nullptr);
    out.render (live, 2);
    EXPECT_TRUE (out.isSilent (0));
    live.rebuildNow();   // still held: still silent
    out.render (live, 2);
    EXPECT_TRUE (out.isSilent (0));

    while (task->runJob() == Renderer::RenderTask::JobStatus::jobNeedsRunningAgain) {}
    // The plug-ins are given back when the task is destroyed, and the pump lets the live graph
    // take them up again before the last render.
    task.reset();
    pump();
    out.render (live, 2);
    EXPECT_FALSE (out.isSilent (0));
}
