/*
 * Checks that audio files are read to their real length and that only regular files are opened.
 * Each test gets its own engine and temporary folder. The first test writes one second of sine per
 * format, patches some headers to claim far more, then compares the length AudioFile reports and
 * the frames the clip cache decodes with what was written. The second offers a pipe, a directory
 * and a missing path, and expects each to be refused.
 */
#include "engine/AudioFile.h"
#include "engine/AudioFileReader.h"
#include "engine/ClipAudioCache.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

using namespace engine;

namespace
{
constexpr double rate = 44100.0;
constexpr int oneSecond = 44100;

struct AudioFileReaderTest : public ::testing::Test
{
    // Members are built in order of declaration and destroyed in reverse, so JUCE is up before the
    // engine and outlasts it.
    juce::ScopedJuceInitialiser_GUI juceInit;
    Engine engine { "AudioFileReaderTests" };
    // Named by process: test processes run side by side, and one's clean-up
    // must not delete another's files.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("audio-file-reader-" + juce::String (::getpid()) + "-"
                                           + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));

    AudioFileReaderTest() { folder.createDirectory(); }
    ~AudioFileReaderTest() override { folder.deleteRecursively(); }

    // One second of a 0.5 sine in stereo, written by the format's own writer.
    juce::File writeSecond (juce::AudioFormat& format, const juce::String& name, int bits)
    {
        const auto file = folder.getChildFile (name);
        // An existing file would be appended to, so names must differ within a test.
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, 2, bits, {}, 0));
        EXPECT_NE (writer, nullptr) << name;
        if (writer == nullptr)
            return file;
        // The writer owns the stream only once it was created. Releasing earlier would leak the
        // stream on failure; not releasing would delete it twice.
        stream.release();
        juce::AudioBuffer<float> audio (2, oneSecond);
        // At 441 Hz a cycle takes 100 frames, so frame 25 lands exactly on the 0.5 peak that the
        // tests look for.
        for (int i = 0; i < oneSecond; ++i)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample (ch, i, 0.5f * float (std::sin (juce::MathConstants<double>::twoPi * 441.0 * i / rate)));
        writer->writeFromAudioSampleBuffer (audio, 0, oneSecond);
        // Destroying the writer on return completes the header and flushes the file, so callers
        // can read or patch it at once.
        return file;
    }

    // Overwrites bytes of the file in place.
    static void patch (const juce::File& file, juce::int64 offset, const std::function<void (juce::MemoryBlock&)>& edit)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));
        // The offset does not place the edit, it only demands a file longer than that. A failed
        // assertion here leaves patch, not the calling test.
        ASSERT_LT (offset, juce::int64 (bytes.getSize()));
        edit (bytes);
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
    }

    // What a clip of the file would play: its decoded frames and their peak.
    std::pair<int, float> decoded (const juce::File& file)
    {
        const auto buffer = engine.getClipAudioCache().getAudio (file, rate);
        // No buffer becomes zero frames and zero peak, so a failed read shows up as a mismatch in
        // the caller's checks.
        if (buffer == nullptr)
            return { 0, 0.0f };
        return { buffer->getNumSamples(), buffer->getMagnitude (0, 0, buffer->getNumSamples()) };
    }
};

TEST_F (AudioFileReaderTest, EveryFormatReadsWholeAndAClaimPastTheDataIsCutToIt)
{
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    struct Case
    {
        // A reference, so the formats must outlive the cases.
        juce::AudioFormat& format;
        juce::String name;
        int bits;
        // Makes the header claim far more frames than follow it; null: left honest.
        std::function<void (juce::MemoryBlock&)> lie;
    };
    const auto wavDataSize = [] (juce::MemoryBlock& b) {
        // The data chunk's size, behind whatever chunks the writer put first.
        for (size_t i = 12; i + 8 <= b.getSize(); ++i)
            if (std::memcmp (static_cast<const char*> (b.getData()) + i, "data", 4) == 0)
            {
                // At 4 bytes per 16-bit stereo frame this claims about 1.07 billion frames, where
                // 44100 follow.
                const juce::uint32 huge = 0xFFFFFFF0;
                b.copyFrom (&huge, int (i + 4), 4);
                return;
            }
    };
    const auto flacTotalSamples = [] (juce::MemoryBlock& b) {
        // STREAMINFO's last 36 bits before its MD5: the total sample count,
        // set to 2^31 (a reader keeps 32 bits of it and rescans a 0).
        auto* p = static_cast<juce::uint8*> (b.getData()) + 18;
        // The 18 bytes skipped are the 4-byte marker, the 4-byte block header and 10 bytes of
        // block and frame sizes. The next 8 are read as one big-endian number, with the sample
        // count in its low 36 bits.
        juce::uint64 packed = 0;
        for (int i = 0; i < 8; ++i)
            packed = (packed << 8) | p[i];
        // The mask clears those 36 bits and keeps the upper 28, which hold sample rate, channels
        // and bit depth; damaging them would make the file unreadable for another reason.
        packed = (packed & ~juce::uint64 (0xFFFFFFFFF)) | (juce::uint64 (1) << 31);
        // Goes from the last byte to the first, since the lowest 8 bits belong at the end.
        for (int i = 8; --i >= 0; packed >>= 8)
            p[i] = juce::uint8 (packed & 0xff);
    };
    const std::vector<Case> cases = {
        { wav, "honest.wav", 16, nullptr },
        { aiff, "honest.aiff", 24, nullptr },
        { flac, "honest.flac", 16, nullptr },
        { ogg, "honest.ogg", 16, nullptr },
        { wav, "lying.wav", 16, wavDataSize },
        { flac, "lying.flac", 16, flacTotalSamples },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = writeSecond (c.format, c.name, c.bits);
        if (c.lie)
        {
            patch (file, 48, c.lie);
            std::unique_ptr<juce::AudioFormatReader> plain (
                engine.getAudioFileFormatManager().createReaderFor (file));
            ASSERT_NE (plain, nullptr);
            // Proves that the patch took effect. Had it missed its field, the plain reader would
            // report 44100 frames and the checks below would pass without testing anything.
            ASSERT_GT (plain->lengthInSamples, juce::int64 (1000) * oneSecond) << "the fixture claims more";
        }

        const AudioFile info (engine, file);
        EXPECT_NEAR (info.getLength(), 1.0, 1.0 / rate);
        const auto [frames, peak] = decoded (file);
        EXPECT_NEAR (frames, oneSecond, 1);
        // A buffer of the right length but filled with silence would pass the frame check; the
        // peak rules that out.
        EXPECT_NEAR (peak, 0.5f, 0.05f);   // the lossy format overshoots a little
    }
}

TEST_F (AudioFileReaderTest, OnlyRegularFilesAreOpened)
{
    const auto fifo = folder.getChildFile ("pipe.wav");
    // Nothing ever writes to this pipe, so a reader that simply opened it would block and hang the
    // test instead of failing it.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    // The .wav ending keeps the extension from being the reason for the refusal.
    const auto directory = folder.getChildFile ("folder.wav");
    ASSERT_TRUE (directory.createDirectory());

    for (const auto& file : { fifo, directory, folder.getChildFile ("missing.wav") })
    {
        SCOPED_TRACE (file.getFileName());
        EXPECT_FALSE (isRegularFile (file));
        EXPECT_FALSE (AudioFile (engine, file).isValid());
        EXPECT_EQ (engine.getClipAudioCache().getAudio (file, rate), nullptr);
    }
}
} // namespace
