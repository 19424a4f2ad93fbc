// The transport family: the first methods of the table. Every event is
// raised before the handler returns, so it reaches the clients ahead of the
// reply.

#include "rpc/IPCServer.h"
#include "project/Transport.h"

using nlohmann::json;

namespace
{
json transportEvent (const char* property, json value)
{
    return { { "property", property }, { "value", std::move (value) } };
}
} // namespace

void IPCServer::registerTransportMethods()
{
    registerMethod ("ping", [] (const json&) -> json { return "pong"; });

    registerMethod ("transport.play", [this] (const json&) -> json {
        const bool ok = transport.play();
        if (ok)
        {
            auto params = transportEvent ("playing", true);
            params["position"] = transport.getPosition();
            broadcastEvent ("transportStateChanged", params);
        }
        return { { "success", ok } };
    });

    registerMethod ("transport.stop", [this] (const json&) -> json {
        const bool ok = transport.stop();
        if (ok)
        {
            auto params = transportEvent ("playing", false);
            params["position"] = transport.getPosition();
            broadcastEvent ("transportStateChanged", params);
        }
        return { { "success", ok } };
    });

    registerMethod ("transport.getPosition", [this] (const json&) -> json { return transport.getPosition(); });

    registerMethod ("transport.setPosition", [this] (const json& params) -> json {
        const double seconds = params.value ("seconds", 0.0);
        const bool ok = transport.setPosition (seconds);
        if (ok)
            broadcastEvent ("transportStateChanged", transportEvent ("position", seconds));
        return { { "success", ok } };
    });

    registerMethod ("transport.getBPM", [this] (const json&) -> json { return transport.getBPM(); });

    registerMethod ("transport.setBPM", [this] (const json& params) -> json {
        const double bpm = params.value ("bpm", 120.0);
        const bool ok = transport.setBPM (bpm);
        if (ok)
            broadcastEvent ("transportStateChanged", transportEvent ("bpm", bpm));   // as requested, not clamped
        return { { "success", ok } };
    });

    registerMethod ("transport.isPlaying", [this] (const json&) -> json { return transport.isPlaying(); });

    registerMethod ("transport.getState", [this] (const json&) -> json { return transport.getState(); });

    registerMethod ("transport.setLoopRange", [this] (const json& params) -> json {
        const double start = params.value ("startSeconds", 0.0);
        const double end = params.value ("endSeconds", 8.0);
        const bool ok = transport.setLoopRange (start, end);
        if (ok)
            broadcastEvent ("transportStateChanged",
                            { { "endSeconds", end }, { "property", "loopRange" }, { "startSeconds", start } });
        return { { "success", ok } };
    });

    registerMethod ("transport.setLooping", [this] (const json& params) -> json {
        const bool looping = params.value ("looping", true);
        const bool ok = transport.setLooping (looping);
        if (ok)
            broadcastEvent ("transportStateChanged", transportEvent ("looping", looping));
        return { { "success", ok } };
    });

    registerMethod ("transport.isLooping", [this] (const json&) -> json { return transport.isLooping(); });

    registerMethod ("transport.prepare", [this] (const json&) -> json {
        const bool ok = transport.prepare();
        if (ok)
            broadcastEvent ("transportStateChanged", transportEvent ("graphReady", true));
        return { { "graphReady", ok }, { "success", ok } };
    });

    registerMethod ("transport.isGraphReady", [this] (const json&) -> json {
        return { { "graphReady", transport.isGraphReady() } };
    });
}
