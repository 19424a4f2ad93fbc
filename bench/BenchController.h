#pragma once

// A JSON-RPC controller over a bench::LineConnection, for the benchmarks
// that drive the real server. One thread at a time.

#include "BenchServer.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace bench
{
class Controller
{
public:
    explicit Controller (int port) : connection (port) {}

    // The reply's result; throws on an error reply. Events are skipped.
    nlohmann::json call (const std::string& method, const nlohmann::json& params)
    {
        const int id = ++lastId;
        connection.send (nlohmann::json { { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } }
                             .dump()
                         + "\n");
        for (;;)
        {
            const auto reply = nlohmann::json::parse (connection.readLine());
            if (! reply.contains ("id") || reply["id"] != id)
                continue;
            if (reply.contains ("error"))
                throw std::runtime_error (method + ": " + reply["error"].dump());
            return reply["result"];
        }
    }

    // The call's round trip in milliseconds, and its result.
    double timed (const std::string& method, const nlohmann::json& params, nlohmann::json* result = nullptr)
    {
        const auto start = Clock::now();
        auto r = call (method, params);
        const double ms = millisSince (start);
        if (result != nullptr)
            *result = std::move (r);
        return ms;
    }

private:
    LineConnection connection;
    int lastId = 0;
};
} // namespace bench
