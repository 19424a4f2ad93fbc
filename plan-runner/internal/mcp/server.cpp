#include "mcp/server.h"

#include "mcp/tools.h"
#include "support/fs.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/line_reader.h"


namespace pelvane::mcp
{

namespace
{
using json = nlohmann::json;

// A string member, or null/absent (""); another type fails the request.
bool readText (const json& object, const char* key, std::string& out)
{
    const auto it = object.find (key);
    // Leaves out untouched, so the caller's default stands for an absent or null member.
    if (it == object.end() || it->is_null())
        return true;
    if (! it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

std::optional<Request> decodeParsed (const Result<json>& parsed)
{
    if (! parsed.ok())
        return std::nullopt;
    return decodeRequest (parsed.value());
}

// Repeats the protocol version, server name and server version constants of the header as literal
// text; change both together.
constexpr const char* initializeResult = R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"pelvane","version":"0.2.0"}})";
} // namespace

std::optional<Request> decodeRequest (const json& value)
{
    Request req;
    // Yields an empty method, which dispatch answers with "Method not found" rather than a parse
    // error.
    if (value.is_null())
        return req;
    if (! value.is_object())
        return std::nullopt;

    // Read only to check its type; the version text itself is dropped.
    std::string ignored;
    if (! readText (value, "jsonrpc", ignored) || ! readText (value, "method", req.method))
        return std::nullopt;
    // Kept as raw JSON of whatever type, so the reply can return it unchanged.
    if (const auto it = value.find ("id"); it != value.end())
        req.id = *it;
    if (const auto it = value.find ("params"); it != value.end())
    {
        // Also true for an explicit null, which params alone could not tell from an absent member.
        req.hasParams = true;
        req.params = *it;
    }
    return req;
}

std::optional<Request> decodeLine (std::string_view line) { return decodeParsed (support::parseJson (line)); }

std::optional<Request> decodeBody (std::string_view body) { return decodeParsed (support::parseFirstJson (body)); }

Response dispatch (const Request& request, const std::string& workDir, const std::string& plansDir)
{
    Response res;
    const std::string& m = request.method;
    if (m == "initialize")
        res.result = initializeResult;
    else if (m == "tools/list")
        res.result = toolsListResult (plansDir);
    else if (m == "tools/call")
        res = handleToolCall (request, workDir, plansDir);
    else if (m == "notifications/initialized" || m == "ping")
        res.result = "{}";
    else
        res.error = RPCError { -32601, "Method not found" };
    return res;
}

Response respond (const Request& request, const std::string& workDir, const std::string& plansDir)
{
    Response res = dispatch (request, workDir, plansDir);
    // Set after dispatch, because the tools/call branch replaces the whole response and would
    // overwrite an id set earlier.
    res.id = request.id;
    return res;
}

std::string encodeResponse (const Response& response)
{
    // A ping with id 7 gives {"jsonrpc":"2.0","id":7,"result":{}}.
    std::string out = R"({"jsonrpc":"2.0","id":)";
    out += support::writeValue (response.id);
    if (response.result)
    {
        out += R"(,"result":)";
        out += *response.result;
    }
    if (response.error)
    {
        out += R"(,"error":{"code":)";
        out += std::to_string (response.error->code);
        out += R"(,"message":)";
        // Unlike the result, the message is plain text and has to be quoted and escaped here.
        support::appendJsonString (out, response.error->message);
        out += '}';
    }
    out += '}';
    return out;
}

Status writeResponse (int fd, const Response& response)
{
    std::string bytes = encodeResponse (response);
    bytes += '\n';
    return support::writeAll (fd, bytes);
}

Status ServeStdio (const std::string& workDir, const std::string& plansDir, int inFd, int outFd)
{
    support::LineReader reader (inFd);
    std::string line, error;
    while (reader.next (line, error))
    {
        Status written = okStatus();
        if (auto req = decodeLine (line))
            written = writeResponse (outFd, respond (*req, workDir, plansDir));
        else
            written = support::writeAll (outFd, std::string (parseErrorResponse) + "\n");
        if (! written.ok())
            return Status::failure ("writing standard output: " + written.error());
    }
    if (! error.empty())
        return Status::failure ("reading standard input: " + error);
    return okStatus();
}

} // namespace pelvane::mcp
