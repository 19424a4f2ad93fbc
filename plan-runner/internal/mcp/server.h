#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pelvane::mcp
{

inline constexpr const char* protocolVersion = "2024-11-05";
inline constexpr const char* serverName = "pelvane";
inline constexpr const char* serverVersion = "0.2.0";

// The answer to anything that does not decode as a request.
inline constexpr std::string_view parseErrorResponse = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// A JSON-RPC request as received. "jsonrpc" is never examined.
struct Request
{
    nlohmann::json id; // null when absent
    std::string method;
    bool hasParams = false;
    nlohmann::json params; // undecoded
};

struct RPCError
{
    int code = 0;
    std::string message;
};

struct Response
{
    nlohmann::json id;
    std::optional<std::string> result; // compact JSON text, already encoded
    std::optional<RPCError> error;
};

// The decoders and the encoder below work on their arguments alone: any
// thread.

// The members of a decoded top-level value; nothing for a value that is not an
// object (null reads as an empty object), or whose "jsonrpc" or "method" is
// neither a string nor null.
std::optional<Request> decodeRequest (const nlohmann::json& value);

// One stdio line: exactly one JSON value, whitespace around it allowed.
std::optional<Request> decodeLine (std::string_view line);

// A POST body: the first JSON value; whatever follows it is ignored.
std::optional<Request> decodeBody (std::string_view body);

// Answers one request. The only state kept between calls is the parsed plans
// of the plans directory, which every call checks against the files (see
// PlanCache), so a changed file is seen by the next call.
// Any thread, several at once: the HTTP transport calls it from each
// request's thread. Calls share only the plan cache (locked), the action
// registry (read-only) and the HTTP action's client; each run has its own
// run context and run directory, and two runs that write one file are not
// coordinated.
Response dispatch (const Request& request, const std::string& workDir, const std::string& plansDir);

// dispatch with the request's id copied into the response. Any thread, as
// dispatch.
Response respond (const Request& request, const std::string& workDir, const std::string& plansDir);

// Compact: "jsonrpc", "id", then "result" or "error"; no newline.
std::string encodeResponse (const Response& response);

// The response and a newline, in one write loop. Any thread; callers that
// share a descriptor keep their writes apart themselves.
Status writeResponse (int fd, const Response& response);

// Line-delimited JSON-RPC on inFd/outFd, one request at a time, each answer
// written before the next read. Ends normally at end of input; a read failure
// or an over-long line is the error. Logs nothing. Runs on the calling
// thread.
Status ServeStdio (const std::string& workDir, const std::string& plansDir, int inFd = 0, int outFd = 1);

} // namespace pelvane::mcp
