// SimpleLoopPlayer measured through processBlock: wraps and crossfades, the
// clamp, channel fan-out, one-shot ends, queued loops, failure paths, and a
// message thread working against a running audio thread.

#include "decks/SimpleLoopPlayer.h"

#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>


// Counts the allocations of each thread, so a test can show that the audio
// path allocates nothing.
namespace
{
// Being thread_local, the count seen by a test moves only through allocations made on its own
// thread, so work on other threads can't disturb a before-and-after comparison. It starts from a
// constant zero, which means touching it for the first time inside operator new needs no set-up
// that could itself allocate.
thread_local long allocationsOnThisThread = 0;

void* countedAllocation (std::size_t size)
{
    // Counted before the malloc, so a request that fails is counted too.
    ++allocationsOnThisThread;
    // malloc (0) may return null, which would be taken for exhaustion and thrown as bad_alloc.
    // Asking for one byte gives a zero-sized new the unique non-null pointer the language
    // requires.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

// These replacements must sit at global scope and hold for the whole test program, including JUCE
// and gtest code linked into it, not just for this suite. All the deletes below release with free
// because the news obtain their memory from malloc; change one side and the other must follow.
void* operator new (std::size_t size) { return countedAllocation (size); }
void* operator new[] (std::size_t size) { return countedAllocation (size); }
// The nothrow forms repeat the counting rather than call countedAllocation, because that one
// throws on failure and these must return null.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    ++allocationsOnThisThread;
    return std::malloc (size == 0 ? 1 : size);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    ++allocationsOnThisThread;
    return std::malloc (size == 0 ? 1 : size);
}
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { std::free (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { std::free (p); }

namespace
{
using Samples = std::vector<float>;

// A reader that opens but whose every sample read fails.
class FailingReader : public juce::AudioFormatReader
{
public:
    // The base class takes ownership of the stream and deletes it with the reader. The fields
    // describe a plausible mono file of 1000 frames, so a load gets past opening the file and
    // fails only once samples are read.
    explicit FailingReader (juce::InputStream* in) : juce::AudioFormatReader (in, "Failing")
    {
        sampleRate = 44100.0;
        bitsPerSample = 32;
        lengthInSamples = 1000;
        numChannels = 1;
        usesFloatingPointData = true;
    }

    bool readSamples (int* const*, int, int, juce::int64, int) override { return false; }
};

class FailingFormat : public juce::AudioFormat
{
public:
    FailingFormat() : juce::AudioFormat ("Failing", ".fail") {}
    juce::Array<int> getPossibleSampleRates() override { return { 44100 }; }
    juce::Array<int> getPossibleBitDepths() override { return { 32 }; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    // The flag about deleting the stream on failure can be ignored: opening succeeds each time,
    // and the reader then owns the stream.
    juce::AudioFormatReader* createReaderFor (juce::InputStream* in, bool) override { return new FailingReader (in); }
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
};

// gtest builds a new fixture for each test, so no player, tempo or queue carries over. Members are
// destroyed in reverse order: the player goes first, then its folder, and the JUCE runtime last.
// Keep that order when adding members that use JUCE or hold files open.
struct LoopPlayerTest : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    // A folder of its own: ctest runs the cases side by side.
    nuvtest::TemporaryFolder folder { "loop-player" };
    juce::File dir { folder.string() };
    std::unique_ptr<SimpleLoopPlayer> player = std::make_unique<SimpleLoopPlayer>();

    // 32-bit float WAV, so every value comes back exactly.
    std::string writeWav (const std::string& name, const std::vector<Samples>& channels, double rate = 44100.0)
    {
        auto file = dir.getChildFile (name);
        juce::WavAudioFormat wav;
        // The writer owns the output stream, and its destructor completes the WAV header, so the
        // file is ready to load once this function has returned. Use a new name for each file in a
        // test: a FileOutputStream on an existing file starts at its end and would append.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned) channels.size(), 32, {}, 0));
        // The first channel sets the length for all of them, so the others must be at least as
        // long. One empty channel gives n = 0 and a file with a header but no frames, which the
        // empty-queue cases rely on.
        const int n = channels.empty() ? 0 : (int) channels[0].size();
        juce::AudioBuffer<float> buffer ((int) channels.size(), n);
        for (int c = 0; c < (int) channels.size(); ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, channels[(size_t) c][(size_t) i]);
        if (n > 0)
            writer->writeFromAudioSampleBuffer (buffer, 0, n);
        return file.getFullPathName().toStdString();
    }

    static Samples ramp (int n, float scale = 0.4f, int period = 9973)
    {
        // Rises from -scale/2 and drops back after each period; with the defaults it starts at 0.4
        // x -0.5 = -0.2, well inside the clamp. The default period, 9973, is no multiple of the
        // 512-sample block, so a block read from the wrong place gives different values.
        Samples s ((size_t) n);
        for (int i = 0; i < n; ++i)
            s[(size_t) i] = scale * (float (i % period) / float (period) - 0.5f);
        return s;
    }

    static Samples constant (int n, float v) { return Samples ((size_t) n, v); }

    // Renders blocks through the pointer overload and returns each channel.
    std::vector<Samples> render (int numSamples, int numChannels = 2, int blockSize = 512)
    {
        std::vector<Samples> out ((size_t) numChannels);
        std::vector<float> block ((size_t) (numChannels * blockSize));
        std::vector<float*> pointers ((size_t) numChannels);
        // Each call starts a new block and the last one may be short: 1000 samples are rendered as
        // 512 and 488. Tests that depend on where block edges fall must therefore render multiples
        // of 512 between steps.
        for (int done = 0; done < numSamples; done += blockSize)
        {
            const int n = std::min (blockSize, numSamples - done);
            for (int c = 0; c < numChannels; ++c)
                pointers[(size_t) c] = block.data() + c * blockSize;
            // 7 lies outside the player's output range of +/-0.966, so a sample the player failed
            // to write can't pass for audio.
            std::fill (block.begin(), block.end(), 7.0f);   // overwritten, never kept
            player->processBlock (pointers.data(), numChannels, n);
            for (int c = 0; c < numChannels; ++c)
                out[(size_t) c].insert (out[(size_t) c].end(), pointers[(size_t) c], pointers[(size_t) c] + n);
        }
        return out;
    }

    static float fadeAt (const Samples& file, std::int64_t loopEnd, std::int64_t p, int fade = 512)
    {
        // r counts the samples left before the loop end. The tail is weighted r/fade and the head
        // sample at fade - r gets the rest. With r = 512 the tail has full weight and head sample
        // 0 has none; with r = 1 the tail has 1/512 and head sample 511 has 511/512.
        const auto r = loopEnd - p;
        const float g = float (r) / float (fade);
        return std::clamp (file[(size_t) p] * g + file[(size_t) (fade - r)] * (1.0f - g), -0.966f, 0.966f);
    }

    // Expected output of a loop of `length` samples over `file`, from position 0.
    static Samples expectedLoop (const Samples& file, std::int64_t length, int numSamples)
    {
        // A separate model of the player, kept in float arithmetic so results can be compared bit
        // for bit. length must not exceed the file's size, because the file is indexed without a
        // check.
        Samples e;
        const int fade = (int) std::min<std::int64_t> (512, (std::int64_t) file.size());
        std::int64_t p = 0;
        for (int j = 0; j < numSamples; ++j, ++p)
        {
            // The wrap is tested before the sample is taken, so output sample number `length` is
            // file[0] and position `length` itself is never read.
            if (p >= length)
                p = 0;
            const auto r = length - p;
            e.push_back (r <= fade ? fadeAt (file, length, p, fade) : std::clamp (file[(size_t) p], -0.966f, 0.966f));
        }
        return e;
    }

    static int firstMismatch (const Samples& a, const Samples& b)
    {
        // Floats are compared exactly, on purpose. The result is the index of the first
        // difference, or -1 for equal vectors; if one is merely a prefix of the other, it is the
        // shorter length, so a truncated render can't pass.
        for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            if (a[i] != b[i])
                return (int) i;
        return a.size() == b.size() ? -1 : (int) std::min (a.size(), b.size());
    }
};
} // namespace

TEST_F (LoopPlayerTest, LifecycleLinesAndStateJson)
{
    nuvtest::captureLogOutput();
    // Reset first, so that "Destroyed" is logged before "Created". Assigning the new player
    // directly would construct it while the old one still existed and reverse the lines. The STOP
    // line shows that destruction stops the player as well.
    player.reset();
    player = std::make_unique<SimpleLoopPlayer>();
    const auto out = nuvtest::takeLogOutput();
    EXPECT_NE (out.find ("[SimpleLoopPlayer] STOP called. wasPlaying=0, position=0, isPlaying now=0\n"
                         "[SimpleLoopPlayer] Destroyed\n[SimpleLoopPlayer] Created\n"),
               std::string::npos)
        << out;

    const auto state = player->getState();
    // The exact count together with the key list below pins the whole set: an added key fails
    // here, a missing one is named by the loop.
    EXPECT_EQ (state.size(), 19u);
    for (const char* key : { "isPlaying", "hasAudioLoaded", "loadedFilePath", "playPositionSamples", "playPositionSeconds",
                             "durationSamples", "durationSeconds", "sampleRate", "numChannels", "bpm", "barCount",
                             "beatsPerBar", "currentBar", "currentBeat", "beatsUntilLoopEnd", "musicalLoopSamples",
                             "hasQueuedLoop", "outputLeftChannel", "outputRightChannel" })
        EXPECT_TRUE (state.contains (key)) << key;
    EXPECT_EQ (state["outputLeftChannel"], 2);
    EXPECT_EQ (state["outputRightChannel"], 3);
    // The default grid is 4 bars of 4 beats, and at position 0 all 16 beats remain.
    EXPECT_EQ (state["beatsUntilLoopEnd"], 16.0);

    EXPECT_EQ (player->getMusicalPosition(), nlohmann::json::parse (R"({"currentBar":1,"currentBeat":1,"totalBars":4,
        "beatsPerBar":4,"bpm":120.0,"beatsUntilLoopEnd":16.0})"));
    EXPECT_EQ (player->getQueuedLoopInfo(), nlohmann::json::parse (R"({"hasQueuedLoop":false})"));
    EXPECT_EQ (player->getAndClearTransitionEvent().toJson(),
               nlohmann::json::parse (R"({"occurred":false,"previousSceneId":"","newSceneId":"","loopCount":0})"));

    nuvtest::captureLogErrors();
    player->play();
    EXPECT_EQ (nuvtest::takeLogErrors(), "[SimpleLoopPlayer] Cannot play - no audio loaded\n");
    EXPECT_FALSE (player->isPlaying());
}

TEST_F (LoopPlayerTest, MusicalLoopWrapsWithACrossfade)
{
    const auto file = ramp (441000);   // 10 s
    ASSERT_TRUE (player->loadFile (writeWav ("ten.wav", { file })));
    nuvtest::captureLogOutput();
    // 16 beats at 120 BPM take 8 s, or 352800 samples, so the last 2 s of the file must never be
    // heard. Setting the tempo is what turns the grid into a loop length.
    player->setBPM (120);
    const auto out = nuvtest::takeLogOutput();
    EXPECT_EQ (out, "[SimpleLoopPlayer] Musical loop: 352800 samples (8s)\n[SimpleLoopPlayer] BPM set to 120\n");
    player->play();

    // Two full passes and 3000 samples more, which covers two wraps and leaves the position at
    // 3000.
    const int n = 352800 * 2 + 3000;
    const auto got = render (n);
    const auto expected = expectedLoop (file, 352800, n);
    EXPECT_EQ (firstMismatch (got[0], expected), -1);
    EXPECT_EQ (firstMismatch (got[1], expected), -1);   // a mono file feeds both outputs
    EXPECT_EQ (got[0][352800], file[0]);
    EXPECT_EQ (got[0][352799], fadeAt (file, 352800, 352799));
    EXPECT_EQ (player->getState()["playPositionSamples"], n - 2 * 352800);
}

TEST_F (LoopPlayerTest, LoopLengthCapsAndWholeFileLoops)
{
    const auto file = ramp (220500);   // 5 s
    const auto path = writeWav ("five.wav", { file });

    // Never given a grid: the whole file loops.
    ASSERT_TRUE (player->loadFile (path));
    player->play();
    auto got = render (220500 + 1000);
    EXPECT_EQ (firstMismatch (got[0], expectedLoop (file, 220500, 221500)), -1);
    EXPECT_EQ (player->getState()["musicalLoopSamples"], 0);

    // 8 s of grid on a 5 s file: capped at the file.
    player->setBPM (120);
    EXPECT_EQ (player->getState()["musicalLoopSamples"], 220500);

    // Both limits, 20 and 960, are accepted, and a value just outside either is ignored, leaving
    // the earlier tempo in place instead of moving it to the nearest limit.
    player->setBPM (19.9);
    EXPECT_EQ (player->getBPM(), 120.0);
    player->setBPM (961);
    EXPECT_EQ (player->getBPM(), 120.0);
    player->setBPM (20);
    EXPECT_EQ (player->getBPM(), 20.0);
    player->setBPM (960);
    EXPECT_EQ (player->getBPM(), 960.0);
    player->setBarCount (0);
    player->setBeatsPerBar (0);
    EXPECT_EQ (player->getBarCount(), 4);
    EXPECT_EQ (player->getBeatsPerBar(), 4);
    // One negative channel is enough to have the pair refused, so the left output keeps its
    // default of 2.
    player->setOutputChannels (-1, 3);
    EXPECT_EQ (player->getOutputLeftChannel(), 2);
    player->setOutputChannels (0, 1);
    EXPECT_EQ (player->getOutputLeftChannel(), 0);
    EXPECT_EQ (player->getOutputRightChannel(), 1);
}

TEST_F (LoopPlayerTest, ClampFanOutAndOneShotEnd)
{
    // Both constants exceed the clamp, one on each side, while 0.25 at index 10 shows that samples
    // within the range pass through unscaled.
    Samples left = constant (1000, 2.0f), right = constant (1000, -1.5f);
    left[10] = 0.25f;
    ASSERT_TRUE (player->loadFile (writeWav ("loud.wav", { left, right })));
    player->setLoopEnabled (false);
    player->play();

    // Four outputs of a stereo file: left, right, left, right; a null output is skipped.
    std::vector<float> a (512), b (512), d (512);
    // Output c takes file channel c modulo 2, so d, the fourth output, carries the right channel
    // even though the third is null.
    float* outputs[] = { a.data(), b.data(), nullptr, d.data() };
    player->processBlock (outputs, 4, 512);
    EXPECT_EQ (a[0], 0.966f);
    EXPECT_EQ (b[0], -0.966f);
    EXPECT_EQ (a[10], 0.25f);
    EXPECT_EQ (d[0], -0.966f);

    player->processBlock (outputs, 4, 512);   // 488 samples left, then zeros
    EXPECT_EQ (a[487], 0.966f);
    EXPECT_EQ (a[488], 0.0f);
    EXPECT_EQ (d[511], 0.0f);
    EXPECT_FALSE (player->isPlaying());
    // A one-shot end leaves the position at the file's end rather than rewinding it. That is why
    // the play() below has nothing left to render.
    EXPECT_EQ (player->getState()["playPositionSamples"], 1000);

    // Play again without moving: the next block stops at once.
    player->play();
    player->processBlock (outputs, 4, 512);
    EXPECT_EQ (a[0], 0.0f);
    EXPECT_FALSE (player->isPlaying());

    // A negative position counts back from the end: -1 in a file of 1000 samples becomes 999, not
    // 0.
    player->setPlayPositionSamples (-1);
    EXPECT_EQ (player->getState()["playPositionSamples"], 999);
}

TEST_F (LoopPlayerTest, MusicalPosition)
{
    ASSERT_TRUE (player->loadFile (writeWav ("ten.wav", { ramp (441000) })));
    // With the loop off, position 360000 stays as set although it lies beyond the 8 s grid, so the
    // counters must wrap by themselves.
    player->setLoopEnabled (false);
    player->play();

    const struct
    {
        std::int64_t position;
        int bar, beat;
        // A beat is 22050 samples at the default 120 BPM. 200000 / 22050 is 9.07, so nine beats
        // have passed: bar 3, beat 2, with 16 - 9 = 7 left. 330750 is exactly 15 beats. 360000 is
        // past 16, so the count starts over at bar 1.
        double beatsLeft;
    } cases[] = { { 0, 1, 1, 16.0 }, { 100000, 2, 1, 12.0 }, { 200000, 3, 2, 7.0 }, { 330750, 4, 4, 1.0 }, { 360000, 1, 1, 16.0 } };
    for (const auto& c : cases)
    {
        player->setPlayPositionSamples (c.position);
        float* none[] = { nullptr };
        // The counters are refreshed inside processBlock, so one call is needed after each seek. A
        // length of zero refreshes them without moving the position or writing to the null output.
        player->processBlock (none, 1, 0);
        EXPECT_EQ (player->getCurrentBar(), c.bar) << c.position;
        EXPECT_EQ (player->getCurrentBeat(), c.beat) << c.position;
        EXPECT_EQ (player->getBeatsUntilLoopEnd(), c.beatsLeft) << c.position;
    }
}

TEST_F (LoopPlayerTest, AudioPathAllocatesNothingOutsideASwap)
{
    ASSERT_TRUE (player->loadFile (writeWav ("st.wav", { ramp (30000), ramp (30000, -0.3f) })));
    player->setBPM (240);   // 4 bars of 4 at 240 BPM: a 4 s grid, capped at the file
    player->play();

    // The buffers are created before the count is taken, so their own allocations stay out of it.
    std::vector<float> l (512), r (512), extra (512);
    float* outputs[] = { l.data(), nullptr, r.data(), extra.data() };
    juce::AudioBuffer<float> buffer (2, 512);

    // The audio path runs on the test's own thread here, which is what makes the per-thread count
    // meaningful.
    const long before = allocationsOnThisThread;
    // Each turn advances 1024 samples through both overloads. 400 turns give 409600 samples, about
    // 13 passes of the 30000-sample loop.
    for (int i = 0; i < 400; ++i)   // several wraps with their crossfades
    {
        player->processBlock (outputs, 4, 512);
        player->processBlock (buffer, 0, 2);
    }
    player->setLoopEnabled (false);
    // 51200 samples exceed the file's 30000, so the end is reached wherever the loop had left the
    // position.
    for (int i = 0; i < 100; ++i)   // and a one-shot end
        player->processBlock (outputs, 4, 512);
    EXPECT_EQ (allocationsOnThisThread - before, 0);
    EXPECT_FALSE (player->isPlaying());

    // Without this check a count of zero could also mean that the replaced operators were not in
    // use at all.
    const long counted = allocationsOnThisThread;
    (void) player->getState();   // the counter does see allocations
    EXPECT_GT (allocationsOnThisThread, counted);
}

TEST_F (LoopPlayerTest, ShortFileFadesOverItsOwnLength)
{
    // With only 100 samples the fade shrinks from 512 to 100 and covers the whole loop. The head
    // index fade - r then equals p, so each sample is blended with itself. One block of 512 also
    // holds about five wraps, so wrapping must work repeatedly within a block.
    const auto file = ramp (100, 0.8f, 100);
    ASSERT_TRUE (player->loadFile (writeWav ("short.wav", { file })));
    player->play();
    const auto got = render (5120);
    EXPECT_EQ (firstMismatch (got[0], expectedLoop (file, 100, 5120)), -1);
}

TEST_F (LoopPlayerTest, QueuedLoopSwapsAtTheExactLoopEnd)
{
    const auto oldFile = ramp (441000);
    const auto newFile = ramp (441000, -0.6f, 5003);
    ASSERT_TRUE (player->loadFile (writeWav ("old.wav", { oldFile })));
    player->setBPM (120);
    player->setCurrentSceneId ("scene-old");
    player->play();
    ASSERT_TRUE (player->queueLoop (writeWav ("new.wav", { newFile }), "scene-new", 90.0, 2));
    EXPECT_EQ (player->getQueuedLoopInfo()["sceneId"], "scene-new");
    // Queueing alone is not a transition; the event appears only once the swap has taken place.
    EXPECT_EQ (player->getAndClearTransitionEvent().occurred, false);

    // 352800 = 689 x 512 + 32: the loop end falls inside block 689.
    nuvtest::captureLogOutput();
    const auto got = render (352800 + 1000, 1);
    const auto out = nuvtest::takeLogOutput();
    EXPECT_NE (out.find ("[SimpleLoopPlayer] Inline queue transition at sample 32/512 \xe2\x80\x94 now playing "), std::string::npos)
        << out;

    // Up to the swap the old loop still fades into its own head, not into the queued file, so the
    // usual loop model holds for the first 352800 samples.
    const auto before = expectedLoop (oldFile, 352800, 352800);
    EXPECT_EQ (firstMismatch (Samples (got[0].begin(), got[0].begin() + 352800), before), -1);
    // The new file starts at its first sample, within the same block in which the old loop ended.
    EXPECT_EQ (got[0][352800], newFile[0]);
    EXPECT_EQ (got[0][352801], newFile[1]);

    EXPECT_EQ (player->getCurrentSceneId(), "scene-new");
    EXPECT_FALSE (player->hasQueuedLoop());
    const auto event = player->getAndClearTransitionEvent();
    EXPECT_EQ (event.toJson(), nlohmann::json::parse (
                                   R"({"occurred":true,"previousSceneId":"scene-old","newSceneId":"scene-new","loopCount":1})"));
    // The first call handed the event over and cleared it, so one swap is reported once.
    EXPECT_EQ (player->getAndClearTransitionEvent().toJson()["occurred"], false);

    // The inline swap takes the queued grid as it is: 2 bars of 4 at 90 BPM.
    EXPECT_EQ (player->getBPM(), 90.0);
    EXPECT_EQ (player->getBarCount(), 2);
    // 8 beats at 90 BPM last 5.333 s, which is 235200 samples at 44100 Hz.
    EXPECT_EQ (player->getState()["musicalLoopSamples"], 235200);
    EXPECT_EQ (player->getState()["loadedFilePath"], (dir.getChildFile ("new.wav").getFullPathName().toStdString()));
}

TEST_F (LoopPlayerTest, EmptyQueuedLoopAndTheTwoSwapsTempoRules)
{
    const auto file = ramp (441000);
    const auto path = writeWav ("ten.wav", { file });
    const auto empty = writeWav ("empty.wav", { Samples {} });
    const auto other = writeWav ("other.wav", { constant (441000, 0.1f) });

    // Inline with a queued tempo of 10: stored as given.
    ASSERT_TRUE (player->loadFile (path));
    player->setBPM (120);
    player->play();
    ASSERT_TRUE (player->queueLoop (other, "slow", 10.0, 4));
    // The extra 512 samples carry playback past the swap and leave the new loop at position 512,
    // which the indices checked below depend on.
    render (352800 + 512, 1);
    EXPECT_EQ (player->getCurrentSceneId(), "slow");
    EXPECT_EQ (player->getBPM(), 10.0);
    EXPECT_EQ (player->getState()["musicalLoopSamples"], 441000);   // 96 s of grid, capped at the file

    // Inline, queued length 0: dropped silently, the old loop wraps.
    ASSERT_TRUE (player->queueLoop (empty, "nothing", 120, 4));
    nuvtest::captureLogErrors();
    auto got = render (441000, 1);
    EXPECT_EQ (nuvtest::takeLogErrors(), "");
    EXPECT_FALSE (player->hasQueuedLoop());
    EXPECT_EQ (player->getCurrentSceneId(), "slow");
    // The render began at position 512, so index 441000 - 513 is the loop's last sample, position
    // 440999, and index 441000 - 511 is position 1 after the wrap. Both must come from the loop
    // already playing.
    EXPECT_EQ (got[0][441000 - 513], 0.1f);
    EXPECT_EQ (got[0][441000 - 511], 0.1f);

    // Bar-1 swaps happen with the loop off, when the bar counter wraps.
    auto bar1 = std::make_unique<SimpleLoopPlayer>();
    // A new player is needed because the old one still has the tempo of 10 BPM and a musical loop
    // length from the inline swap.
    std::swap (player, bar1);
    bar1.reset();
    ASSERT_TRUE (player->loadFile (path));
    player->setLoopEnabled (false);
    player->play();
    ASSERT_TRUE (player->queueLoop (empty, "nothing", 120, 4));
    nuvtest::captureLogErrors();
    // The bar counter wraps at sample 352800, inside a block, and this kind of swap acts at the
    // end of that block. The extra 1024 samples leave room for that block to finish and another to
    // follow. An empty loop is reported here, whereas the inline swap drops it without a message.
    render (352800 + 1024, 1);
    EXPECT_EQ (nuvtest::takeLogErrors(), "[SimpleLoopPlayer] Queue transition failed - no audio in queued buffer\n");
    EXPECT_FALSE (player->hasQueuedLoop());

    player->stopAndReset();
    player->play();
    // The two swaps treat the tempo differently. The inline one stores 10 BPM as queued, while
    // this one goes through the range check and keeps 120. The bar count is taken over either way.
    ASSERT_TRUE (player->queueLoop (other, "slow", 10.0, 3));
    got = render (352800 + 1024, 1);
    EXPECT_EQ (player->getCurrentSceneId(), "slow");
    EXPECT_EQ (player->getBPM(), 120.0);   // 10 is out of range for setBPM
    EXPECT_EQ (player->getBarCount(), 3);
    EXPECT_EQ (got[0].back(), 0.1f);        // the new loop plays from the next block
}

// With the loop on and a musical length set, a queued loop lands at the
// loop end, whatever the performer did before queueing it. Each route leaves
// a bar behind from an earlier queue or pass; taken for the previous block's
// bar, it would swap the next queued loop in at the end of the next block.
TEST_F (LoopPlayerTest, QueuedLoopLandsAtTheLoopEndWhateverCameBefore)
{
    // The files are told apart by level alone. A crossfade within the 0.1 file stays at 0.1, so
    // the first sample above 0.2 marks the start of the queued loop.
    const auto tenSeconds = writeWav ("ten.wav", { constant (441000, 0.1f) });
    const auto next = writeWav ("next.wav", { constant (44100, 0.3f) });
    const auto empty = writeWav ("empty.wav", { Samples {} });
    // Whole blocks of 512, so every step falls between two blocks.
    auto blocksTo = [] (double seconds) { return int (seconds * 44100.0 / 512.0) * 512; };
    // A failed ASSERT inside a lambda leaves only the lambda, not the test, so the checks at the
    // end of each case still run.
    auto queueNext = [&] (SimpleLoopPlayer& p) { ASSERT_TRUE (p.queueLoop (next, "next", 120, 4)); };

    struct Case
    {
        const char* name;
        int bars;   // at 120 BPM: 4 bars loop 8 s of the 10 s file, 2 bars 4 s
        std::vector<std::pair<double, std::function<void (SimpleLoopPlayer&)>>> steps;   // (seconds, action)
        // stopAndReset followed by play, and a load while playing, both send the position back to
        // 0, so loop ends are counted from that moment. In both cases the queue made at 5.0 s is
        // expected to survive and land one loop later.
        double passStart;   // seconds where the last pass began
        int loopEnds;       // the new loop starts at this loop end of that pass
    };
    const std::vector<Case> cases = {
        { "queue in bar 4, clear, queue again in bar 1",
          4,
          { { 6.5, queueNext }, { 6.8, [] (SimpleLoopPlayer& p) { p.clearQueue(); } }, { 9.0, queueNext } },
          0.0, 2 },
        { "an empty loop dropped at the loop end, then a queue in bar 1",
          2,
          { { 3.0, [&] (SimpleLoopPlayer& p) { ASSERT_TRUE (p.queueLoop (empty, "empty", 120, 2)); } },
            { 4.5, queueNext } },
          0.0, 2 },
        { "queue in bar 3, stopAndReset, play",
          4,
          { { 5.0, queueNext }, { 5.5, [] (SimpleLoopPlayer& p) { p.stopAndReset(); p.play(); } } },
          5.5, 1 },
        { "queue in bar 3, load a file while playing",
          4,
          { { 5.0, queueNext }, { 5.5, [&] (SimpleLoopPlayer& p) { ASSERT_TRUE (p.loadFile (tenSeconds)); } } },
          5.5, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        player = std::make_unique<SimpleLoopPlayer>();
        ASSERT_TRUE (player->loadFile (tenSeconds));
        player->setBPM (120);
        player->setBarCount (c.bars);
        player->play();

        const int loopLength = c.bars * 88200;
        // For the first case this is 2 x 352800 = 705600: the loop queued at 9 s has missed the
        // end at 8 s and waits for the one at 16 s. For a pass begun at 5.5 s it is 242176 +
        // 352800 = 594976.
        const int expectedStart = blocksTo (c.passStart) + c.loopEnds * loopLength;
        Samples stream;
        auto renderTo = [&] (int samples)
        {
            // Renders only what is still missing up to the target. The targets of the steps are
            // multiples of 512, so these separate calls produce the same blocks as one long run.
            const auto got = render (samples - (int) stream.size(), 1);
            stream.insert (stream.end(), got[0].begin(), got[0].end());
        };
        for (const auto& [seconds, action] : c.steps)
        {
            renderTo (blocksTo (seconds));
            action (*player);
        }
        renderTo (expectedStart + 44100);

        // If the queued loop never starts, find_if returns the end and the distance is the
        // stream's length, which fails the comparison with a readable number.
        const auto start = std::find_if (stream.begin(), stream.end(), [] (float v) { return v > 0.2f; });
        EXPECT_EQ (start - stream.begin(), expectedStart);
        EXPECT_EQ (player->getCurrentSceneId(), "next");
    }
}

TEST_F (LoopPlayerTest, ExtremeQueuedGridLoopsTheWholeFile)
{
    const auto file = ramp (3000);
    ASSERT_TRUE (player->loadFile (writeWav ("a.wav", { file })));
    player->play();
    // The grid's length overflows even a double, to infinity, and bars x beats exceeds a 32-bit
    // int. Converting such a length to an integer is undefined, so it has to be capped at the file
    // before any conversion.
    ASSERT_TRUE (player->queueLoop (writeWav ("b.wav", { file }), "huge", 1e-300, 2147483647));
    render (3000 + 512, 1);
    EXPECT_EQ (player->getCurrentSceneId(), "huge");
    const auto state = player->getState();
    EXPECT_EQ (state["musicalLoopSamples"], 3000);
    EXPECT_EQ (state["barCount"], 2147483647);
    EXPECT_TRUE (std::isfinite (state["beatsUntilLoopEnd"].get<double>()));

    const auto got = render (6000, 1);
    // The first render already played 512 samples of the new loop, so the model is run for 6512
    // samples and its first 512 are dropped.
    const auto expected = expectedLoop (file, 3000, 6512);
    EXPECT_EQ (firstMismatch (got[0], Samples (expected.begin() + 512, expected.end())), -1);
}

TEST_F (LoopPlayerTest, FailedReadsKeepThePreviousAudio)
{
    const auto file = constant (44100, 0.5f);
    const auto good = writeWav ("good.wav", { file });
    ASSERT_TRUE (player->loadFile (good));
    player->play();

    nuvtest::captureLogErrors();
    EXPECT_FALSE (player->loadFile ((dir.getChildFile ("missing.wav").getFullPathName().toStdString())));
    EXPECT_FALSE (player->queueLoop ((dir.getChildFile ("missing.wav").getFullPathName().toStdString()), "x", 120, 4));
    auto junk = dir.getChildFile ("junk.xyz");
    junk.replaceWithText ("not audio");
    EXPECT_FALSE (player->loadFile (junk.getFullPathName().toStdString()));
    const auto err = nuvtest::takeLogErrors();
    EXPECT_NE (err.find ("[SimpleLoopPlayer] File does not exist: "), std::string::npos);
    EXPECT_NE (err.find ("[SimpleLoopPlayer] Queue failed - file does not exist: "), std::string::npos);
    EXPECT_NE (err.find ("[SimpleLoopPlayer] Could not create reader for file: "), std::string::npos);

    // A reader that opens and then fails to read.
    player->getFormatManager().registerFormat (new FailingFormat(), false);
    auto failing = dir.getChildFile ("broken.fail");
    failing.replaceWithText ("x");
    nuvtest::captureLogOutput();
    // Both logs are captured because the two calls report a failed read differently: loadFile in
    // its ordinary output, queueLoop as an error. The exact match on queueErr also shows that
    // loadFile adds no error line here.
    nuvtest::captureLogErrors();
    EXPECT_FALSE (player->loadFile (failing.getFullPathName().toStdString()));
    EXPECT_FALSE (player->queueLoop (failing.getFullPathName().toStdString(), "x", 120, 4));
    const auto out = nuvtest::takeLogOutput();
    const auto queueErr = nuvtest::takeLogErrors();
    EXPECT_NE (out.find ("[SimpleLoopPlayer] After read: success=0, "), std::string::npos) << out;
    EXPECT_EQ (queueErr, "[SimpleLoopPlayer] Queue failed - could not read audio data\n");

    EXPECT_TRUE (player->isPlaying());
    EXPECT_FALSE (player->hasQueuedLoop());
    EXPECT_EQ (player->getState()["loadedFilePath"], good);
    // Sample 100 lies far from the loop end, so 0.5 can only be the audio loaded before the
    // failures.
    EXPECT_EQ (render (512, 1)[0][100], 0.5f);

    // A queued loop stays pending when a later queue fails.
    ASSERT_TRUE (player->queueLoop (good, "kept", 120, 4));
    // A queue attempt must have read its file in full before it replaces the pending loop;
    // otherwise this failure would lose "kept".
    EXPECT_FALSE (player->queueLoop (failing.getFullPathName().toStdString(), "lost", 120, 4));
    EXPECT_EQ (player->getQueuedLoopInfo()["sceneId"], "kept");

    // A damaged FLAC loads as whatever its reader makes of it.
    auto flac = dir.getChildFile ("damaged.flac");
    // The size is passed explicitly because the literal contains zero bytes, at which a plain
    // string conversion would stop.
    juce::MemoryBlock bytes ("fLaC\0\0\0\x22", 8);
    for (int i = 0; i < 4000; ++i)
        bytes.append ("\x13\x77\xfe", 3);
    flac.replaceWithData (bytes.getData(), bytes.getSize());
    // The result is ignored since either outcome is acceptable. What matters is that the load and
    // the render that follows both return.
    player->loadFile (flac.getFullPathName().toStdString());
    render (2048);
}

TEST_F (LoopPlayerTest, FilesLongerThanAnIntCountAreRefused)
{
    // An 8-bit mono WAV header declaring 3e9 frames, with almost no data.
    juce::MemoryOutputStream header;
    // 3e9 exceeds the largest int, 2147483647, but fits the 32-bit unsigned fields of a WAV
    // header. At one byte per frame the same number serves as the size of the data chunk, and the
    // casts to int below keep its bits unchanged.
    const juce::uint32 frames = 3000000000u;
    header.write ("RIFF", 4);
    header.writeInt ((int) (frames + 36));
    header.write ("WAVEfmt ", 8);
    header.writeInt (16);
    header.writeShort (1);
    header.writeShort (1);
    header.writeInt (44100);
    header.writeInt (44100);
    header.writeShort (1);
    header.writeShort (8);
    header.write ("data", 4);
    header.writeInt ((int) frames);
    for (int i = 0; i < 64; ++i)
        header.writeByte ((char) 0x80);
    auto file = dir.getChildFile ("huge.wav");
    file.replaceWithData (header.getData(), header.getDataSize());

    nuvtest::captureLogErrors();
    EXPECT_FALSE (player->loadFile (file.getFullPathName().toStdString()));
    EXPECT_FALSE (player->queueLoop (file.getFullPathName().toStdString(), "huge", 120, 4));
    const auto err = nuvtest::takeLogErrors();
    EXPECT_NE (err.find ("[SimpleLoopPlayer] Could not create reader for file: "), std::string::npos) << err;
    EXPECT_NE (err.find ("[SimpleLoopPlayer] Queue failed - could not create reader for: "), std::string::npos) << err;
    EXPECT_FALSE (player->hasAudioLoaded());
}

// A header may claim far more frames than the file holds: the buffers are
// sized by the data really there, not by the claim.
TEST_F (LoopPlayerTest, HeaderFrameCountsAreBoundedByTheFileSize)
{
    struct Case
    {
        const char* name;
        bool bigEndian;   // AIFF
    };
    for (const Case c : { Case { "claims.wav", false }, Case { "claims.aiff", true } })
    {
        SCOPED_TRACE (c.name);
        // 16-bit mono, 2e9 frames declared (8 GB of floats), 100 frames present.
        const int claimed = 2000000000;
        juce::MemoryOutputStream out;
        // WAV stores its numbers little-endian and AIFF big-endian, so both headers can be written
        // through the same two helpers.
        auto int32 = [&] (int v) { c.bigEndian ? out.writeIntBigEndian (v) : out.writeInt (v); };
        auto int16 = [&] (short v) { c.bigEndian ? out.writeShortBigEndian (v) : out.writeShort (v); };
        if (! c.bigEndian)
        {
            out.write ("RIFF", 4);
            // The outer chunk gives the true size, 36 bytes of header and 200 of samples; only the
            // data chunk overstates its length.
            int32 (36 + 200);
            out.write ("WAVEfmt ", 8);
            int32 (16);
            int16 (1);
            int16 (1);
            int32 (44100);
            int32 (88200);
            int16 (2);
            int16 (16);
            out.write ("data", 4);
            int32 (claimed);   // bytes / 2 = 1e9 frames
        }
        else
        {
            out.write ("FORM", 4);
            // Again the true size: 4 for the form type, 26 for the COMM chunk, 16 for the SSND
            // header and 200 for the samples. COMM states its length directly in frames, so here
            // the claim is the full 2e9.
            int32 (4 + 26 + 16 + 200);
            out.write ("AIFFCOMM", 8);
            int32 (18);
            int16 (1);
            int32 (claimed);
            int16 (16);
            // 44100 as an 80-bit extended float.
            const unsigned char rate[10] = { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 };
            out.write (rate, 10);
            out.write ("SSND", 4);
            int32 (claimed);
            int32 (0);
            int32 (0);
        }
        for (int i = 0; i < 100; ++i)
            int16 (8192);   // 0.25
        auto file = dir.getChildFile (c.name);
        file.replaceWithData (out.getData(), out.getDataSize());
        const auto path = file.getFullPathName().toStdString();

        nuvtest::captureLogErrors();
        ASSERT_TRUE (player->loadFile (path));
        EXPECT_TRUE (player->queueLoop (path, "claims", 120, 4));
        const auto err = nuvtest::takeLogErrors();
        EXPECT_NE (err.find ("[SimpleLoopPlayer] Header declares "), std::string::npos) << err;
        // At most the file's size in frames, and every real frame kept.
        EXPECT_GE (player->getDurationSamples(), 100);
        // The bound is the whole file's size, header included. The WAV has 244 bytes, so between
        // 100 and 122 frames are accepted.
        EXPECT_LE (player->getDurationSamples(), (std::int64_t) file.getSize() / 2);
        player->play();
        const auto played = render (100, 1);
        EXPECT_EQ (played[0][50], 0.25f);
        // Otherwise the loop queued in this round would still be pending when the next format is
        // loaded into the same player.
        player->clearQueue();
    }
}

TEST_F (LoopPlayerTest, BufferOverloadAddsIntoAChannelRange)
{
    ASSERT_TRUE (player->loadFile (writeWav ("st.wav", { constant (2000, 0.25f), constant (2000, -0.5f) })));
    juce::AudioBuffer<float> buffer (3, 256);
    // Sample 5 carries a marker of 0.125, which tells the three possible outcomes apart:
    // untouched, cleared or added to.
    for (int c = 0; c < 3; ++c)
        buffer.clear (c, 0, 256), buffer.setSample (c, 5, 0.125f);

    player->processBlock (buffer, 1, 2);   // not playing: clears channels 1 and 2
    EXPECT_EQ (buffer.getSample (0, 5), 0.125f);
    EXPECT_EQ (buffer.getSample (1, 5), 0.0f);

    player->play();
    buffer.setSample (1, 5, 0.125f);
    // Four channels are requested from channel 1 on, but the buffer ends at channel 2. Channel 1
    // receives the file's left side on top of the marker, 0.125 + 0.25 = 0.375. Channel 2 was
    // cleared earlier, so it shows the right side alone.
    player->processBlock (buffer, 1, 4);   // stops at the buffer's last channel
    EXPECT_EQ (buffer.getSample (0, 5), 0.125f);
    EXPECT_EQ (buffer.getSample (1, 5), 0.375f);
    EXPECT_EQ (buffer.getSample (2, 5), -0.5f);
    // Only the playing call advanced the position; the earlier one, made while stopped, did not.
    EXPECT_EQ (player->getState()["playPositionSamples"], 256);
}

// Cross-thread cases; suites named *ThreadTest also run under ThreadSanitizer.
struct LoopPlayerThreadTest : public LoopPlayerTest
{
};

TEST_F (LoopPlayerThreadTest, AlternatingQueuesAgainstARunningAudioThread)
{
    // Two constant 0.1 s loops; a crossfade between equal values keeps the
    // value, so each block tells which file plays.
    const auto pathA = writeWav ("a.wav", { constant (4410, 0.25f) });
    const auto pathB = writeWav ("b.wav", { constant (4410, -0.25f) });
    ASSERT_TRUE (player->loadFile (pathA));
    player->setCurrentSceneId ("A");
    player->play();

    std::atomic<bool> done { false };
    std::atomic<int> mismatches { 0 }, transitions { 0 };
    std::thread audio ([&]
    {
        std::vector<float> block (512);
        float* outputs[] = { block.data() };
        while (! done.load())
        {
            player->processBlock (outputs, 1, 512);
            // Swaps happen inside processBlock on this same thread, so the scene can't change
            // between the render and this read. The block's last sample is the one compared,
            // because a swap in mid-block leaves the old file's values at the front.
            const auto scene = player->getCurrentSceneId();
            const float expected = scene == "B" ? -0.25f : 0.25f;
            if (std::abs (block[511] - expected) > 1e-6f)
                ++mismatches;
            // The path has to change together with the scene, so a state that mixes the old loop
            // with the new one counts as a mismatch.
            const auto path = player->getState()["loadedFilePath"].get<std::string>();
            if (path != (scene == "B" ? pathB : pathA))
                ++mismatches;
        }
    });

    for (int i = 0; i < 1000; ++i)
    {
        const bool b = i % 2 == 0;
        player->queueLoop (b ? pathB : pathA, b ? "B" : "A", 120, 4);
        const auto event = player->getAndClearTransitionEvent();
        if (event.occurred)
        {
            ++transitions;
            // Guards against a scene id read while the other thread is still writing it.
            if (event.newSceneId != "A" && event.newSceneId != "B")
                ++mismatches;
        }
        // Short pauses let the audio thread reach loop ends between bursts of queueing, so queued
        // loops get played as well as replaced.
        if (i % 50 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // The audio thread uses locals of this test by reference and also the player, so it must be
    // stopped and joined before either goes away.
    done.store (true);
    audio.join();

    EXPECT_EQ (mismatches.load(), 0);
    EXPECT_TRUE (player->isPlaying());
}

TEST_F (LoopPlayerThreadTest, MessageThreadWorkAgainstARunningAudioThread)
{
    const auto pathA = writeWav ("a.wav", { ramp (20000) });
    const auto pathB = writeWav ("b.wav", { ramp (9000, 0.3f), ramp (9000, -0.3f) });
    ASSERT_TRUE (player->loadFile (pathA));
    player->play();

    std::atomic<bool> done { false };
    std::atomic<int> outOfRange { 0 };
    std::thread audio ([&]
    {
        std::vector<float> l (512), r (512);
        float* outputs[] = { l.data(), r.data() };
        juce::AudioBuffer<float> buffer (2, 512);
        while (! done.load())
        {
            player->processBlock (outputs, 2, 512);
            // The buffer overload adds to what is there, so without this the samples would pile up
            // from turn to turn.
            buffer.clear();
            player->processBlock (buffer, 0, 2);
            // The interleaving differs from run to run, so no exact output can be expected. What
            // must hold at each moment is the clamp, whichever file or position the message thread
            // has just chosen.
            for (float v : l)
                if (std::abs (v) > 0.966f)
                    ++outOfRange;
        }
    });

    for (int i = 0; i < 200; ++i)
    {
        switch (i % 8)
        {
            case 0: player->loadFile (i % 16 == 0 ? pathB : pathA); break;
            case 1: player->queueLoop (pathB, "b", 120, 1); break;
            case 2: player->setBPM (i % 3 == 0 ? 240.0 : 120.0); break;
            case 3: player->clearQueue(); break;
            // The largest value here is 196 x 37 = 7252, which lies inside both files, the shorter
            // one having 9000 samples.
            case 4: player->setPlayPositionSamples (i * 37); break;
            // This case sees i % 16 as 5 or 13 in turn, so the loop is switched off and later on
            // again. While it is off, playback can run to its one-shot end, and the play() in the
            // default case restarts it.
            case 5: player->setLoopEnabled (i % 16 != 5); break;
            // Between these two calls the audio thread may run with nothing loaded.
            case 6: player->clearBuffer(); player->loadFile (pathA); break;
            default: player->play(); break;
        }
        (void) player->getState();
        (void) player->getMusicalPosition();
        (void) player->getQueuedLoopInfo();
    }
    done.store (true);
    audio.join();
    EXPECT_EQ (outOfRange.load(), 0);
}
