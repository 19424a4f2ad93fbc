// What building an Edit costs a controller, call by call, through the real
// server (virtual device, private HOME, free port): the round trip of
// "track.create", "track.move" and "track.delete" while the Edit holds
// about 10 tracks and again at about 1000, each median of the calls made at
// that size. The server rebuilds its playback graph between calls as it
// does for any controller. Prints figures only; the last line is
// "create at 1000 / at 10: <ratio>".
//
//   bench-edit [--tracks N] [--server PATH]   (1000 tracks and the built server by default)

#include "BenchController.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

using bench::Clock;
using bench::Controller;
using nlohmann::json;

namespace
{
double median (std::vector<double> samples)
{
    std::sort (samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct Costs
{
    double create = 0, move = 0, remove = 0;
};

// Cycles that keep the Edit at its size: create a track, move it behind the
// scene's first track, delete it.
Costs measureAtSize (Controller& controller, const std::string& firstTrack, int cycles)
{
    std::vector<double> creates, moves, deletes;
    for (int i = 0; i < cycles; ++i)
    {
        json id;
        creates.push_back (controller.timed ("track.create", { { "name", "Probe" }, { "sceneId", "Bench" } }, &id));
        json moved;
        moves.push_back (controller.timed ("track.move", { { "trackId", id }, { "afterTrackId", firstTrack } }, &moved));
        if (! moved.value ("success", false))
        {
            std::printf ("bench-edit: track.move answered %s\n", moved.dump().c_str());
            std::exit (1);
        }
        deletes.push_back (controller.timed ("track.delete", { { "trackId", id } }));
    }
    return { median (creates), median (moves), median (deletes) };
}

void grow (Controller& controller, std::vector<std::string>& tracks, int size)
{
    while (static_cast<int> (tracks.size()) < size)
        tracks.push_back (controller
                              .call ("track.create",
                                     { { "name", "Track " + std::to_string (tracks.size() + 1) }, { "sceneId", "Bench" } })
                              .get<std::string>());
}

void print (const char* label, int size, const Costs& c)
{
    std::printf ("%s (%d tracks): create %.3f ms, move %.3f ms, delete %.3f ms\n", label, size, c.create, c.move,
                 c.remove);
}
} // namespace

int main (int argc, char** argv)
{
    int large = 1000;
    std::string binary = NUV_SERVER_BINARY;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string (argv[i]) == "--tracks")
            large = std::max (20, std::atoi (argv[i + 1]));
        else if (std::string (argv[i]) == "--server")
            binary = argv[i + 1];

    constexpr int small = 10;
    constexpr int cycles = 60;

    bench::ServerChild server (binary);
    Controller controller (server.port);
    controller.call ("scene.create", { { "name", "Bench" } });

    std::vector<std::string> tracks;
    grow (controller, tracks, small);
    const auto atSmall = measureAtSize (controller, tracks.front(), cycles);

    const auto growStart = Clock::now();
    grow (controller, tracks, large);
    std::printf ("grew from %d to %d tracks in %.0f ms\n", small, large, bench::millisSince (growStart));
    const auto atLarge = measureAtSize (controller, tracks.front(), cycles);

    print ("at 10", small, atSmall);
    print ("at large", large, atLarge);
    std::printf ("move at %d / at 10: %.2f\n", large, atLarge.move / atSmall.move);
    std::printf ("delete at %d / at 10: %.2f\n", large, atLarge.remove / atSmall.remove);
    std::printf ("create at %d / at 10: %.2f\n", large, atLarge.create / atSmall.create);
    return 0;
}
