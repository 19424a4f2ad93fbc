#pragma once

#include "support/result.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelvane::mcp
{

// Pending messages of one event stream. Pushing never waits; a full queue
// refuses the message. Any thread: any number of "/message" handlers push,
// the stream's one "/sse" handler pops.
class ClientQueue
{
public:
    static constexpr std::size_t defaultCapacity = 64;

    explicit ClientQueue (std::size_t capacity = defaultCapacity);

    bool tryPush (std::string message);
    // The oldest message, or nothing when none arrived within timeout.
    std::optional<std::string> popWait (std::chrono::milliseconds timeout);
    std::size_t size() const;

private:
    const std::size_t capacity;
    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> messages;
};

// Only local pages and tools may talk to the server: Host must be
// 127.0.0.1:<port> or localhost:<port> (host part case-insensitive), and an
// Origin, when sent, http://127.0.0.1:<port> or http://localhost:<port>.
// Any thread.
bool requestAllowed (const std::optional<std::string>& host, const std::optional<std::string>& origin, int port);

// The HTTP transport: "/sse" event streams, "/message" requests, "/health".
// The handlers run on the connection threads of the HTTP library, each
// request on its own. bind() and listen() on one thread; stop() and
// clientCount() on any.
class SSEServer
{
public:
    // The largest request body taken, as for one line of the stdio transport.
    // A larger one is answered 413 without being kept: a declared length is
    // refused before any of the body is read, a chunked body as soon as it
    // passes the limit.
    static constexpr std::size_t maxBodyBytes = 1048576;

    SSEServer (std::string workDir, std::string plansDir);
    ~SSEServer();

    SSEServer (const SSEServer&) = delete;
    SSEServer& operator= (const SSEServer&) = delete;

    // Binds 127.0.0.1:port (0: a free port, see port()). The error text
    // names the address and the system's reason.
    Status bind (int port);
    int port() const { return boundPort; }

    // Serves until stop() or a failure of the server.
    Status listen();
    // Ends every stream and the server; listen() returns once all connection
    // threads are done.
    void stop();

    std::size_t clientCount();

private:
    struct Client
    {
        std::string id;
        std::shared_ptr<ClientQueue> queue;
    };

    void handleSSE (const httplib::Request& req, httplib::Response& res);
    void handleMessage (const httplib::Request& req, httplib::Response& res, const std::string& body);
    void handleHealth (const httplib::Request& req, httplib::Response& res);
    void removeClient (const std::string& id);

    const std::string workDir;
    const std::string plansDir;
    httplib::Server svr;
    int boundPort = 0;
    std::mutex lifeMutex; // orders listen() against stop()
    std::atomic<bool> stopping { false };
    bool listenCalled = false;
    std::atomic<bool> listenDone { false };

    std::mutex mu; // guards clients and nextID
    std::map<std::string, Client> clients;
    long nextID = 0;
};

// Logs the address, binds it and serves on the calling thread; returns only
// with the error that ended the server.
Status ServeSSE (int port, const std::string& workDir, const std::string& plansDir);

} // namespace pelvane::mcp
