// The transport family, registered first. Every event is raised before the
// handler returns, so it reaches the clients ahead of the reply.

#include "methods/TransportMethods.h"

#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "rpc/Params.h"

using nlohmann::json;

namespace
{
json transportEvent (const char* property, json value)
{
    return { { "property", property }, { "value", std::move (value) } };
}
} // namespace

void registerTransportMethods (IPCServer& server, Transport& transport)
{
    server.registerMethod ("ping", [] (const json&) -> json { return "pong"; });

    server.registerMethod ("transport.play", [&server, &transport] (const json&) -> json {
        const bool ok = transport.play();
        if (ok)
        {
            auto params = transportEvent ("playing", true);
            params["position"] = transport.getPosition();
            server.broadcastEvent ("transportStateChanged", params);
        }
        return { { "success", ok } };
    });

    server.registerMethod ("transport.stop", [&server, &transport] (const json&) -> json {
        const bool ok = transport.stop();
        if (ok)
        {
            auto params = transportEvent ("playing", false);
            params["position"] = transport.getPosition();
            server.broadcastEvent ("transportStateChanged", params);
        }
        return { { "success", ok } };
    });

    server.registerMethod ("transport.getPosition", [&transport] (const json&) -> json { return transport.getPosition(); });

    server.registerMethod ("transport.setPosition", [&server, &transport] (const json& params) -> json {
        const double seconds = readParam (params, "seconds", 0.0);
        const bool ok = transport.setPosition (seconds);
        if (ok)
            server.broadcastEvent ("transportStateChanged", transportEvent ("position", seconds));
        return { { "success", ok } };
    });

    server.registerMethod ("transport.getBPM", [&transport] (const json&) -> json { return transport.getBPM(); });

    server.registerMethod ("transport.setBPM", [&server, &transport] (const json& params) -> json {
        const double bpm = readParam (params, "bpm", 120.0);
        const bool ok = transport.setBPM (bpm);
        if (ok)
            server.broadcastEvent ("transportStateChanged", transportEvent ("bpm", bpm));   // as requested, not clamped
        return { { "success", ok } };
    });

    server.registerMethod ("transport.isPlaying", [&transport] (const json&) -> json { return transport.isPlaying(); });

    server.registerMethod ("transport.getState", [&transport] (const json&) -> json { return transport.getState(); });

    server.registerMethod ("transport.setLoopRange", [&server, &transport] (const json& params) -> json {
        const double start = readParam (params, "startSeconds", 0.0);
        const double end = readParam (params, "endSeconds", 8.0);
        const bool ok = transport.setLoopRange (start, end);
        if (ok)
            server.broadcastEvent ("transportStateChanged",
                            { { "endSeconds", end }, { "property", "loopRange" }, { "startSeconds", start } });
        return { { "success", ok } };
    });

    server.registerMethod ("transport.setLooping", [&server, &transport] (const json& params) -> json {
        const bool looping = readParam (params, "looping", true);
        const bool ok = transport.setLooping (looping);
        if (ok)
            server.broadcastEvent ("transportStateChanged", transportEvent ("looping", looping));
        return { { "success", ok } };
    });

    server.registerMethod ("transport.isLooping", [&transport] (const json&) -> json { return transport.isLooping(); });

    server.registerMethod ("transport.prepare", [&server, &transport] (const json&) -> json {
        const bool ok = transport.prepare();
        if (ok)
            server.broadcastEvent ("transportStateChanged", transportEvent ("graphReady", true));
        return { { "graphReady", ok }, { "success", ok } };
    });

    server.registerMethod ("transport.isGraphReady", [&transport] (const json&) -> json {
        return { { "graphReady", transport.isGraphReady() } };
    });
}
