// The transport family, registered first. Every event is raised before the
// handler returns, so it reaches the clients ahead of the reply.

#include "methods/TransportMethods.h"

#include "plugins/PluginManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "rpc/Announce.h"
#include "rpc/EventNames.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/Params.h"

#include <stdexcept>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger serverLogger ("IPCServer");
constexpr const char* stateChanged = events::transportStateChanged;

// Common shape of the single-value events: a tempo of 90 goes out as property "bpm" with value 90.
// The value is a json taken by copy and moved in, so callers can pass a bool or a double as it is.
json transportEvent (const char* property, json value)
{
    return { { "property", property }, { "value", std::move (value) } };
}

// Play and stop report where the transport stands once it has moved.
json playingEvent (bool playing, double position)
{
    // Built on the common shape, with the position as a third key beside property and value.
    auto params = transportEvent ("playing", playing);
    params["position"] = position;
    return params;
}
} // namespace

// The handlers capture the server and the managers by reference, so these objects must live as
// long as the registered methods can be called.
void registerTransportMethods (IPCServer& server, Transport& transport, TrackManager& tracks, PluginManager& plugins)
{
    server.registerMethod ("ping", [] (const json&) -> json { return "pong"; });

    server.registerMethod ("transport.play", [&server, &transport] (const json&) -> json {
        const bool ok = transport.play();
        // The payload is passed as a callable, so the position is read inside announceIfDone,
        // after play() has returned, and not while the arguments are being put together.
        return announceIfDone (server, ok, stateChanged, [&] { return playingEvent (true, transport.getPosition()); });
    });

    server.registerMethod ("transport.stop", [&server, &transport] (const json&) -> json {
        const bool ok = transport.stop();
        return announceIfDone (server, ok, stateChanged, [&] { return playingEvent (false, transport.getPosition()); });
    });

    server.registerMethod ("transport.getPosition", [&transport] (const json&) -> json {
        return transport.getPosition();
    });

    server.registerMethod ("transport.setPosition", [&server, &transport] (const json& params) -> json {
        // A request without "seconds" goes to 0.0. The event repeats the number that was asked for
        // and does not read the position back from the transport.
        const double seconds = readParam (params, "seconds", 0.0);
        const bool ok = transport.setPosition (seconds);
        return announceIfDone (server, ok, stateChanged, transportEvent ("position", seconds));
    });

    server.registerMethod ("transport.getBPM", [&transport] (const json&) -> json { return transport.getBPM(); });

    server.registerMethod ("transport.setBPM", [&server, &transport] (const json& params) -> json {
        const double bpm = readParam (params, "bpm", 120.0);
        // The event carries the tempo as requested, not as clamped.
        const bool ok = transport.setBPM (bpm);
        return announceIfDone (server, ok, stateChanged, transportEvent ("bpm", bpm));
    });

    server.registerMethod ("transport.isPlaying", [&transport] (const json&) -> json { return transport.isPlaying(); });

    server.registerMethod ("transport.getState", [&transport] (const json&) -> json { return transport.getState(); });

    server.registerMethod ("transport.setLoopRange", [&server, &transport] (const json& params) -> json {
        // Both ends have defaults, so an empty request sets a loop from 0 to 8 seconds, and one
        // with just startSeconds 2 sets 2 to 8.
        const double start = readParam (params, "startSeconds", 0.0);
        const double end = readParam (params, "endSeconds", 8.0);
        const bool ok = transport.setLoopRange (start, end);
        // A range needs two numbers, so this event has startSeconds and endSeconds in place of the
        // single value that transportEvent would write.
        return announceIfDone (server, ok, stateChanged,
                               { { "endSeconds", end }, { "property", "loopRange" }, { "startSeconds", start } });
    });

    server.registerMethod ("transport.setLooping", [&server, &transport] (const json& params) -> json {
        // The default is true: a request without "looping" switches looping on.
        const bool looping = readParam (params, "looping", true);
        const bool ok = transport.setLooping (looping);
        return announceIfDone (server, ok, stateChanged, transportEvent ("looping", looping));
    });

    server.registerMethod ("transport.isLooping", [&transport] (const json&) -> json { return transport.isLooping(); });

    server.registerMethod ("transport.prepare", [&server, &transport] (const json&) -> json {
        const bool ok = transport.prepare();
        auto reply = announceIfDone (server, ok, stateChanged, transportEvent ("graphReady", true));
        // The reply tells the outcome under this key as well, the same key that
        // "transport.isGraphReady" answers with, so a client can read either reply alike.
        reply["graphReady"] = ok;
        return reply;
    });

    server.registerMethod ("transport.isGraphReady", [&transport] (const json&) -> json {
        return { { "graphReady", transport.isGraphReady() } };
    });

    // Calls the transport itself, not "transport.play": no event goes out.
    server.registerMethod ("audio.testTone", [&transport, &tracks, &plugins] (const json& params) -> json {
        // Both numbers are read before anything is made, so a parameter of the wrong type cannot
        // leave a new track behind.
        const double frequency = readParam (params, "frequency", 440.0);
        const double level = readParam (params, "level", 0.5);
        serverLogger.info ("audio.testTone: freq=", frequency, "Hz, level=", level);

        std::string trackId;
        const auto list = tracks.getTrackList();
        // The first track of the list is used if there is one, and a track is created just for an
        // empty Edit. The reply names the track that was taken.
        if (list.empty())
        {
            trackId = tracks.createTrack ("Test Tone Track", -1);
            if (trackId.empty())
                throw std::runtime_error ("Failed to create test track");
            serverLogger.info ("Created test track: ", trackId);
        }
        else
        {
            trackId = list.front().id;
            serverLogger.info ("Using existing track: ", trackId);
        }

        // The generator is loaded before play is called, because loading it changes the track and
        // restarts playback to rebuild the graph. A failure here or in play() leaves a newly
        // created track in the Edit.
        if (! plugins.loadToneGenerator (trackId, frequency, level))
            throw std::runtime_error ("Failed to load ToneGenerator plugin");
        if (! transport.play())
            throw std::runtime_error ("Failed to start playback");

        return { { "frequency", frequency }, { "level", level }, { "message", "ToneGenerator loaded and playing" },
                 { "success", true }, { "trackId", trackId } };
    });
}
