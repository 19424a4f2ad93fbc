#pragma once

#include "rpc/IPCServer.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <string>

// The common handler ending: the manager's operation has returned ok; when
// it worked, the event goes out to every client (before the reply, as the
// handler still runs); the reply is {"success": ok}. Message thread, inside
// a handler.
//
//   const bool ok = transport.setLooping (looping);
//   return announceIfDone (server, ok, "transportStateChanged", { { "property", "looping" }, ... });
//
// The second form builds the event's params only when ok, for params that
// read state after the operation.
inline nlohmann::json announceIfDone (IPCServer& server, bool ok, const std::string& event,
                                      const nlohmann::json& eventParams)
{
    if (ok)
        server.broadcastEvent (event, eventParams);
    return { { "success", ok } };
}

template <std::invocable MakeEventParams>
nlohmann::json announceIfDone (IPCServer& server, bool ok, const std::string& event, MakeEventParams&& makeEventParams)
{
    if (ok)
        server.broadcastEvent (event, makeEventParams());
    return { { "success", ok } };
}
