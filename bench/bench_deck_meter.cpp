// How long a playing deck's meter goes dark while the server renders a
// large scene in the background, through the real server (virtual device,
// private HOME, free port): deck "loop-a" plays a scene with one tone
// track; a second scene on "loop-b" holds N audio-clip tracks of WAV stems
// (16-bit stereo 44.1 kHz, 8 s, a sine of its own frequency at -30 dBFS
// each). While "render.start" renders the second scene, the deck meter of
// "loop-a" is polled about every 2 ms until "jobs.status" says the job has
// ended. A silent stretch runs from the first -100 reading to the reading
// that shows a level again. Meter reads are destructive, so even plain
// playing reads -100 between two audio blocks: the same figure taken while
// the deck plays without a render is printed first for comparison. The
// render's length is taken from its start to the first "jobs.status" that
// reports it ended. Figures
// only; the last line is "deck meter silent during render: <ms> of <ms>".
//
//   bench-deck-meter [--tracks N] [--server PATH]   (64 tracks and the built server by default)

#include "BenchController.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

using bench::Clock;
using bench::Controller;
using nlohmann::json;

namespace
{
constexpr int rate = 44100;
constexpr int stemFrames = 8 * rate;
constexpr double silentDb = -100.0;
constexpr double twoPi = 6.283185307179586;

void putLittleEndian (std::ofstream& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.put (static_cast<char> ((value >> (8 * i)) & 0xff));
}

// A 16-bit stereo PCM WAV file of a sine at -30 dBFS.
bool writeStem (const std::string& path, double hz)
{
    std::ofstream out (path, std::ios::binary);
    const std::uint32_t dataBytes = stemFrames * 2 * 2;
    out.write ("RIFF", 4);
    putLittleEndian (out, 36 + dataBytes, 4);
    out.write ("WAVEfmt ", 8);
    putLittleEndian (out, 16, 4);
    putLittleEndian (out, 1, 2);            // PCM
    putLittleEndian (out, 2, 2);            // channels
    putLittleEndian (out, rate, 4);
    putLittleEndian (out, rate * 2 * 2, 4); // bytes per second
    putLittleEndian (out, 2 * 2, 2);        // bytes per frame
    putLittleEndian (out, 16, 2);
    out.write ("data", 4);
    putLittleEndian (out, dataBytes, 4);

    const double level = std::pow (10.0, -30.0 / 20.0) * 32767.0;
    for (int i = 0; i < stemFrames; ++i)
    {
        const auto s = static_cast<std::int16_t> (std::lround (level * std::sin (twoPi * hz * i / rate)));
        putLittleEndian (out, static_cast<std::uint16_t> (s), 2);
        putLittleEndian (out, static_cast<std::uint16_t> (s), 2);
    }
    return static_cast<bool> (out);
}

// Longest run of silent meter readings, and how long the readings spanned.
class SilenceTracker
{
public:
    explicit SilenceTracker (Clock::time_point begin) : begin (begin) {}

    void reading (double peakDb)
    {
        const auto at = Clock::now();
        if (peakDb <= silentDb)
        {
            if (! silent)
                silentSince = at;
            silent = true;
            return;
        }
        closeStretch (at);
    }

    // Counts a stretch still open as ending now.
    void closeStretch (Clock::time_point at = Clock::now())
    {
        if (silent)
            longest = std::max (longest, std::chrono::duration<double, std::milli> (at - silentSince).count());
        silent = false;
    }

    bool isSilent() const { return silent; }
    double longestMs() const { return longest; }
    double spanMs() const { return bench::millisSince (begin); }

private:
    Clock::time_point begin;
    bool silent = false;
    Clock::time_point silentSince;
    double longest = 0;
};

double deckPeak (Controller& controller)
{
    return controller.call ("deck.getMeterLevel", { { "deckId", "loop-a" } })["peak"].get<double>();
}

void pollGap()
{
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
}

int fail (const std::string& what)
{
    std::printf ("bench-deck-meter: %s\n", what.c_str());
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    int numTracks = 64;
    std::string binary = NUV_SERVER_BINARY;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string (argv[i]) == "--tracks")
            numTracks = std::max (1, std::atoi (argv[i + 1]));
        else if (std::string (argv[i]) == "--server")
            binary = argv[i + 1];

    char pattern[] = "/tmp/bench-deck-meter-XXXXXX";
    if (mkdtemp (pattern) == nullptr)
        return fail ("could not make a folder for the stems");
    const std::string stems = pattern;
    struct RemoveStems
    {
        std::string folder;
        ~RemoveStems()
        {
            std::error_code ignored;
            std::filesystem::remove_all (folder, ignored);
        }
    } removeStems { stems };

    try
    {
        bench::ServerChild server (binary);
        Controller controller (server.port);

        const auto toneScene = controller.call ("scene.create", { { "name", "Tone" }, { "deckId", "loop-a" } });
        const auto toneTrack = controller.call ("track.create", { { "name", "Tone" }, { "sceneId", toneScene } });
        controller.call ("plugin.loadToneGenerator", { { "trackId", toneTrack } });

        const auto stemScene = controller.call ("scene.create", { { "name", "Stems" }, { "deckId", "loop-b" } });
        for (int i = 0; i < numTracks; ++i)
        {
            const auto path = stems + "/stem" + std::to_string (i) + ".wav";
            if (! writeStem (path, 110.0 + 55.0 * i))
                return fail ("could not write " + path);
            const auto track = controller.call ("track.create", { { "name", "Stem " + std::to_string (i + 1) },
                                                                  { "sceneId", stemScene } });
            controller.call ("audio.addClip", { { "trackId", track }, { "filePath", path } });
        }

        controller.call ("deck.play", { { "deckId", "loop-a" } });
        controller.call ("transport.play", json::object());
        const auto waitStart = Clock::now();
        while (deckPeak (controller) <= silentDb)
        {
            if (bench::millisSince (waitStart) > 10000)
                return fail ("the tone deck's meter never showed a level");
            pollGap();
        }

        SilenceTracker playing (Clock::now());
        while (playing.spanMs() < 2000)
        {
            playing.reading (deckPeak (controller));
            pollGap();
        }

        const std::string jobId = controller.call ("render.start", { { "sceneId", stemScene } })["jobId"];
        SilenceTracker rendering (Clock::now());
        std::string status = "queued";
        json job;
        double renderMs = 0;
        for (;;)
        {
            rendering.reading (deckPeak (controller));
            if (renderMs == 0)
            {
                job = controller.call ("jobs.status", { { "jobId", jobId } });
                status = job["status"];
                if (status != "queued" && status != "running")
                    renderMs = rendering.spanMs();
            }
            // A stretch still open when the job ends closes at the next level.
            if (renderMs > 0 && (! rendering.isSilent() || rendering.spanMs() > renderMs + 5000))
                break;
            pollGap();
        }
        rendering.closeStretch();
        if (status != "done")
            return fail ("the render ended " + status + ": " + job.dump());
        if (! job["result"].value ("success", false))
            return fail ("the render failed: " + job.dump());

        std::printf ("tracks rendered: %d (%.0f bytes written)\n", numTracks,
                     job["result"].value ("fileSizeBytes", 0.0));
        std::printf ("deck meter silent while playing: %.1f ms of %.1f ms\n", playing.longestMs(), playing.spanMs());
        std::printf ("deck meter silent during render: %.1f ms of %.1f ms\n", rendering.longestMs(), renderMs);
    }
    catch (const std::exception& e)
    {
        return fail (e.what());
    }
    return 0;
}
