#include "engine/AudioFileReader.h"

#include <FLAC/stream_decoder.h>
#include <vorbis/vorbisfile.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace engine
{

namespace
{
// Where the sample data starts: the "data" chunk of a RIFF file, or the
// "SSND" chunk (after its offset and block size fields) of an AIFF file.
// The chunks before it are walked by their sizes; -1 when none is found.
juce::int64 sampleDataStart (const juce::File& file, bool aiff)
{
    juce::FileInputStream in (file);
    if (! in.openedOk() || ! in.setPosition (12))
        return -1;

    const char* const dataChunk = aiff ? "SSND" : "data";
    for (;;)
    {
        char id[4];
        if (in.read (id, 4) != 4)
            return -1;
        const auto size = juce::int64 (juce::uint32 (aiff ? in.readIntBigEndian() : in.readInt()));
        // A data chunk may end the file: its samples start at the end, and
        // the file holds none.
        if (std::memcmp (id, dataChunk, 4) == 0)
        {
            if (! aiff)
                return in.getPosition();
            const auto offset = juce::int64 (juce::uint32 (in.readIntBigEndian()));
            return in.getPosition() + 4 + offset;
        }
        if (in.isExhausted())
            return -1;
        if (! in.setPosition (in.getPosition() + size + (size & 1)))
            return -1;
    }
}

juce::int64 framesTheSizeCanHold (const juce::AudioFormatReader& reader, const juce::File& file, bool aiff)
{
    const auto bitsPerFrame = juce::int64 (reader.numChannels) * juce::int64 (reader.bitsPerSample);
    // Where the walk finds no data chunk the whole size is the bound.
    const auto start = std::max<juce::int64> (0, sampleDataStart (file, aiff));
    if (bitsPerFrame <= 0)
        return 0;
    return std::max<juce::int64> (0, file.getSize() - start) * 8 / bitsPerFrame;
}

FLAC__StreamDecoderWriteStatus countFlacFrames (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const[], void* counted)
{
    *static_cast<juce::int64*> (counted) += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void ignoreFlacError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

juce::int64 decodedFlacFrames (const juce::File& file)
{
    auto* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr)
        return 0;

    juce::int64 counted = 0;
    if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), countFlacFrames, nullptr,
                                        ignoreFlacError, &counted)
        == FLAC__STREAM_DECODER_INIT_STATUS_OK)
        FLAC__stream_decoder_process_until_end_of_stream (decoder);

    FLAC__stream_decoder_delete (decoder);
    return counted;
}

juce::int64 decodedVorbisFrames (const juce::File& file)
{
    OggVorbis_File vorbis;
    if (ov_fopen (file.getFullPathName().toRawUTF8(), &vorbis) != 0)
        return 0;

    juce::int64 counted = 0;
    for (;;)
    {
        float** pcm = nullptr;
        int stream = 0;
        const auto n = ov_read_float (&vorbis, &pcm, 4096, &stream);
        if (n == OV_HOLE)
            continue;   // a gap in the stream, decoding goes on after it
        if (n <= 0)
            break;
        counted += n;
    }
    ov_clear (&vorbis);
    return counted;
}

} // namespace

bool isRegularFile (const juce::File& file)
{
    struct stat info {};
    return file != juce::File() && ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
}

std::unique_ptr<juce::AudioFormatReader> createReaderForRegularFile (juce::AudioFormatManager& formats,
                                                                     const juce::File& file)
{
    if (! isRegularFile (file))
        return nullptr;

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr || reader->numChannels == 0 || reader->numChannels > maxAudioFileChannels)
        return nullptr;
    return reader;
}

juce::int64 framesHeldBy (const juce::AudioFormatReader& reader, const juce::File& file)
{
    const auto claimed = reader.lengthInSamples;
    if (claimed <= 0)
        return 0;

    // A format this does not know keeps its claim.
    const auto format = reader.getFormatName();
    auto held = claimed;
    if (format == "WAV file")
        held = framesTheSizeCanHold (reader, file, false);
    else if (format == "AIFF file")
        held = framesTheSizeCanHold (reader, file, true);
    else if (format == "FLAC file")
        held = decodedFlacFrames (file);
    else if (format == "Ogg-Vorbis file")
        held = decodedVorbisFrames (file);
    return std::min (claimed, held);
}

std::unique_ptr<juce::AudioFormatReader> createReaderSizedByContent (juce::AudioFormatManager& formats,
                                                                     const juce::File& file)
{
    auto reader = createReaderForRegularFile (formats, file);
    if (reader == nullptr)
        return nullptr;

    reader->lengthInSamples = framesHeldBy (*reader, file);
    if (reader->lengthInSamples <= 0)
        return nullptr;
    return reader;
}

} // namespace engine
