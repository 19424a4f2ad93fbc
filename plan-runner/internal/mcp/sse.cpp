#include "mcp/sse.h"

#include "mcp/server.h"
#include "support/fs.h"
#include "support/log.h"

#include <cerrno>
#include <functional>
#include <list>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace pelvane::mcp
{

namespace
{
constexpr const char* plainText = "text/plain; charset=utf-8";
constexpr auto streamWait = std::chrono::milliseconds (250);

// Set on a connection that could not get a thread of its own and is served
// on the accepting thread instead: it is only told to come back later.
thread_local bool servingOverflow = false;

// httplib's default pool has a fixed number of threads, and every open event
// stream holds one for its whole life; so each connection gets its own.
class ThreadPerConnection : public httplib::TaskQueue
{
public:
    void enqueue (std::function<void()> fn) override
    {
        reapFinished();
        auto task = std::make_shared<std::function<void()>> (std::move (fn));
        auto done = std::make_shared<std::atomic<bool>> (false);
        try
        {
            std::thread t ([task, done] {
                (*task)();
                done->store (true);
            });
            std::lock_guard<std::mutex> lock (m);
            workers.push_back ({ std::move (t), done });
        }
        catch (const std::system_error&)
        {
            servingOverflow = true;
            (*task)();
            servingOverflow = false;
        }
    }

    void shutdown() override
    {
        std::list<Worker> all;
        {
            std::lock_guard<std::mutex> lock (m);
            all.swap (workers);
        }
        for (auto& w : all)
            if (w.thread.joinable())
                w.thread.join();
    }

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reapFinished()
    {
        std::list<Worker> finished;
        {
            std::lock_guard<std::mutex> lock (m);
            for (auto it = workers.begin(); it != workers.end();)
            {
                auto next = std::next (it);
                if (it->done->load())
                    finished.splice (finished.end(), workers, it);
                it = next;
            }
        }
        for (auto& w : finished)
            w.thread.join();
    }

    std::mutex m;
    std::list<Worker> workers;
};

std::optional<std::string> header (const httplib::Request& req, const char* name)
{
    if (! req.has_header (name))
        return std::nullopt;
    return req.get_header_value (name);
}

std::string lower (std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return s;
}

void internalError (httplib::Response& res)
{
    res.status = 500;
    res.set_content ("Internal Server Error\n", plainText);
}

// The rest of the body is never read, so the connection cannot carry another
// request: the library would take the unread bytes for the next request line
// and keep them all. The provider fails once the text is out, which is what
// makes the library close the connection.
void payloadTooLarge (httplib::Response& res)
{
    static const std::string text = "Payload Too Large\n";
    res.status = 413;
    res.set_header ("Connection", "close");
    res.set_content_provider (text.size(), plainText, [] (std::size_t offset, std::size_t, httplib::DataSink& sink) {
        sink.write (text.data() + offset, text.size() - offset);
        return false;
    });
}

// A Content-Length above the limit. A malformed one is left to the library.
bool declaresTooLarge (const httplib::Request& req)
{
    if (! req.has_header ("Content-Length"))
        return false;
    std::string digits = req.get_header_value ("Content-Length");
    if (digits.empty() || digits.find_first_not_of ("0123456789") != std::string::npos)
        return false;
    digits.erase (0, std::min (digits.find_first_not_of ('0'), digits.size()));
    const std::string limit = std::to_string (SSEServer::maxBodyBytes);
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// Reads the body through the library, keeping at most the limit. False when
// it is longer (tooLarge; the rest stays unread) or could not be read (the
// library has set the status). A form-data body is counted, not kept, since
// the library never put its parts into the body either.
bool readBody (const httplib::Request& req, const httplib::ContentReader& reader, std::string& body, bool& tooLarge)
{
    std::size_t total = 0;
    tooLarge = false;
    const auto take = [&] (const char* data, std::size_t length, bool keep) {
        total += length;
        if (total > SSEServer::maxBodyBytes)
        {
            tooLarge = true;
            return false;
        }
        if (keep)
            body.append (data, length);
        return true;
    };
    if (req.is_multipart_form_data())
        return reader ([] (const httplib::MultipartFormData&) { return true; },
                       [&] (const char* data, std::size_t length) { return take (data, length, false); });
    return reader ([&] (const char* data, std::size_t length) { return take (data, length, true); });
}

using BodyHandler = std::function<void (const httplib::Request&, httplib::Response&, const std::string&)>;

// A handler for the methods that carry a body: the body is read within the
// limit before the handler sees it.
httplib::Server::HandlerWithContentReader withBoundedBody (BodyHandler handler)
{
    return [handler = std::move (handler)] (const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
        std::string body;
        bool tooLarge = false;
        if (! readBody (req, reader, body, tooLarge))
        {
            if (tooLarge)
                payloadTooLarge (res);
            return;
        }
        handler (req, res, body);
    };
}
} // namespace

// ---- ClientQueue ----

ClientQueue::ClientQueue (std::size_t capacity_) : capacity (capacity_) {}

bool ClientQueue::tryPush (std::string message)
{
    {
        std::lock_guard<std::mutex> lock (m);
        if (messages.size() >= capacity)
            return false;
        messages.push_back (std::move (message));
    }
    cv.notify_one();
    return true;
}

std::optional<std::string> ClientQueue::popWait (std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock (m);
    if (! cv.wait_for (lock, timeout, [this] { return ! messages.empty(); }))
        return std::nullopt;
    std::string message = std::move (messages.front());
    messages.pop_front();
    return message;
}

std::size_t ClientQueue::size() const
{
    std::lock_guard<std::mutex> lock (m);
    return messages.size();
}

// ---- the guard ----

bool requestAllowed (const std::optional<std::string>& host, const std::optional<std::string>& origin, int port)
{
    if (! host)
        return false;
    const std::string portText = std::to_string (port);
    const auto colon = host->rfind (':');
    if (colon == std::string::npos || host->substr (colon + 1) != portText)
        return false;
    const std::string name = lower (host->substr (0, colon));
    if (name != "127.0.0.1" && name != "localhost")
        return false;
    if (origin)
        return *origin == "http://127.0.0.1:" + portText || *origin == "http://localhost:" + portText;
    return true;
}

// ---- SSEServer ----

SSEServer::SSEServer (std::string workDir_, std::string plansDir_)
    : workDir (std::move (workDir_)), plansDir (std::move (plansDir_))
{
    svr.new_task_queue = [] { return new ThreadPerConnection; };
    // A stalled stream reader stays connected; reads keep the 5 s default so a
    // request without a length still gets its 400.
    svr.set_write_timeout (24 * 3600, 0);
    svr.set_keep_alive_max_count (100000);
    // Behind the checks below; refuses any declared length the library reads.
    svr.set_payload_max_length (maxBodyBytes);
    // The library's default also sets SO_REUSEPORT, which lets a second server
    // share a busy port and take part of its connections: a busy port must fail.
    svr.set_socket_options ([] (socket_t sock) {
        int yes = 1;
        ::setsockopt (sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The library writes a reply's headers and body apart: with Nagle on, the
    // body waits for the client's delayed acknowledgement on a reused
    // connection. Accepted sockets inherit the option from the listener.
    svr.set_tcp_nodelay (true);

    svr.set_pre_routing_handler ([this] (const httplib::Request& req, httplib::Response& res) {
        try
        {
            if (! requestAllowed (header (req, "Host"), header (req, "Origin"), boundPort))
            {
                res.status = 403;
                res.set_content ("Forbidden\n", plainText);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (declaresTooLarge (req))
            {
                payloadTooLarge (res);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (servingOverflow)
            {
                res.status = 503;
                res.set_header ("Connection", "close");
                res.set_content ("Service Unavailable\n", plainText);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        catch (...)
        {
            internalError (res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that asks before sending a large body is refused before it sends.
    svr.set_expect_100_continue_handler ([] (const httplib::Request& req, httplib::Response& res) {
        if (! declaresTooLarge (req))
            return 100;
        payloadTooLarge (res);
        return 413;
    });
    // No error handler: in this library it would replace the bodies of every
    // answer from 400 up. The exception handler keeps exception texts out.
    svr.set_exception_handler ([] (const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        internalError (res);
    });

    const auto sse = [this] (const httplib::Request& req, httplib::Response& res) { handleSSE (req, res); };
    const auto health = [this] (const httplib::Request& req, httplib::Response& res) { handleHealth (req, res); };
    const auto notAllowed = [] (const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_content ("Method not allowed\n", plainText);
    };
    // Left to itself the library would read any body whole before routing:
    // every method that carries one reads it within the limit instead, on
    // every path. A body sent to an unknown path gets the library's own
    // not-found answer once it has been read.
    const auto ignoringBody = [] (httplib::Server::Handler h) {
        return withBoundedBody ([h = std::move (h)] (const httplib::Request& req, httplib::Response& res, const std::string&) { h (req, res); });
    };
    const auto onBodyMethods = [this] (const std::string& path, const httplib::Server::HandlerWithContentReader& h) {
        svr.Post (path, h);
        svr.Put (path, h);
        svr.Delete (path, h);
        svr.Patch (path, h);
    };

    for (const char* path : { "/sse", "/health" })
    {
        const auto& h = std::string (path) == "/sse" ? httplib::Server::Handler (sse) : httplib::Server::Handler (health);
        svr.Get (path, h);
        svr.Options (path, h);
        onBodyMethods (path, ignoringBody (h));
    }
    svr.Post ("/message", withBoundedBody ([this] (const httplib::Request& req, httplib::Response& res, const std::string& body) {
                  handleMessage (req, res, body);
              }));
    svr.Get ("/message", notAllowed);
    svr.Put ("/message", ignoringBody (notAllowed));
    svr.Delete ("/message", ignoringBody (notAllowed));
    svr.Patch ("/message", ignoringBody (notAllowed));
    svr.Options ("/message", notAllowed);
    onBodyMethods (".*", ignoringBody ([] (const httplib::Request&, httplib::Response& res) { res.status = 404; }));
}

SSEServer::~SSEServer() { stop(); }

Status SSEServer::bind (int port)
{
    const std::string address = "127.0.0.1:" + std::to_string (port);
    // Out of range, the resolver would quietly wrap it onto another port.
    if (port < 0 || port > 65535)
        return Status::failure ("listen tcp " + address + ": invalid port");
    errno = 0;
    if (port == 0)
    {
        const int p = svr.bind_to_any_port ("127.0.0.1");
        if (p > 0)
        {
            boundPort = p;
            return okStatus();
        }
    }
    else if (svr.bind_to_port ("127.0.0.1", port))
    {
        boundPort = port;
        return okStatus();
    }
    const int err = errno;
    return Status::failure ("listen tcp " + address + ": "
                        + (err != 0 ? support::errnoText (err) : std::string ("cannot bind")));
}

Status SSEServer::listen()
{
    {
        std::lock_guard<std::mutex> lock (lifeMutex);
        if (stopping.load())
            return okStatus();
        listenCalled = true;
    }
    const bool served = svr.listen_after_bind();
    listenDone.store (true);
    if (! served && ! stopping.load())
        return Status::failure ("serving 127.0.0.1:" + std::to_string (boundPort) + ": server stopped");
    return okStatus();
}

void SSEServer::stop()
{
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock (lifeMutex);
        stopping.store (true);
        wait = listenCalled;
    }
    // The library ignores a stop that comes before its accept loop is running,
    // and would then accept for ever.
    while (wait && ! svr.is_running() && ! listenDone.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    svr.stop();
}

std::size_t SSEServer::clientCount()
{
    std::lock_guard<std::mutex> lock (mu);
    return clients.size();
}

void SSEServer::removeClient (const std::string& id)
{
    {
        std::lock_guard<std::mutex> lock (mu);
        clients.erase (id);
    }
    support::logLine ("SSE client disconnected: " + id);
}

void SSEServer::handleSSE (const httplib::Request& req, httplib::Response& res)
{
    try
    {
        res.set_header ("Cache-Control", "no-cache");
        res.set_header ("Connection", "keep-alive");
        res.set_header ("Access-Control-Allow-Origin", "*");

        Client client;
        {
            std::lock_guard<std::mutex> lock (mu);
            client.id = "client-" + std::to_string (++nextID);
            client.queue = std::make_shared<ClientQueue>();
            clients[client.id] = client;
        }
        support::logLine ("SSE client connected: " + client.id);

        // The endpoint echoes the Host as sent: peers refuse an endpoint on
        // another origin than their stream's.
        const std::string endpoint = "event: endpoint\ndata: http://" + req.get_header_value ("Host")
                                     + "/message?sessionId=" + client.id + "\n\n";
        auto sentEndpoint = std::make_shared<bool> (false);
        auto queue = client.queue;

        // The library has no close notification: the bounded wait is what
        // lets a closed peer or a stopping server be noticed.
        res.set_chunked_content_provider (
            "text/event-stream",
            [this, endpoint, sentEndpoint, queue] (std::size_t, httplib::DataSink& sink) {
                if (! *sentEndpoint)
                {
                    *sentEndpoint = true;
                    return sink.write (endpoint.data(), endpoint.size());
                }
                if (stopping.load())
                    return false;
                if (auto msg = queue->popWait (streamWait))
                {
                    const std::string event = "event: message\ndata: " + *msg + "\n\n";
                    if (! sink.write (event.data(), event.size()))
                        return false;
                }
                return ! stopping.load() && sink.is_writable();
            },
            [this, id = client.id] (bool) {
                try
                {
                    removeClient (id);
                }
                catch (...)
                {
                }
            });
    }
    catch (...)
    {
        internalError (res);
    }
}

void SSEServer::handleMessage (const httplib::Request& req, httplib::Response& res, const std::string& body)
{
    try
    {
        const std::string sessionId = req.get_param_value ("sessionId");
        const auto request = decodeBody (body);
        if (! request)
        {
            res.status = 400;
            res.set_content (std::string (parseErrorResponse) + "\n", "application/json");
            return;
        }

        const std::string encoded = encodeResponse (respond (*request, workDir, plansDir));

        if (! sessionId.empty())
        {
            std::shared_ptr<ClientQueue> queue;
            {
                std::lock_guard<std::mutex> lock (mu);
                if (const auto it = clients.find (sessionId); it != clients.end())
                    queue = it->second.queue;
            }
            if (queue && ! queue->tryPush (encoded))
                support::logLine ("SSE client " + sessionId + " buffer full, dropping message");
        }

        res.status = 200;
        res.set_content (encoded, "application/json");
    }
    catch (...)
    {
        internalError (res);
    }
}

void SSEServer::handleHealth (const httplib::Request&, httplib::Response& res)
{
    try
    {
        const std::size_t count = clientCount();
        res.set_content ("{\"connectedAgents\":" + std::to_string (count) + ",\"status\":\"ok\"}\n", "application/json");
    }
    catch (...)
    {
        internalError (res);
    }
}

Status ServeSSE (int port, const std::string& workDir, const std::string& plansDir)
{
    SSEServer server (workDir, plansDir);
    support::logLine ("SSE server listening on 127.0.0.1:" + std::to_string (port));
    if (auto bound = server.bind (port); ! bound.ok())
        return bound;
    return server.listen();
}

} // namespace pelvane::mcp
