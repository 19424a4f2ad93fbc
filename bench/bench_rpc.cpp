// Control latency of the real server (virtual device, private HOME, free
// port) next to two plain servers on the same loopback, in the same run: a
// line echo, and a reference JSON-RPC server that parses each line, calls
// its method through a map and sends the replies of one read together.
// Sequential round trips, parallel and pipelined throughput, a burst of
// connects, and the server's CPU use at rest. Prints figures only; nothing is
// asserted. The last line is "pipelined/reference: <ratio>", for the time
// until the last reply of 100 pings written at once.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"

#include <nlohmann/json.hpp>

namespace
{
using bench::Clock;
using bench::LineConnection;
using bench::ServerChild;
using bench::freePort;
using bench::loopback;
using bench::millisSince;

// A poll loop on its own thread that answers the complete lines of each
// read with one text, sent together.
class LineServer
{
public:
    LineServer() = default;
    virtual ~LineServer() = default;

    // The serving thread captures this and the object owns a socket, so a copy could not work.
    LineServer (const LineServer&) = delete;
    LineServer& operator= (const LineServer&) = delete;

    // Zero until start() has run, then the port the kernel chose.
    int port = 0;

protected:
    // Opens the socket and starts serving; called by the constructor of the
    // most derived class, once answer() can run.
    void start()
    {
        // Non-blocking, so accept4 returns at once if a client has gone away between the poll and
        // the accept.
        listenFd = socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int on = 1;
        setsockopt (listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof (on));
        // Binding to port 0 lets the kernel pick a free one, and getsockname then writes the real
        // number into the same address.
        auto address = loopback (0);
        socklen_t length = sizeof (address);
        if (bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || listen (listenFd, SOMAXCONN) != 0
            || getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            throw std::runtime_error ("reference server could not listen");
        port = ntohs (address.sin_port);
        // Started last, because run() uses listenFd from its first pass.
        thread = std::thread ([this] { run(); });
    }

    // Stops serving; called by the destructor of the most derived class.
    void finish()
    {
        // The loop looks at this flag at least every 50 ms when idle, so the join is short. The
        // socket is closed only after the join, so that run() never polls a closed descriptor. The
        // join must come before the derived part is gone, as run() calls answer().
        stopping = true;
        if (thread.joinable())
            thread.join();
        close (listenFd);
    }

    // The replies to complete lines, each with its newline.
    virtual std::string answer (const std::string& lines) = 0;

private:
    // One accepted connection; pending holds the bytes after the last newline, the start of a line
    // still on its way.
    struct Client
    {
        int fd;
        std::string pending;
    };

    void run()
    {
        std::vector<Client> clients;
        while (! stopping)
        {
            // Rebuilt on each pass: entry 0 is the listening socket and entry i belongs to
            // clients[i - 1]. The read loop below relies on that offset.
            std::vector<pollfd> fds { { listenFd, POLLIN, 0 } };
            for (const auto& client : clients)
                fds.push_back ({ client.fd, POLLIN, 0 });
            // A timeout or an interrupted poll goes back to the loop condition, which is how a
            // stop request is noticed.
            if (::poll (fds.data(), fds.size(), 50) <= 0)
                continue;

            if (fds[0].revents != 0)
            {
                // One connection is accepted per pass; others stay queued and make the next poll
                // return at once. With flags 0 the new socket is blocking, so the send below waits
                // when the peer reads slowly.
                const int fd = accept4 (listenFd, nullptr, nullptr, 0);
                if (fd >= 0)
                {
                    const int on = 1;
                    // Without this, a small reply could be held back until the peer acknowledges
                    // the previous one, and that delay would end up in the latency figures.
                    setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
                    // Appending keeps the offset between fds and clients intact. The new client
                    // has no entry in fds yet, so it is first read on the next pass.
                    clients.push_back ({ fd, {} });
                }
            }

            for (std::size_t i = 1; i < fds.size(); ++i)
            {
                if (fds[i].revents == 0)
                    continue;
                auto& client = clients[i - 1];
                char chunk[4095];   // the real server's receive size
                const ssize_t n = recv (client.fd, chunk, sizeof (chunk), 0);
                // Zero means that the peer closed, a negative value an error; both end the
                // connection. It is only marked with -1 here, because erasing it inside the loop
                // would shift the clients that follow against their fds entries.
                if (n <= 0)
                {
                    close (client.fd);
                    client.fd = -1;
                    continue;
                }
                client.pending.append (chunk, static_cast<std::size_t> (n));
                // Everything up to the last newline is answered in one go. If "a", newline, "b",
                // newline, "c" has arrived, answer() gets the first two lines and "c" stays
                // pending until its newline comes.
                const auto lastNewline = client.pending.rfind ('\n');
                if (lastNewline == std::string::npos)
                    continue;
                const auto replies = answer (client.pending.substr (0, lastNewline + 1));
                client.pending.erase (0, lastNewline + 1);
                std::size_t sent = 0;
                while (sent < replies.size())
                {
                    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a
                    // closed peer into an error return; otherwise SIGPIPE would end the whole
                    // benchmark.
                    const ssize_t written = send (client.fd, replies.data() + sent, replies.size() - sent, MSG_NOSIGNAL);
                    if (written <= 0)
                        break;
                    sent += static_cast<std::size_t> (written);
                }
            }
            // Runs after the read loop, when no index into clients is in use any more.
            std::erase_if (clients, [] (const Client& client) { return client.fd < 0; });
        }
        for (const auto& client : clients)
            close (client.fd);
    }

    int listenFd = -1;
    // Atomic because the owner's thread sets it while the serving thread reads it.
    std::atomic<bool> stopping { false };
    std::thread thread;
};

// Sends every line straight back.
class EchoServer : public LineServer
{
public:
    EchoServer() { start(); }
    ~EchoServer() override { finish(); }

private:
    // No parsing at all, so its round trip shows the cost of sockets and thread wake-ups alone.
    std::string answer (const std::string& lines) override { return lines; }
};

// Parses each line as JSON-RPC, calls its method through a map and answers
// with a compact reply, as the real server does for "ping".
class ReferenceJsonRpcServer : public LineServer
{
public:
    ReferenceJsonRpcServer()
    {
        // The map is filled before start() and not changed afterwards, which is why the serving
        // thread can read it without a lock.
        methods["ping"] = [] (const nlohmann::json&) { return nlohmann::json ("pong"); };
        start();
    }
    ~ReferenceJsonRpcServer() override { finish(); }

private:
    std::string answer (const std::string& lines) override
    {
        std::string replies;
        std::size_t start = 0;
        // The text passed in ends with a newline, as run() cuts it there, so no partial line is
        // left over after the loop. Empty lines get no reply.
        for (auto newline = lines.find ('\n'); newline != std::string::npos; newline = lines.find ('\n', start))
        {
            const auto line = lines.substr (start, newline - start);
            start = newline + 1;
            if (line.empty())
                continue;
            nlohmann::json reply { { "jsonrpc", "2.0" } };
            try
            {
                const auto request = nlohmann::json::parse (line);
                // value() falls back to 0 when the id is absent, but throws when the request is
                // not an object or the id is not a number.
                reply["id"] = request.value ("id", 0);
                const auto method = methods.find (request.value ("method", std::string()));
                if (method == methods.end())
                    reply["error"] = { { "code", -32601 }, { "message", "Method not found" } };
                else
                    reply["result"] = method->second (request.contains ("params") ? request["params"] : nlohmann::json::object());
            }
            catch (const nlohmann::json::exception& e)
            {
                // Reached for malformed JSON and also for fields of the wrong type. The id is set
                // again because the exception may have come before or after it was filled in.
                reply["id"] = 0;
                reply["error"] = { { "code", -32700 }, { "message", e.what() } };
            }
            // dump() without an indent puts the object on one line and escapes newlines inside
            // strings, so one reply is exactly one line for the reader.
            replies += reply.dump() + "\n";
        }
        return replies;
    }

    std::map<std::string, std::function<nlohmann::json (const nlohmann::json&)>> methods;
};

std::string pingRequest (int id)
{
    // The newline sits in an ordinary literal of its own, since inside the raw string it would be
    // a backslash and an n. A request is 40 bytes plus the digits of its id.
    return R"({"jsonrpc":"2.0","id":)" + std::to_string (id) + R"(,"method":"ping"})" "\n";
}

struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
};

// The index is rounded down: for 5000 samples p50 is entry 2499 and p99 entry 4949 of the sorted
// list. At least one sample is needed, because size() - 1 wraps round on an empty vector.
Percentiles percentiles (std::vector<double> samples)
{
    std::sort (samples.begin(), samples.end());
    const auto at = [&] (double q) { return samples[static_cast<std::size_t> (q * static_cast<double> (samples.size() - 1))]; };
    return { at (0.50), at (0.99) };
}

// Only one request is outstanding at a time, so each sample is a full round trip with no queueing
// behind other requests.
Percentiles sequentialRoundTrips (int port, int count)
{
    LineConnection connection (port);
    std::vector<double> samples;
    samples.reserve (static_cast<std::size_t> (count));
    for (int i = 0; i < count + 100; ++i)   // the first 100 warm up
    {
        const auto start = Clock::now();
        connection.send (pingRequest (i));
        connection.readLine();
        if (i >= 100)
            samples.push_back (millisSince (start));
    }
    return percentiles (samples);
}

double parallelRequestsPerSecond (int port, int clients, int requestsEach)
{
    // All connections are opened before the clock starts, so connecting is not part of the rate.
    std::vector<std::unique_ptr<LineConnection>> connections;
    for (int i = 0; i < clients; ++i)
        connections.push_back (std::make_unique<LineConnection> (port));

    const auto start = Clock::now();
    std::vector<std::thread> threads;
    // Each thread holds a reference to its own element. That works because the vector no longer
    // grows and the threads are joined before it is destroyed.
    for (auto& connection : connections)
        threads.emplace_back ([&connection, requestsEach] {
            for (int i = 0; i < requestsEach; ++i)
            {
                connection->send (pingRequest (i));
                connection->readLine();
            }
        });
    for (auto& thread : threads)
        thread.join();
    // The rate counts up to the slowest thread: 10 clients with 1000 requests each in 500 ms give
    // 20000 per second.
    return clients * requestsEach / (millisSince (start) / 1000.0);
}

double pipelinedRequestsPerSecond (int port, int total, int inFlight)
{
    LineConnection connection (port);
    const auto start = Clock::now();
    int sent = 0;
    std::string batch;
    // Fills the window with one write; if total is smaller than inFlight, everything goes out
    // here.
    for (; sent < inFlight && sent < total; ++sent)
        batch += pingRequest (sent);
    connection.send (batch);

    for (int received = 0; received < total; ++received)
    {
        connection.readLine();
        // Each reply read releases one new request, so the window stays full. With 20000 in total
        // and 100 in flight, the first 19900 replies each send one, and the last 100 are only
        // read.
        if (sent < total)
            connection.send (pingRequest (sent++));
    }
    return total / (millisSince (start) / 1000.0);
}

// Milliseconds from writing `pings` requests at once until the last reply,
// median over the rounds (after a few to warm up).
double pipelinedBurstMillis (int port, int pings, int rounds)
{
    LineConnection connection (port);
    // Built once outside the timed part. For 100 pings it is 10 x 41 + 90 x 42 = 4190 bytes, more
    // than the 4095 the reference server takes per read, so that server needs at least two reads
    // for a burst.
    std::string burst;
    for (int i = 0; i < pings; ++i)
        burst += pingRequest (i);

    std::vector<double> samples;
    // The first 20 rounds run but are not counted.
    for (int round = 0; round < rounds + 20; ++round)
    {
        const auto start = Clock::now();
        connection.send (burst);
        for (int i = 0; i < pings; ++i)
            connection.readLine();
        if (round >= 20)
            samples.push_back (millisSince (start));
    }
    return percentiles (samples).p50;
}

// Milliseconds from the first connect until every client has its reply.
double burstOfConnects (int port, int clients)
{
    const auto address = loopback (port);
    std::vector<pollfd> fds;
    // Runs parallel to fds: the same index is the same client in both.
    std::vector<int> stage (static_cast<std::size_t> (clients), 0);   // 0 connecting, 1 waiting, 2 answered
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i)
    {
        const int fd = socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // On a non-blocking socket this returns before the handshake is done, so all clients
        // connect at the same time. POLLOUT then reports when each connection is ready.
        connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address));
        fds.push_back ({ fd, POLLOUT, 0 });
    }

    int answered = 0;
    // The 100 ms poll timeout makes sure the 30 s limit is looked at even when no socket stirs.
    while (answered < clients && millisSince (start) < 30000.0)
    {
        ::poll (fds.data(), fds.size(), 100);
        for (int i = 0; i < clients; ++i)
        {
            auto& fd = fds[static_cast<std::size_t> (i)];
            if (fd.revents == 0)
                continue;
            auto& state = stage[static_cast<std::size_t> (i)];
            if (state == 0)
            {
                const auto line = pingRequest (i);
                ::send (fd.fd, line.data(), line.size(), MSG_NOSIGNAL);
                // From here only a reply matters. A connected socket is almost always writable, so
                // keeping POLLOUT would make every poll return at once.
                fd.events = POLLIN;
                state = 1;
            }
            else if (state == 1)
            {
                char chunk[256];
                // Any bytes count as the answer; the text itself is not looked at.
                if (recv (fd.fd, chunk, sizeof (chunk), 0) > 0)
                {
                    // With no events requested, an answered socket stops waking the poll for data.
                    // Should a hang-up still be reported, stage 2 matches neither branch.
                    fd.events = 0;
                    state = 2;
                    ++answered;
                }
            }
        }
    }
    // Taken before the sockets are closed, so the closing is not measured.
    const double elapsed = millisSince (start);
    for (const auto& fd : fds)
        close (fd.fd);
    // A negative result means that the time ran out; main tests for it before printing.
    return answered == clients ? elapsed : -1.0;
}

void printMillis (const std::string& label, const Percentiles& figures)
{
    std::cout << label << ": p50 " << figures.p50 << " ms, p99 " << figures.p99 << " ms\n";
}
} // namespace

int main (int argc, char** argv)
{
    // The first argument replaces the server path built in at compile time.
    const std::string binary = argc > 1 ? argv[1] : NUV_SERVER_BINARY;
    std::cout << std::fixed << std::setprecision (3);

    // The two plain servers run as threads of this process and stay up through all measurements.
    // The tests follow one another, so no two servers are under load at once.
    EchoServer echo;
    ReferenceJsonRpcServer reference;
    ServerChild server (binary);

    const auto echoPing = sequentialRoundTrips (echo.port, 5000);
    const auto serverPing = sequentialRoundTrips (server.port, 5000);
    printMillis ("echo 5000 sequential round trips", echoPing);
    printMillis ("ping 5000 sequential round trips", serverPing);

    const auto referencePing = sequentialRoundTrips (reference.port, 5000);
    printMillis ("reference 5000 sequential round trips", referencePing);

    const double serverBurst = pipelinedBurstMillis (server.port, 100, 500);
    const double referenceBurst = pipelinedBurstMillis (reference.port, 100, 500);
    std::cout << "ping 100 pipelined, to the last reply: p50 " << serverBurst << " ms\n";
    std::cout << "reference 100 pipelined, to the last reply: p50 " << referenceBurst << " ms\n";

    // The precision set on cout stays until it is changed, so each group of figures sets its own.
    std::cout << std::setprecision (0);
    std::cout << "ping 10 clients x 1000 in parallel: " << parallelRequestsPerSecond (server.port, 10, 1000)
              << " requests/s\n";
    std::cout << "ping 20000 pipelined, 100 in flight: " << pipelinedRequestsPerSecond (server.port, 20000, 100)
              << " requests/s\n";

    std::cout << std::setprecision (1);
    const double connects = burstOfConnects (server.port, 100);
    if (connects < 0)
        std::cout << "100 simultaneous connects: not all answered within 30 s\n";
    else
        std::cout << "100 simultaneous connects, all answered: " << connects << " ms\n";

    std::this_thread::sleep_for (std::chrono::milliseconds (500));   // let the burst's clients go
    const double cpuBefore = server.cpuSeconds();
    std::this_thread::sleep_for (std::chrono::seconds (10));
    const double cpuAfter = server.cpuSeconds();
    // CPU seconds used, divided by the 10 s of waiting: 0.05 s would print as 0.50 %.
    std::cout << std::setprecision (2) << "idle CPU over 10 s: " << (cpuAfter - cpuBefore) / 10.0 * 100.0
              << " % of one core\n";

    // Ratios of times, so above 1 means that the real server is slower than the plain one.
    std::cout << "ping/echo p50: " << serverPing.p50 / echoPing.p50 << "\n";
    std::cout << "ping/reference p50: " << serverPing.p50 / referencePing.p50 << "\n";
    std::cout << "pipelined/reference: " << serverBurst / referenceBurst << std::endl;
    return 0;
}
