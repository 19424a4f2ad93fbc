// Offline scene render against plain mixes: N stems (24-bit stereo 44.1 kHz,
// 8 s, a sine of its own frequency at -30 dBFS each) rendered as one scene
// through SceneRenderer as the server renders it (a live playback context
// present, freed for the render and allocated again after it), without
// normalising or limiting; against a plain program's mix (read every stem,
// sum, write a 24-bit file) and against `sox -m`. Each time is the median of
// three runs. The last lines are "render:", "mix:" and "render/mix:".
//
//   bench-render [--tracks N]

#include "project/TrackManager.h"
#include "renders/SceneRenderer.h"
#include "support/Log.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/TransportControl.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// 352800 frames at 44100 Hz are exactly 8 s. The stems, the plain mix and the final length check
// all use these two constants, so they must change together.
constexpr double rate = 44100.0;
constexpr int frames = 352800;   // 4 bars at 120 BPM

// Takes its argument by value because sorting reorders it. With three runs the index is 3 / 2 = 1,
// the middle time. The vector must not be empty.
double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

// The steady clock never jumps with the wall clock, so a time adjustment during a run cannot
// distort a figure.
double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, int bits)
{
    juce::WavAudioFormat wav;
    // JUCE opens an existing file for output at its end, so without the delete a second run would
    // append to the first one's WAV.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, static_cast<unsigned int> (audio.getNumChannels()), bits, {}, 0));
    if (writer == nullptr)
        return false;
    // The writer has owned the stream since it was created, so the unique_ptr has to let go here
    // or both would delete it. If no writer came back, the early return above leaves the stream
    // with the unique_ptr, which frees it.
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

// The reference: what any program that mixes files does, and no more.
bool plainMix (const std::vector<std::string>& stems, const juce::File& out)
{
    juce::WavAudioFormat wav;
    juce::AudioBuffer<float> sum (2, frames), stem (2, frames);
    // AudioBuffer does not zero its memory, and every stem is added on top of what is there. The
    // stem buffer needs no clearing, since each read fills all its frames.
    sum.clear();
    for (const auto& path : stems)
    {
        std::unique_ptr<juce::AudioFormatReader> reader (
            wav.createReaderFor (juce::File (path).createInputStream().release(), true));
        if (reader == nullptr || ! reader->read (&stem, 0, frames, 0, true, true))
            return false;
        for (int ch = 0; ch < 2; ++ch)
            sum.addFrom (ch, 0, stem, ch, 0, frames);
    }
    return writeWav (out, sum, 24);
}

bool writeStem (const juce::File& file, double hz)
{
    // -30 dB is a gain of about 0.0316. Even if all 16 default stems peaked at the same sample,
    // the sum would reach only 16 x 0.0316 = 0.51, below full scale.
    const float level = juce::Decibels::decibelsToGain (-30.0f);
    juce::AudioBuffer<float> b (2, frames);
    for (int i = 0; i < frames; ++i)
    {
        // The phase is computed from the frame index in double rather than accumulated, so
        // rounding errors do not build up over the file.
        const float s = level * static_cast<float> (std::sin (juce::MathConstants<double>::twoPi * hz * i / rate));
        b.setSample (0, i, s);
        b.setSample (1, i, s);
    }
    return writeWav (file, b, 24);
}

// Returns the exit code, so main can report and leave in one statement.
int fail (const std::string& what)
{
    std::cout << "bench-render: " << what << std::endl;
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    int numTracks = 16;
    // The value after --tracks is consumed by the ++i. A text that is no number gives 0 from atoi
    // and is raised to 1, and a trailing --tracks without a value is ignored.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--tracks") == 0 && i + 1 < argc)
            numTracks = std::max (1, std::atoi (argv[++i]));

    {
        // Probed first, so a machine without sox stops before any stem is written or the engine
        // starts. The output is drained before the exit code is asked for.
        juce::ChildProcess probe;
        if (! probe.start (juce::StringArray { "sox", "--version" }))
            return fail ("sox is not installed");
        probe.readAllProcessOutput();
        if (probe.getExitCode() != 0)
            return fail ("sox is not installed");
    }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    // createTempFile only picks an unused name; the directory exists after the next line.
    const auto work = juce::File::createTempFile ("bench-render");
    work.createDirectory();
    // The render cache follows HOME: keep it away from the user's.
    setenv ("HOME", work.getFullPathName().toRawUTF8(), 1);

    std::vector<std::string> stems;
    for (int i = 0; i < numTracks; ++i)
    {
        const auto file = work.getChildFile ("stem" + juce::String (i) + ".wav");
        // Stem 0 is at 110 Hz and stem 15 at 110 + 55 x 15 = 935 Hz. No two stems share a
        // frequency, so none can cancel another in the sum.
        if (! writeStem (file, 110.0 + 55.0 * i))
            return fail ("could not write " + file.getFullPathName().toStdString());
        stems.push_back (file.getFullPathName().toStdString());
    }

    // setSink hands back the sink that was in place. Despite its name, the variable holds that
    // earlier sink, and passing it in again restores the log.
    auto quiet = serverlog::setSink ([] (serverlog::Stream, const std::string&) {});

    // Engine, edit and track manager are held by pointers so that they can be destroyed by hand
    // further down, in reverse order and while the log is still silenced.
    auto enginePtr = std::make_unique<engine::Engine> ("bench-render");
    auto& engine = *enginePtr;
    auto editPtr = std::make_unique<engine::Edit> (engine, juce::ValueTree());
    auto& edit = *editPtr;
    auto tracksPtr = std::make_unique<TrackManager> (&edit);
    auto& tracks = *tracksPtr;
    auto scene = edit.insertNewFolderTrack ({ nullptr, nullptr }, nullptr, false);
    scene->setName ("Scene");
    engine::Track* preceding = nullptr;
    for (const auto& stem : stems)
    {
        // Naming the previous track as the one to follow keeps the tracks in stem order inside the
        // scene folder.
        auto t = edit.insertNewAudioTrack ({ scene.get(), preceding }, nullptr, true);
        preceding = t.get();
        if (! tracks.addAudioClip (t->itemID.toString().toStdString(), stem, 0.0).success)
        {
            serverlog::setSink (quiet);
            return fail ("could not add " + stem);
        }
    }

    // As in the server: the live context holds the stems decoded.
    edit.getTransport().ensureContextAllocated (false);

    auto rendererPtr = std::make_unique<SceneRenderer> (engine);
    auto& renderer = *rendererPtr;
    const auto rendered = work.getChildFile ("render.wav").getFullPathName().toStdString();
    // Either step would be work that the two mixes do not do, and the times would no longer
    // compare.
    auto options = RenderOptions::fromJson ({ { "normaliseByRMS", false }, { "peakLimitEnabled", false } });
    std::vector<double> renderTimes;
    RenderResult result;
    for (int run = 0; run < 3; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        // Each run writes to the same path, so the file checked at the end and the levels printed
        // come from the last run.
        result = renderer.renderSceneToFile (edit, "Scene", rendered, options);
        renderTimes.push_back (secondsSince (start));
        if (! result.success)
            break;
    }
    // Gone before the log goes back to the console, so their lines stay quiet.
    edit.getTransport().freePlaybackContext();
    // Users go before what they use: the track manager holds a pointer to the edit, and the edit
    // was built on the engine.
    rendererPtr.reset();
    tracksPtr.reset();
    editPtr.reset();
    enginePtr.reset();
    serverlog::setSink (quiet);
    // Checked only after the teardown, so a failed render also shuts down in order. It also
    // guarantees three times for the median, since the loop stops early only on failure.
    if (! result.success)
        return fail ("render failed: " + result.errorMessage);

    std::vector<double> mixTimes;
    for (int run = 0; run < 3; ++run)
    {
        const auto start = std::chrono::steady_clock::now();
        if (! plainMix (stems, work.getChildFile ("mix.wav")))
            return fail ("the plain mix failed");
        mixTimes.push_back (secondsSince (start));
    }

    const auto mixed = work.getChildFile ("sox.wav").getFullPathName();
    std::vector<double> soxTimes;
    for (int run = 0; run < 3; ++run)
    {
        juce::StringArray command { "sox", "-m" };
        for (const auto& stem : stems)
            command.add (stem);
        command.add (mixed);
        // The clock starts before the process does, so sox's figure includes its launch as well as
        // the mixing.
        const auto start = std::chrono::steady_clock::now();
        juce::ChildProcess sox;
        if (! sox.start (command))
            return fail ("sox -m could not start");
        sox.waitForProcessToFinish (600000);
        soxTimes.push_back (secondsSince (start));
        if (sox.getExitCode() != 0)
            return fail ("sox -m failed");
    }

    // The rendered file, read back.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (juce::File (rendered).createInputStream().release(), true));
    if (reader == nullptr)
        return fail ("check failed: the rendered file does not read as WAV");
    if (reader->sampleRate != rate)
        return fail ("check failed: sample rate " + std::to_string (reader->sampleRate));
    if (reader->numChannels != 2)
        return fail ("check failed: channels " + std::to_string (reader->numChannels));
    // The length must match to the frame: a render with an added tail or a trimmed end fails here.
    // It also ensures that the buffer below holds the whole file.
    if (reader->lengthInSamples != frames)
        return fail ("check failed: frames " + std::to_string (reader->lengthInSamples));
    juce::AudioBuffer<float> audio (2, frames);
    reader->read (&audio, 0, frames, 0, true, true);
    double sum = 0;
    float peak = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
        {
            const float s = audio.getSample (ch, i);
            // Summed in double because 705600 small squares in a float would lose precision as the
            // total grows.
            sum += static_cast<double> (s) * s;
            peak = std::max (peak, std::abs (s));
        }
    // One sine at -30 dB peak has an RMS of about -33 dB, so even a single stem at unity gain
    // clears the -40 limit; 16 stems come to about -21 dB. Silence gives -200 instead of minus
    // infinity.
    const double rmsDb = juce::Decibels::gainToDecibels (std::sqrt (sum / (2.0 * frames)), -200.0);
    // Written as negated comparisons so that a NaN, for which every comparison is false, fails the
    // check too.
    if (! (rmsDb > -40.0) || ! (peak > 0.0f))
        return fail ("check failed: rms " + std::to_string (rmsDb) + " dBFS");

    // Reached only when every check has passed; a failed run leaves its files in the directory.
    work.deleteRecursively();

    const double renderSeconds = median (renderTimes), soxSeconds = median (soxTimes), mixSeconds = median (mixTimes);
    std::printf ("tracks: %d\n", numTracks);
    // These two levels are the renderer's own report, not the values measured from the file above.
    std::printf ("render peak dB: %.2f\n", result.peakDb);
    std::printf ("render rms dB: %.2f\n", result.rmsDb);
    std::printf ("sox -m: %.4f s\n", soxSeconds);
    std::printf ("render/sox: %.3f\n", renderSeconds / soxSeconds);
    std::printf ("render: %.4f s\n", renderSeconds);
    std::printf ("mix: %.4f s\n", mixSeconds);
    std::printf ("render/mix: %.3f\n", renderSeconds / mixSeconds);
    return 0;
}
