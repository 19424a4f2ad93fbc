// The HTTP transport in-process on 127.0.0.1: the queue, the Host/Origin
// guard, streams and messages, and that many open streams never starve a POST.
#include "mcp/sse.h"
#include "support/fs.h"
#include "support/log.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace pelvane;
using namespace std::chrono_literals;

// Tests the client queue and the header check directly, then a live server over loopback sockets.
// The fixture starts a new server on a free port for each test and runs its blocking listen() on a
// second thread, so the test thread can act as the clients. Conn holds raw connections whose bytes
// can be inspected, while post() sends ordinary requests through the HTTP library. Session names
// count up from client-1 per server, so the order in which a test opens its streams decides which
// name it may expect.
TEST (SseQueue, HoldsSixtyFourAndRefusesTheNext)
{
    mcp::ClientQueue q;
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE (q.tryPush ("m" + std::to_string (i)));
    EXPECT_FALSE (q.tryPush ("m64"));
    EXPECT_EQ (q.size(), 64u);
    // The queue hands out its oldest entry first. Taking m0 leaves 63 entries, so the next push
    // fits again.
    EXPECT_EQ (q.popWait (10ms).value_or (""), "m0");
    EXPECT_TRUE (q.tryPush ("again"));

    mcp::ClientQueue empty;
    // An empty queue makes popWait give up after the time limit and return no value, instead of
    // waiting for a push.
    EXPECT_FALSE (empty.popWait (20ms));
}

TEST (SseGuard, HostAndOrigin)
{
    using O = std::optional<std::string>;
    const struct
    {
        // A missing header is an empty optional, which differs from a header with empty text. A
        // missing Origin is allowed while an empty one is refused; for Host both are refused.
        O host, origin;
        bool allowed;
    } rows[] = {
        { "127.0.0.1:8080", {}, true },
        { "localhost:8080", {}, true },
        { "LocalHost:8080", {}, true },
        { "127.0.0.1:8080", "http://127.0.0.1:8080", true },
        { "127.0.0.1:8080", "http://localhost:8080", true },
        { {}, {}, false },
        { "", {}, false },
        { "127.0.0.1", {}, false },
        { "127.0.0.1:8081", {}, false },
        { "127.0.0.1:08080", {}, false },
        { "evil.example:8080", {}, false },
        { "localhost.evil:8080", {}, false },
        { "127.0.0.2:8080", {}, false },
        { "127.0.0.1:8080", "http://evil.example", false },
        { "127.0.0.1:8080", "https://127.0.0.1:8080", false },
        { "127.0.0.1:8080", "http://127.0.0.1:8081", false },
        { "127.0.0.1:8080", "null", false },
        { "127.0.0.1:8080", "", false },
    };
    // The server's port is 8080 in every row. The port is matched as text, so 08080 is refused
    // although it is the same number, whereas the host name may differ in letter case.
    for (const auto& r : rows)
        EXPECT_EQ (mcp::requestAllowed (r.host, r.origin, 8080), r.allowed)
            << r.host.value_or ("<none>") << " / " << r.origin.value_or ("<none>");
}

namespace
{
// A raw HTTP connection, so a stream can be held open and its bytes read.
class Conn
{
public:
    // rcvbuf > 0 shrinks the receive buffer, so an unread stream backs up soon.
    explicit Conn (int port, int rcvbuf = 0)
    {
        // The server under test starts shell steps in this same process. Close-on-exec keeps them
        // from inheriting the socket and holding the connection open after close().
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer has to be set before connect(), because the TCP window scaling is agreed on
        // during the handshake.
        if (rcvbuf > 0)
            ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons (static_cast<uint16_t> (port));
        a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // ASSERT macros cannot be used in a constructor, so the result is kept in ok for the test
        // to check.
        ok = ::connect (fd, reinterpret_cast<sockaddr*> (&a), sizeof a) == 0;
    }
    ~Conn() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close (fd);
        // Resetting fd makes a second close(), such as the destructor's, do nothing. Otherwise it
        // could close a descriptor that has been given the same number since.
        fd = -1;
    }
    // Expects one write to take the whole text, which suits short requests. The large bodies
    // further down use a loop on a separate thread.
    void send (const std::string& s) { ASSERT_EQ (::write (fd, s.data(), s.size()), static_cast<ssize_t> (s.size())); }

    // Reads until marker has arrived, the peer closes, or the time is up.
    bool readUntil (const std::string& marker, std::chrono::milliseconds limit = 5000ms)
    {
        // The end time is fixed once, so a peer that sends a few bytes at a time cannot stretch
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The search covers everything received since the connection was opened. A marker that
        // arrived in an earlier call matches at once, so a test waiting for a new answer needs a
        // marker that has not occurred before.
        while (data.find (marker) == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p { fd, POLLIN, 0 };
            // The remaining time is the poll limit; 0 means it ran out and a negative value is an
            // error, and both count as not found.
            if (::poll (&p, 1, static_cast<int> (left.count())) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::read (fd, buf, sizeof buf);
            if (n <= 0)
                return data.find (marker) != std::string::npos;
            data.append (buf, static_cast<std::size_t> (n));
        }
        return true;
    }

    int fd = -1;
    bool ok = false;
    std::string data;
};

class SseServerTest : public test::TempDirTest
{
protected:
    void SetUp() override
    {
        server = std::make_unique<mcp::SSEServer> (dir, dir);
        // Port 0 lets the system pick a free port, so test programs running side by side do not
        // collide. port() is read here, before the serving thread starts.
        ASSERT_TRUE (server->bind (0).ok());
        port = server->port();
        serving = std::thread ([this] { server->listen(); });
    }
    void TearDown() override
    {
        // The order matters: stop() makes listen() return, join() waits for that, and only then
        // may the server object go, because the thread still uses it until then.
        server->stop();
        serving.join();
        server.reset();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string (port); }

    std::unique_ptr<Conn> openStream()
    {
        auto c = std::make_unique<Conn> (port);
        EXPECT_TRUE (c->ok);
        c->send ("GET /sse HTTP/1.1\r\nHost: " + host() + "\r\nAccept: text/event-stream\r\n\r\n");
        // The response headers end in CR LF CR LF, which does not contain two adjacent line feeds.
        // The marker therefore matches the end of the first event, and on return the stream
        // already has its session name.
        EXPECT_TRUE (c->readUntil ("\n\n", 5000ms)) << c->data;
        return c;
    }

    // Uses a new client and so a new connection per call. The result is empty if no answer came
    // within the limits, so callers test it before reading status or body.
    httplib::Result post (const std::string& path, const std::string& body)
    {
        httplib::Client cli ("127.0.0.1", port);
        cli.set_connection_timeout (5);
        cli.set_read_timeout (10);
        return cli.Post (path.c_str(), body, "application/json");
    }

    bool waitForClients (std::size_t n)
    {
        // A closed stream is noticed by the server some time later, so the count is polled, 100
        // times 20 ms or about 2 seconds at most.
        for (int i = 0; i < 100 && server->clientCount() != n; ++i)
            std::this_thread::sleep_for (20ms);
        return server->clientCount() == n;
    }

    std::unique_ptr<mcp::SSEServer> server;
    int port = 0;
    std::thread serving;
};
} // namespace

TEST_F (SseServerTest, RefusedRequestsRegisterNothing)
{
    const struct
    {
        // The first row has the right port but a foreign host, the second a correct Host with a
        // foreign Origin, so each fails for one reason.
        std::string headers;
    } rows[] = {
        { "Host: evil.example:" + std::to_string (port) + "\r\n" },
        { "Host: " + host() + "\r\nOrigin: http://evil.example\r\n" },
    };
    for (const auto& r : rows)
    {
        Conn c (port);
        c.send ("GET /sse HTTP/1.1\r\n" + r.headers + "Connection: close\r\n\r\n");
        ASSERT_TRUE (c.readUntil ("Forbidden\n")) << c.data;
        EXPECT_EQ (c.data.rfind ("HTTP/1.1 403 ", 0), 0u);
        EXPECT_NE (c.data.find ("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
        EXPECT_EQ (server->clientCount(), 0u);
    }
    // The next accepted stream is still the first client.
    auto s = openStream();
    EXPECT_NE (s->data.find ("sessionId=client-1\n"), std::string::npos) << s->data;
}

TEST_F (SseServerTest, StreamsGetNumberedEndpointsAndTheirResponses)
{
    auto one = openStream();
    auto two = openStream();
    EXPECT_NE (one->data.find ("event: endpoint\ndata: http://" + host() + "/message?sessionId=client-1\n\n"), std::string::npos) << one->data;
    EXPECT_NE (two->data.find ("sessionId=client-2\n\n"), std::string::npos);
    EXPECT_NE (one->data.find ("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE (one->data.find ("Access-Control-Allow-Origin: *\r\n"), std::string::npos);

    {
        httplib::Client cli ("127.0.0.1", port);
        auto health = cli.Get ("/health");
        ASSERT_TRUE (health);
        // The count is 2 because both streams are still open, and the body is compared as exact
        // text, including the key order and the final newline.
        EXPECT_EQ (health->body, "{\"connectedAgents\":2,\"status\":\"ok\"}\n");
        auto wrong = cli.Get ("/message");
        ASSERT_TRUE (wrong);
        EXPECT_EQ (wrong->status, 405);
        EXPECT_EQ (wrong->body, "Method not allowed\n");
    }

    // A request for client-2 comes back in the body and on its stream only.
    auto res = post ("/message?sessionId=client-2", R"({"jsonrpc":"2.0","id":5,"method":"ping"} ignored)");
    ASSERT_TRUE (res);
    EXPECT_EQ (res->status, 200);
    // The request had further text after its JSON value, and the answer shows that reading stops
    // at the end of that value.
    EXPECT_EQ (res->body, R"({"jsonrpc":"2.0","id":5,"result":{}})");
    EXPECT_TRUE (two->readUntil ("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n\n")) << two->data;

    // A body that is not JSON: 400 and nothing queued.
    auto bad = post ("/message?sessionId=client-1", "not json");
    ASSERT_TRUE (bad);
    EXPECT_EQ (bad->status, 400);
    EXPECT_EQ (bad->body, "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n");
    // Unknown sessions are answered and otherwise ignored.
    auto unknown = post ("/message?sessionId=client-99", R"({"id":6,"method":"ping"})");
    ASSERT_TRUE (unknown);
    EXPECT_EQ (unknown->status, 200);
    // The wait comes after all three posts, so it covers the answer meant for client-2, the
    // malformed body and the unknown session together.
    EXPECT_FALSE (one->readUntil ("event: message", 400ms)) << one->data;

    one->close();
    two->close();
    // The server must have dropped both streams before the next one opens. The new name is still
    // client-3, which shows that numbers are not reused.
    ASSERT_TRUE (waitForClients (0));
    auto three = openStream();
    EXPECT_NE (three->data.find ("sessionId=client-3\n\n"), std::string::npos) << three->data;
}

TEST_F (SseServerTest, ManyOpenStreamsNeverStarveAPost)
{
    // More than the library's default pool holds, and never fewer than twenty.
    const unsigned streams = std::max (20u, std::max (8u, std::thread::hardware_concurrency()) + 4);
    // Keeps the connections alive for the whole test, as destroying a Conn closes its stream. With
    // 16 hardware threads 20 streams are opened, with 32 it is 36.
    std::vector<std::unique_ptr<Conn>> open;
    for (unsigned i = 0; i < streams; ++i)
        open.push_back (openStream());
    ASSERT_TRUE (waitForClients (streams));

    // The post names no session, so its answer can come back in the body alone. A starved request
    // would run into the read limit and give an empty result.
    auto res = post ("/message", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    ASSERT_TRUE (res) << "POST not answered with " << streams << " open streams";
    EXPECT_EQ (res->status, 200);
    EXPECT_NE (res->body.find ("plan.schema"), std::string::npos);
}

namespace
{
// Gives -1 for descriptors that are not IPv4 sockets, so acceptedSocketOf can try every open
// descriptor, files and pipes included.
int localPort (int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    return ::getsockname (fd, reinterpret_cast<sockaddr*> (&a), &len) == 0 && a.sin_family == AF_INET ? ntohs (a.sin_port) : -1;
}

// A listening socket has no peer, so getpeername fails and the result is -1. This is what tells it
// apart from accepted sockets on the same local port.
int peerPort (int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    return ::getpeername (fd, reinterpret_cast<sockaddr*> (&a), &len) == 0 && a.sin_family == AF_INET ? ntohs (a.sin_port) : -1;
}

// The server's end of a test connection: it runs in this process, so its
// accepted socket is one of ours.
int acceptedSocketOf (const Conn& c, int serverPort)
{
    // The two ends of a connection see the same pair of ports swapped. If the client uses 50000
    // and the server 40000, the accepted socket is the one with local port 40000 and peer port
    // 50000.
    const int clientPort = localPort (c.fd);
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/fd"))
    {
        const int fd = std::atoi (entry.path().filename().c_str());
        if (fd != c.fd && localPort (fd) == serverPort && peerPort (fd) == clientPort)
            return fd;
    }
    return -1;
}
} // namespace

// Headers and body leave as separate writes: with Nagle on, the second waits
// for the client's delayed acknowledgement of the first, on every reply of a
// reused connection.
TEST_F (SseServerTest, StreamsAndKeptAliveMessageConnectionsWriteWithoutNagle)
{
    auto stream = openStream();
    Conn messages (port);
    ASSERT_TRUE (messages.ok);
    // Three requests go over one connection, so the later replies are those of a reused one. The
    // changing id gives each reply its own marker, since readUntil would otherwise match the
    // previous answer.
    for (int id = 1; id <= 3; ++id)
    {
        const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"method":"ping"})";
        messages.send ("POST /message?sessionId=client-1 HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body);
        const std::string reply = R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"result":{}})";
        ASSERT_TRUE (messages.readUntil (reply)) << messages.data;
    }
    EXPECT_EQ (messages.data.find ("Connection: close"), std::string::npos) << "one connection throughout";

    for (const Conn* c : { stream.get(), &messages })
    {
        // The option is read from the server's end, because TCP_NODELAY is set per socket and the
        // client's end says nothing about how the server writes.
        const int accepted = acceptedSocketOf (*c, port);
        ASSERT_GE (accepted, 0);
        int noDelay = 0;
        socklen_t len = sizeof noDelay;
        ASSERT_EQ (::getsockopt (accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
        EXPECT_NE (noDelay, 0) << (c == &messages ? "message connection" : "stream");
    }
}

TEST_F (SseServerTest, TwoToolCallsRunInParallel)
{
    // Each run marks its start, then waits (bounded) for the other's mark; run
    // one after the other, the first would give up and fail.
    ASSERT_TRUE (support::writeFile (dir + "/meet.yaml",
                                      "name: meet\ninputs:\n  me:\n    required: true\n  other:\n    required: true\n"
                                      "steps:\n  - id: meet\n    run: touch ${{inputs.me}}; i=0; while [ ! -e ${{inputs.other}} ] && [ $i -lt 50 ]; "
                                      "do sleep 0.1; i=$((i+1)); done; test -e ${{inputs.other}}\n")
                     .ok());
    // The plan file is named relative to the server's folder, whereas the two marks are full
    // paths, so they do not depend on the folder the step runs in.
    auto call = [&] (const std::string& me, const std::string& other) {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"plan.run","arguments":{"file":"meet.yaml","inputs":{"me":")"
                                 + dir + "/" + me + R"(","other":")" + dir + "/" + other + R"("}}}})";
        auto res = post ("/message", body);
        // Turns a missing answer into text, so that the checks below fail with a readable message
        // instead of reading an empty result.
        return res ? res->body : std::string ("no answer");
    };
    std::string a, b;
    // A step tries 50 times with 0.1 seconds between, about 5 seconds, which is below the 10
    // seconds post() waits. Calls handled one after the other would thus show up as a failed run,
    // not as a missing answer.
    std::thread ta ([&] { a = call ("a", "b"); });
    std::thread tb ([&] { b = call ("b", "a"); });
    ta.join();
    tb.join();
    // The tool's result is JSON inside a JSON string, so its quotes arrive with backslashes, and
    // the raw literal searches for exactly that form.
    EXPECT_NE (a.find (R"(\"success\": true)"), std::string::npos) << a;
    EXPECT_NE (b.find (R"(\"success\": true)"), std::string::npos) << b;

    auto runId = [] (const std::string& body) {
        const auto at = body.find (R"(\"run_id\": \")");
        return at == std::string::npos ? std::string() : body.substr (at + 13, 36);
    };
    EXPECT_FALSE (runId (a).empty());
    EXPECT_NE (runId (a), runId (b));
}

TEST_F (SseServerTest, BindRefusesABusyPortAndPortsOutOfRange)
{
    // A second server must not share the port (and so half its connections).
    mcp::SSEServer second (dir, dir);
    const auto busy = second.bind (port);
    ASSERT_FALSE (busy.ok());
    EXPECT_EQ (busy.error(), "listen tcp " + host() + ": address already in use");

    // The values lie just below the range, just above it and well beyond it. Cut down to 16 bits,
    // 65536 would become 0 and bind any free port, and 70000 would become 4464, so the range has
    // to be checked before the conversion.
    for (const int bad : { -1, 65536, 70000 })
    {
        mcp::SSEServer other (dir, dir);
        const auto r = other.bind (bad);
        ASSERT_FALSE (r.ok()) << bad;
        EXPECT_EQ (r.error(), "listen tcp 127.0.0.1:" + std::to_string (bad) + ": invalid port");
    }
}

TEST_F (SseServerTest, AFullQueueDropsAndLogsButThePostIsAnswered)
{
    // mkstemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char logPath[] = "/tmp/pelvane-sse-log-XXXXXX";
    const int logFd = ::mkstemp (logPath);
    ASSERT_GE (logFd, 0);
    const int oldLog = support::setLogFd (logFd);

    // A stream whose reader never reads: once the socket buffers are full the
    // stream stops draining its queue. Big answers (the name is echoed) get
    // there quickly.
    Conn stalled (port, 4096);
    ASSERT_TRUE (stalled.ok);
    stalled.send ("GET /sse HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    // Reads just far enough to know the stream is registered as client-1. From here on nothing
    // reads this socket, so the answers pile up.
    ASSERT_TRUE (stalled.readUntil ("sessionId=client-1\n\n")) << stalled.data;

    // The unknown tool's name is repeated in the error, so each post puts a little over 256 KiB on
    // the stream.
    const std::string name (256 * 1024, 'n');
    const std::string body = R"({"id":1,"method":"tools/call","params":{"name":")" + name + R"("}})";
    const std::string expected = "[Pelvane] SSE client client-1 buffer full, dropping message\n";
    bool logged = false;
    // The queue holds 64 answers, so the first drop can come with post 65 at the earliest, and
    // later by what the stream has already taken. The cap of 400 posts, about 100 MiB, ends the
    // loop if no drop is ever logged.
    for (int i = 0; i < 400 && ! logged; ++i)
    {
        auto res = post ("/message?sessionId=client-1", body);
        ASSERT_TRUE (res);
        ASSERT_EQ (res->status, 200);
        // The expected length is that of the error with an empty name plus 262,144 for the echoed
        // name, so the posting client gets its full answer whether or not the stream's copy was
        // dropped.
        ASSERT_EQ (res->body.size(), std::string (R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: "}})").size() + name.size());
        logged = support::readFile (logPath).value().find (expected) != std::string::npos;
    }
    // The old descriptor goes back before logFd is closed below. The server is still running and
    // would otherwise log to a closed number.
    support::setLogFd (oldLog);
    const std::string log = support::readFile (logPath).value();
    ::close (logFd);
    std::remove (logPath);
    EXPECT_TRUE (logged) << log.substr (0, 2000);
    // The line carries the time prefix like every other.
    const auto at = log.find (expected);
    ASSERT_NE (at, std::string::npos);
    // Finds the end of the line before. If there is none, the message is on the log's first line,
    // which starts at 0. The distance from the line's start must be 20 characters, the length of
    // the date and time prefix.
    const auto lineStart = log.rfind ('\n', at);
    EXPECT_EQ (at - (lineStart == std::string::npos ? 0 : lineStart + 1), std::string ("2026/01/05 14:03:07 ").size());

    stalled.close(); // unblocks the stream's write so the server can stop
}

TEST_F (SseServerTest, BodiesAboveTheLimitGet413AndAClosedConnection)
{
    const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
    const std::string pong = R"({"jsonrpc":"2.0","id":3,"result":{}})";
    const std::size_t limit = mcp::SSEServer::maxBodyBytes;
    ASSERT_EQ (limit, 1048576u);
    // Trailing spaces keep the body valid JSON. The request has 40 bytes, so a body of 1,048,576
    // gets 1,048,536 spaces. A size below 40 would wrap around, as the subtraction is unsigned.
    const auto padded = [&] (std::size_t size) { return ping + std::string (size - ping.size(), ' '); };
    // Writes each part as its size in hexadecimal, CRLF, the data and CRLF, and ends with a part
    // of size 0. A body of 1,048,577 bytes becomes 16 parts marked 10000 and one marked 1.
    const auto chunked = [] (const std::string& body) {
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += 65536)
        {
            const std::string part = body.substr (at, 65536);
            char size[16];
            std::snprintf (size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };

    // The rows pair the largest accepted size with one byte more. A chunked body of exactly the
    // limit is accepted although its framing makes it longer on the wire, so the limit counts body
    // bytes. The other paths show that it applies outside /message as well.
    const struct
    {
        std::string path;
        std::size_t size;
        bool chunkedBody;
        bool refused;
    } rows[] = {
        { "/message", limit, false, false },
        { "/message", limit + 1, false, true },
        { "/message", limit, true, false },
        { "/message", limit + 1, true, true },
        { "/health", limit + 1, false, true },
        { "/health", limit + 1, true, true },
        { "/elsewhere", limit + 1, true, true },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.path + " " + std::to_string (r.size) + (r.chunkedBody ? " chunked" : ""));
        Conn c (port);
        ASSERT_TRUE (c.ok);
        const std::string body = padded (r.size);
        std::string request = "POST " + r.path + " HTTP/1.1\r\nHost: " + host() + "\r\n";
        request += r.chunkedBody ? "Transfer-Encoding: chunked\r\n\r\n" + chunked (body)
                                 : "Content-Length: " + std::to_string (body.size()) + "\r\n\r\n" + body;
        // The server may stop reading at the limit, so the rest is sent
        // without waiting for it to be taken.
        std::thread sender ([&] {
            std::size_t done = 0;
            while (done < request.size())
            {
                // Once the server has closed the connection, sending would raise SIGPIPE and end
                // the whole test program. MSG_NOSIGNAL turns that into an error return, which ends
                // the loop. One call may also take just part of the data, hence the running
                // offset.
                const ssize_t n = ::send (c.fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t> (n);
            }
        });
        if (r.refused)
        {
            EXPECT_TRUE (c.readUntil ("Payload Too Large\n")) << c.data.substr (0, 300);
            EXPECT_EQ (c.data.rfind ("HTTP/1.1 413 ", 0), 0u) << c.data.substr (0, 300);
            EXPECT_NE (c.data.find ("Connection: close\r\n"), std::string::npos);
            // Nothing after the answer: the unread rest is never taken for a request.
            c.readUntil (std::string (1, '\0'), 300ms);
            // The answers contain no zero byte, so the read above goes on until the peer closes or
            // 300 ms pass. The search starts at 1 to skip the status line at the front; any later
            // match would be a second answer.
            EXPECT_EQ (c.data.find ("HTTP/1.1", 1), std::string::npos) << c.data.substr (0, 600);
        }
        else
        {
            EXPECT_TRUE (c.readUntil (pong)) << c.data.substr (0, 300);
            EXPECT_EQ (c.data.rfind ("HTTP/1.1 200 ", 0), 0u);
        }
        c.close();
        sender.join();
    }

    // A length declared above the limit is refused before any of the body is
    // sent, also when the client asks first.
    for (const std::string expect : { "", "Expect: 100-continue\r\n" })
    {
        Conn c (port);
        // Declares 200 MiB and sends none of it, so a server that waited for the body before
        // deciding would leave readUntil to run out of time.
        c.send ("POST /message HTTP/1.1\r\nHost: " + host() + "\r\n" + expect + "Content-Length: 209715200\r\n\r\n");
        EXPECT_TRUE (c.readUntil ("Payload Too Large\n")) << c.data;
        EXPECT_EQ (c.data.rfind ("HTTP/1.1 413 ", 0), 0u) << c.data;
        char byte;
        // A return of 0 means that the server closed the connection in an orderly way, with
        // nothing left behind the answer.
        EXPECT_EQ (::read (c.fd, &byte, 1), 0) << "the connection stays open";
    }

    // The server goes on answering.
    auto res = post ("/message", ping);
    ASSERT_TRUE (res);
    EXPECT_EQ (res->body, pong);
}
