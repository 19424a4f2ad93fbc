// In-process tests of the control server: a real IPCServer on a free
// loopback port, polled by the test, with test-only methods registered.

#include "rpc/Announce.h"
#include "rpc/IPCServer.h"
#include "decks/DeckManager.h"
#include "meters/MeterManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "plugins/PluginManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "support/Params.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServerProcess.h"

#include "engine/DeviceManager.h"
#include "engine/Engine.h"
#include "engine/OutputDevice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// dump() without an indent writes no line breaks and escapes those inside strings, so a request is
// always one line. The newline that ends it is added by whoever sends it.
std::string request (int id, const std::string& method, const json& params = json::object())
{
    return json { { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } }.dump();
}

class IPCServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        startServer();
        server->registerMethod ("test.echo", [] (const json& params) { return params; });
        server->registerMethod ("test.typedError", [] (const json&) -> json {
            throw NuvIpcError ("INVALID_PARAMS", "name must not be empty");
        });
        server->registerMethod ("test.runtimeError", [] (const json&) -> json {
            throw std::runtime_error ("Track not found: 42");
        });
        server->registerMethod ("test.readCount", [] (const json& params) -> json {
            return readParam (params, "count", 1) * 2;
        });
        // An int is not a std::exception, so a handler for that type does not catch it.
        server->registerMethod ("test.nonStdThrow", [] (const json&) -> json { throw 42; });
        // Building this JSON string succeeds; it is dump() that throws on the invalid UTF-8. The
        // failure thus comes after the handler has returned, when its reply is written.
        server->registerMethod ("test.badUtf8Result", [] (const json&) -> json { return std::string ("\xff\xfe"); });
        server->registerMethod ("test.twoEvents", [this] (const json&) -> json {
            server->broadcastEvent ("first", { { "n", 1 } });
            server->broadcastEvent ("second", { { "n", 2 } });
            return "done";
        });
        // The lone lead byte makes the event impossible to serialise, so broadcastEvent() throws
        // inside the handler and the return is not reached.
        server->registerMethod ("test.badUtf8Event", [this] (const json&) -> json {
            server->broadcastEvent ("broken", { { "name", std::string ("\xc3") } });
            return "unreachable";
        });
        // The caller picks the size of the reply, which lets a test fill the socket buffers or go
        // past the output limit with one short request.
        server->registerMethod ("test.bigResult", [] (const json& params) -> json {
            return std::string (readParam (params, "bytes", std::size_t { 0 }), 'x');
        });
    }

    void startServer()
    {
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            port = findFreePort();
            server = std::make_unique<IPCServer> (port, transport, trackManager, pluginManager, sceneManager, projectManager,
                                                   deckManager, meterManager, engine);
            if (server->start())
                return;
        }
        FAIL() << "could not start the server on a free port";
    }

    // A connection can be complete for the client while it still waits to be accepted, so this
    // polls until the count rises. It expects a rise of exactly one: connections opened earlier
    // must already be accepted, or one of them would be counted instead.
    std::unique_ptr<JsonLineClient> connectClient()
    {
        const int before = server->getClientCount();
        auto client = std::make_unique<JsonLineClient> (port);
        for (int i = 0; i < 200 && server->getClientCount() == before; ++i)
        {
            server->poll();
            std::this_thread::sleep_for (1ms);
        }
        EXPECT_EQ (server->getClientCount(), before + 1);
        return client;
    }

    // Polls the server until the client has a whole line (or the time is up).
    std::optional<std::string> readLine (JsonLineClient& client, Millis timeout = 2000ms)
    {
        // The loop tests the time last, so even a timeout of zero polls once.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do
        {
            server->poll();
            // The read must not wait: while this thread waited for the client, nobody would poll
            // the server that has to produce the line.
            if (auto line = client.readLine (0ms))
                return line;
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // Runs the server without reading from any client, so replies pile up for clients that nobody
    // reads.
    void pollFor (Millis duration)
    {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < deadline)
        {
            server->poll();
            std::this_thread::sleep_for (1ms);
        }
    }

    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "NUV Audio Engine" };
    Transport transport { nullptr };
    TrackManager trackManager { nullptr };
    PluginManager pluginManager { engine };
    SceneManager sceneManager { nullptr };
    ProjectManager projectManager { engine };
    DeckManager deckManager { nullptr, engine };
    MeterManager meterManager { nullptr, engine, deckManager };
    int port = 0;
    std::unique_ptr<IPCServer> server;
};

TEST_F (IPCServerTest, RepliesAreCompactWithSortedKeysAndExactNumbers)
{
    auto client = connectClient();
    // The values cover what could change on the way: 120.0 must keep its decimal point while 1
    // stays an integer, and the umlauts must return as raw UTF-8 rather than as escapes.
    const json params = { { "zeta", 1 }, { "alpha", 120.0 }, { "mid", "Grüße" }, { "half", 0.5 },
                          { "nested", { { "b", true }, { "a", nullptr } } } };
    client->sendLine (request (1, "test.echo", params));
    EXPECT_EQ (readLine (*client),
               R"({"id":1,"jsonrpc":"2.0","result":{"alpha":120.0,"half":0.5,"mid":"Grüße","nested":{"a":null,"b":true},"zeta":1}})");
}

TEST_F (IPCServerTest, NonFiniteResultIsWrittenAsNull)
{
    // JSON has no way to write NaN, so the serialiser puts null in its place and the request still
    // succeeds.
    server->registerMethod ("test.nan", [] (const json&) -> json { return { { "v", std::nan ("") } }; });
    auto client = connectClient();
    client->sendLine (request (3, "test.nan"));
    EXPECT_EQ (readLine (*client), R"({"id":3,"jsonrpc":"2.0","result":{"v":null}})");
}

TEST_F (IPCServerTest, ParamsReachTheHandlerAsSentOrAsAnEmptyObject)
{
    auto client = connectClient();

    // The request has no params member at all; the echo shows that the handler was given an empty
    // object, not null.
    client->sendLine (R"({"jsonrpc":"2.0","id":1,"method":"test.echo"})");
    EXPECT_EQ (readLine (*client), R"({"id":1,"jsonrpc":"2.0","result":{}})");

    client->sendLine (R"({"jsonrpc":"2.0","id":2,"method":"test.echo","params":[1,"two"]})");
    EXPECT_EQ (readLine (*client), R"({"id":2,"jsonrpc":"2.0","result":[1,"two"]})");

    // Reading a key from an array fails inside the handler.
    client->sendLine (R"({"jsonrpc":"2.0","id":3,"method":"test.readCount","params":[1]})");
    // After a timeout there is no line, and the fallback text gives the parser valid JSON; the
    // lookups below then fail the test.
    const auto reply = json::parse (readLine (*client).value_or ("null"));
    EXPECT_EQ (reply["id"], 3);
    EXPECT_EQ (reply["error"]["code"], -32603);
    EXPECT_EQ (reply["error"]["data"], (json { { "errorCode", "INTERNAL_ERROR" } }));
}

// All three failures share the code -32603 and differ in errorCode: the typed error keeps its own
// INVALID_PARAMS, while a plain exception and a JSON type error both become INTERNAL_ERROR.
TEST_F (IPCServerTest, HandlerFailuresBecomeInternalErrorReplies)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        { request (5, "test.typedError"),
          R"({"error":{"code":-32603,"data":{"errorCode":"INVALID_PARAMS"},"message":"name must not be empty"},"id":5,"jsonrpc":"2.0"})" },
        { request (6, "test.runtimeError"),
          R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"Track not found: 42"},"id":6,"jsonrpc":"2.0"})" },
        // A parameter of the wrong JSON type fails with the reader's text.
        { request (7, "test.readCount", { { "count", "three" } }),
          R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"[json.exception.type_error.302] type must be number, but is string"},"id":7,"jsonrpc":"2.0"})" },
    };

    auto client = connectClient();
    for (const auto& [line, expected] : cases)
    {
        client->sendLine (line);
        EXPECT_EQ (readLine (*client), expected) << line;
    }
}

TEST_F (IPCServerTest, HandlerOutcomesAreLogged)
{
    auto client = connectClient();
    nuvtest::captureLogOutput();
    client->sendLine (request (1, "test.echo"));
    readLine (*client);
    client->sendLine (request (2, "test.typedError"));
    readLine (*client);
    client->sendLine (request (3, "test.runtimeError"));
    readLine (*client);
    const auto out = nuvtest::takeLogOutput();

    // Both lines are searched for as one string, so nothing else may be logged between the call
    // and its completion.
    EXPECT_NE (out.find ("[IPCServer] Calling method: test.echo\n[IPCServer] Method completed: test.echo\n"),
               std::string::npos);
    EXPECT_NE (out.find ("[IPCServer] Method typed error: test.typedError - INVALID_PARAMS: name must not be empty\n"),
               std::string::npos);
    EXPECT_NE (out.find ("[IPCServer] Method exception: test.runtimeError - Track not found: 42\n"), std::string::npos);
}

TEST_F (IPCServerTest, FailuresWithoutAReplyAreContainedAndTheNextLineIsAnswered)
{
    // Each bad line shares its segment with a good request that must still
    // be answered in the same poll.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { request (1, "test.nonStdThrow"),
          "[NUV-AudioEngine] FATAL: Uncaught non-std exception in main loop — continuing\n" },
        { request (1, "test.badUtf8Result"), "[NUV-AudioEngine] FATAL: Uncaught std::exception in main loop: "
                                             "[json.exception.type_error.316] invalid UTF-8 byte" },
    };

    auto client = connectClient();
    for (const auto& [badLine, expectedLog] : cases)
    {
        nuvtest::captureLogErrors();
        // Both requests go out in a single send, and the server is polled just once afterwards.
        // The first line read back has id 9, which shows that the bad request got no reply and did
        // not take the rest of the input with it.
        client->sendRaw (badLine + "\n" + request (9, "test.echo", { { "ok", true } }) + "\n");
        server->poll();
        const auto reply = client->readLine (1000ms);
        const auto err = nuvtest::takeLogErrors();

        EXPECT_EQ (reply, R"({"id":9,"jsonrpc":"2.0","result":{"ok":true}})") << badLine;
        EXPECT_NE (err.find (expectedLog), std::string::npos) << err;
    }
}

// Events are sent while the handler still runs and the reply only once it has returned, which
// fixes the order the caller sees. The other client gets the same two events and then silence.
TEST_F (IPCServerTest, EventsRaisedByAHandlerArriveBeforeItsReplyOnEveryClient)
{
    auto caller = connectClient();
    auto other = connectClient();

    caller->sendLine (request (4, "test.twoEvents"));
    EXPECT_EQ (readLine (*caller), R"({"jsonrpc":"2.0","method":"event.first","params":{"n":1}})");
    EXPECT_EQ (readLine (*caller), R"({"jsonrpc":"2.0","method":"event.second","params":{"n":2}})");
    EXPECT_EQ (readLine (*caller), R"({"id":4,"jsonrpc":"2.0","result":"done"})");

    EXPECT_EQ (readLine (*other), R"({"jsonrpc":"2.0","method":"event.first","params":{"n":1}})");
    EXPECT_EQ (readLine (*other), R"({"jsonrpc":"2.0","method":"event.second","params":{"n":2}})");
    EXPECT_EQ (readLine (*other, 200ms), std::nullopt) << "the reply goes only to the caller";
}

// Everything one poll produces, for two clients whose lines arrived
// together: each client's replies in the order of its lines, each event
// before the reply of the handler that raised it, on every client, and all
// of it out by the end of that one poll.
TEST_F (IPCServerTest, OnePollAnswersEveryPipelinedLineInOrderOnEveryClient)
{
    auto first = connectClient();
    auto second = connectClient();

    std::string firstLines;
    for (int id = 1; id <= 30; ++id)
        firstLines += request (id, id == 10 ? "test.twoEvents" : "test.echo", { { "n", id } }) + "\n";
    firstLines += "\n" + request (31, "test.echo") + "\r\n" + "{broken\n" + request (32, "test.runtimeError") + "\n";
    ASSERT_LT (firstLines.size(), IPCServer::receiveChunkBytes) << "one receive takes it all";
    first->sendRaw (firstLines);
    second->sendRaw (request (40, "test.echo") + "\n" + request (41, "test.twoEvents") + "\n");
    std::this_thread::sleep_for (50ms);   // both have arrived

    server->poll();

    const std::string eventOne = R"({"jsonrpc":"2.0","method":"event.first","params":{"n":1}})";
    const std::string eventTwo = R"({"jsonrpc":"2.0","method":"event.second","params":{"n":2}})";
    const auto reply = [] (int id, const std::string& result) {
        return R"({"id":)" + std::to_string (id) + R"(,"jsonrpc":"2.0","result":)" + result + "}";
    };

    std::vector<std::string> expectedFirst;
    for (int id = 1; id <= 30; ++id)
    {
        if (id == 10)
        {
            expectedFirst.insert (expectedFirst.end(), { eventOne, eventTwo, reply (10, R"("done")") });
            continue;
        }
        expectedFirst.push_back (reply (id, R"({"n":)" + std::to_string (id) + "}"));
    }
    expectedFirst.push_back (reply (31, "{}"));
    expectedFirst.push_back (
        R"({"error":{"code":-32700,"message":"JSON parse error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{b'; expected string literal"},"id":0,"jsonrpc":"2.0"})");
    expectedFirst.push_back (
        R"({"error":{"code":-32603,"data":{"errorCode":"INTERNAL_ERROR"},"message":"Track not found: 42"},"id":32,"jsonrpc":"2.0"})");
    // The second client's handler ran after all of these.
    expectedFirst.insert (expectedFirst.end(), { eventOne, eventTwo });

    const std::vector<std::string> expectedSecond { eventOne, eventTwo, reply (40, "{}"), eventOne, eventTwo,
                                                    reply (41, R"("done")") };

    // No more polls: what is not in the sockets now was held back.
    const auto drain = [] (JsonLineClient& client, std::size_t count) {
        std::vector<std::string> lines;
        while (lines.size() < count)
            if (auto line = client.readLine (500ms))
                lines.push_back (*line);
            else
                break;
        return lines;
    };
    EXPECT_EQ (drain (*first, expectedFirst.size()), expectedFirst);
    EXPECT_EQ (drain (*second, expectedSecond.size()), expectedSecond);
    EXPECT_EQ (first->readLine (100ms), std::nullopt);
    EXPECT_EQ (second->readLine (100ms), std::nullopt);
}

// Far more than one receive: lines cut across receives, every one answered
// once, in order, one per line, while the client reads as the replies come.
TEST_F (IPCServerTest, ThousandsOfPipelinedRequestsInOneWriteAreAnsweredInOrder)
{
    auto client = connectClient();
    constexpr int count = 3000;
    std::string lines;
    for (int id = 1; id <= count; ++id)
        lines += request (id, "test.echo", { { "pad", std::string (static_cast<std::size_t> (id % 97), 'p') } }) + "\n";

    std::thread writer ([&] { client->sendRaw (lines); });
    std::vector<int> ids;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ids.size() < count && std::chrono::steady_clock::now() < deadline)
        if (auto line = readLine (*client, 10ms))
        {
            const auto message = json::parse (*line, nullptr, false);
            ASSERT_FALSE (message.is_discarded()) << *line;
            const int id = message["id"].get<int>();
            ASSERT_EQ (message["result"]["pad"].get<std::string>().size(), static_cast<std::size_t> (id % 97)) << *line;
            ids.push_back (id);
        }
    writer.join();

    std::vector<int> expected (count);
    std::iota (expected.begin(), expected.end(), 1);
    EXPECT_EQ (ids, expected);
}

TEST_F (IPCServerTest, AnEventThatCannotBeSerialisedFailsItsHandler)
{
    auto client = connectClient();
    client->sendLine (request (8, "test.badUtf8Event"));
    // The error reply has to be the first line the client sees: the event is serialised before any
    // of it is sent, so no half-written line comes ahead of it.
    const auto reply = json::parse (readLine (*client).value_or ("null"));
    EXPECT_EQ (reply["id"], 8);
    EXPECT_EQ (reply["error"]["code"], -32603);
    EXPECT_EQ (reply["error"]["data"]["errorCode"], "INTERNAL_ERROR");
    EXPECT_EQ (readLine (*client, 200ms), std::nullopt) << "nothing of the event was sent";
}

TEST_F (IPCServerTest, EventsWithNonAsciiTextTravelAsRawUtf8)
{
    auto client = connectClient();
    server->broadcastEvent ("trackStateChanged", { { "name", "Bässe – 低音" } });
    // The client is read directly, without a poll in between, so the broadcast itself must have
    // written the event to the socket.
    EXPECT_EQ (client->readLine (1000ms),
               R"({"jsonrpc":"2.0","method":"event.trackStateChanged","params":{"name":"Bässe – 低音"}})");
}

TEST_F (IPCServerTest, BroadcastWithoutClientsDoesNothing)
{
    EXPECT_NO_THROW (server->broadcastEvent ("nobodyListens", json::object()));
}

// Three threads send 200 events each while this thread answers 50 requests on the same connection.
// The reader sorts the lines it gets: an id marks a reply, no id an event, and anything that does
// not parse is torn. The totals must be exactly 50 and 600.
TEST_F (IPCServerTest, EventsFromOtherThreadsNeverInterleaveWithReplies)
{
    auto client = connectClient();
    constexpr int eventsPerThread = 200;
    constexpr int requests = 50;
    // Long lines give a write that is not held together by the lock more chance to be split by
    // another.
    const std::string padding (3000, 'p');

    // The client reads on its own thread so that a full socket never stalls
    // the threads that hold the server lock while writing.
    std::atomic<int> replies { 0 }, events { 0 }, tornLines { 0 };
    std::atomic<bool> readerDone { false };
    std::thread reader ([&] {
        // The deadline ends the reader even if lines are lost. Without it the polling loop below,
        // which waits for readerDone, would never finish.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while ((replies < requests || events < 3 * eventsPerThread) && std::chrono::steady_clock::now() < deadline)
            if (auto line = client->readLine (10ms))
            {
                // Parsing without exceptions lets a torn line be counted. An exception leaving
                // this thread would end the whole test process.
                const auto message = json::parse (*line, nullptr, false);
                if (message.is_discarded())
                    ++tornLines;
                else if (message.contains ("id"))
                    ++replies;
                else
                    ++events;
            }
        readerDone = true;
    });

    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back ([&, t] {
            for (int i = 0; i < eventsPerThread; ++i)
                server->broadcastEvent ("tick", { { "thread", t }, { "i", i }, { "pad", padding } });
        });

    for (int id = 1; id <= requests; ++id)
        client->sendLine (request (id, "test.echo", { { "pad", padding } }));
    while (! readerDone)
    {
        server->poll();
        std::this_thread::sleep_for (1ms);
    }
    for (auto& sender : senders)
        sender.join();
    reader.join();

    EXPECT_EQ (tornLines, 0);
    EXPECT_EQ (replies, requests);
    EXPECT_EQ (events, 3 * eventsPerThread);
}

TEST_F (IPCServerTest, ABigReplyReachesASlowReaderWhole)
{
    auto client = connectClient();
    // At 8388608 bytes the reply is more than the socket takes at once, so it has to leave in
    // parts over many polls.
    constexpr std::size_t bytes = 8 * 1024 * 1024;
    client->sendLine (request (1, "test.bigResult", { { "bytes", bytes } }));

    std::optional<std::string> reply;
    std::atomic<bool> readerDone { false };
    std::thread reader ([&] {
        std::this_thread::sleep_for (300ms);   // let the send buffer fill first
        // The reply is stored before the flag is set, and the test looks at it only after join(),
        // so the two threads never touch it at the same time.
        reply = client->readLine (10000ms);
        readerDone = true;
    });
    while (! readerDone)   // the rest of the reply goes out as the socket takes it
        pollFor (10ms);
    reader.join();

    ASSERT_TRUE (reply.has_value());
    const auto message = json::parse (*reply);
    EXPECT_EQ (message["result"].get<std::string>().size(), bytes);
}

// A stop signal that lands while a reply is still queued for a slow reader
// must not cut that reply: the request is still answered whole.
TEST_F (IPCServerTest, ASignalWhileAReplyIsQueuedDoesNotCutTheReply)
{
    struct sigaction quiet {}, previous {};
    // The handler does nothing, but it has to exist: the default action of SIGUSR1 ends the
    // process.
    quiet.sa_handler = [] (int) {};
    sigemptyset (&quiet.sa_mask);
    quiet.sa_flags = 0;   // no SA_RESTART: blocking calls return EINTR
    ASSERT_EQ (sigaction (SIGUSR1, &quiet, &previous), 0);

    auto client = connectClient();
    constexpr std::size_t bytes = 8 * 1024 * 1024;
    client->sendLine (request (1, "test.bigResult", { { "bytes", bytes } }));

    // The signal must hit the thread that polls, so its handle is taken here and not inside the
    // reader. A signal sent to the process as a whole could land on any thread.
    const pthread_t serverThread = pthread_self();
    std::optional<std::string> reply;
    std::atomic<bool> readerDone { false };
    std::thread reader ([&] {
        // Thirty signals 10 ms apart cover about 300 ms in which nothing is read, so the reply is
        // still partly queued when they land.
        for (int i = 0; i < 30; ++i)   // while the reply waits in the queue
        {
            std::this_thread::sleep_for (10ms);
            pthread_kill (serverThread, SIGUSR1);
        }
        reply = client->readLine (10000ms);
        readerDone = true;
    });
    while (! readerDone)
        pollFor (10ms);
    reader.join();
    // The old handler returns only after the reader has joined, since a late signal would then
    // meet the default action. The fatal assertions follow, so a failing one cannot leave the
    // test's handler installed.
    sigaction (SIGUSR1, &previous, nullptr);

    ASSERT_TRUE (reply.has_value());
    const auto message = json::parse (*reply, nullptr, false);
    ASSERT_FALSE (message.is_discarded()) << "the reply was cut";
    EXPECT_EQ (message["result"].get<std::string>().size(), bytes);
    EXPECT_EQ (server->getClientCount(), 1);
}

// A connection whose peer never reads: a small receive buffer, so what the
// server sends stays in the server's queue.
class NonReadingClient
{
public:
    explicit NonReadingClient (int port)
    {
        fd = socket (AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = htons (static_cast<std::uint16_t> (port));
        connected = connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) == 0;
    }
    ~NonReadingClient()
    {
        if (fd >= 0)
            ::close (fd);
    }

    // Closes with a reset instead of an orderly close.
    void reset()
    {
        if (fd < 0)
            return;
        const linger abort { 1, 0 };
        setsockopt (fd, SOL_SOCKET, SO_LINGER, &abort, sizeof (abort));
        ::close (fd);
        fd = -1;
    }

    void sendLine (const std::string& line) const
    {
        const auto text = line + "\n";
        // The requests are short, so one send must take the whole text. MSG_NOSIGNAL turns a write
        // to a closed connection into a failed check instead of a SIGPIPE that ends the process.
        ASSERT_EQ (send (fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t> (text.size()));
    }

    bool connected = false;

private:
    int fd = -1;
};

TEST_F (IPCServerTest, AClientWhoseQueuePassesTheLimitIsDroppedAndOthersGoOn)
{
    NonReadingClient stuck (port);
    ASSERT_TRUE (stuck.connected);
    // The stuck client must be accepted before connectClient() runs. Otherwise that helper could
    // see the count rise for this connection and return before its own was accepted.
    pollFor (20ms);
    auto healthy = connectClient();

    nuvtest::captureLogErrors();
    // The extra 8 MiB on top of the limit allow for what the socket buffers swallow, so the part
    // left in the queue is still over the limit.
    stuck.sendLine (request (1, "test.bigResult", { { "bytes", IPCServer::maxPendingOutputBytes + 8 * 1024 * 1024 } }));
    healthy->sendLine (request (2, "test.echo"));
    pollFor (50ms);
    const auto err = nuvtest::takeLogErrors();

    EXPECT_NE (err.find ("[IPCServer] Client stopped reading replies — disconnecting client\n"), std::string::npos)
        << err;
    // Only the healthy client is left, and its request, sent while the other was being dropped, is
    // still answered.
    EXPECT_EQ (server->getClientCount(), 1);
    EXPECT_EQ (readLine (*healthy), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// A peer that resets while a big reply is half out, with small replies
// queued before and after it: the failure names the big one.
TEST_F (IPCServerTest, AFailedWriteNamesTheReplyItWasWriting)
{
    NonReadingClient leaving (port);
    ASSERT_TRUE (leaving.connected);
    pollFor (20ms);
    ASSERT_EQ (server->getClientCount(), 1);

    constexpr std::size_t bytes = 4 * 1024 * 1024;
    leaving.sendLine (request (1, "test.echo") + "\n" + request (2, "test.bigResult", { { "bytes", bytes } }) + "\n"
                      + request (3, "test.echo"));
    pollFor (50ms);   // the socket has taken all it will

    nuvtest::captureLogErrors();
    leaving.reset();
    pollFor (50ms);
    const auto err = nuvtest::takeLogErrors();

    const std::size_t bigReply = std::string (R"({"id":2,"jsonrpc":"2.0","result":"")").size() + bytes + std::string ("}\n").size();
    const std::string prefix = "[IPCServer] send() failed with errno ";
    const auto at = err.find (prefix);
    ASSERT_NE (at, std::string::npos) << err;
    std::size_t errnoValue = 0, sent = 0, total = 0;
    ASSERT_EQ (std::sscanf (err.c_str() + at + prefix.size(), "%zu, sent %zu/%zu bytes", &errnoValue, &sent, &total), 3)
        << err;
    EXPECT_TRUE (errnoValue == ECONNRESET || errnoValue == EPIPE) << err;
    EXPECT_EQ (total, bigReply) << err;
    EXPECT_GT (sent, 0u);
    EXPECT_LT (sent, bigReply);
    EXPECT_EQ (err.find (prefix, at + 1), std::string::npos) << "logged once: " << err;
    EXPECT_EQ (server->getClientCount(), 0);
}

TEST_F (IPCServerTest, AClientWhoseSocketTakesNothingForTooLongIsDropped)
{
    NonReadingClient stuck (port);
    ASSERT_TRUE (stuck.connected);
    pollFor (20ms);
    ASSERT_EQ (server->getClientCount(), 1);

    // Far more than the socket buffers hold, far less than the queue limit.
    stuck.sendLine (request (1, "test.bigResult", { { "bytes", 12 * 1024 * 1024 } }));
    pollFor (50ms);
    EXPECT_EQ (server->getClientCount(), 1) << "a full socket alone is no reason to drop";

    nuvtest::captureLogErrors();
    // The loop stops as soon as the client is dropped; the 20 s on top of the server's own timeout
    // only leave room for a slow machine.
    const auto deadline = std::chrono::steady_clock::now() + IPCServer::stalledWriteTimeout + 20s;
    while (server->getClientCount() == 1 && std::chrono::steady_clock::now() < deadline)
        pollFor (10ms);
    const auto err = nuvtest::takeLogErrors();

    EXPECT_EQ (server->getClientCount(), 0);
    EXPECT_NE (err.find ("[IPCServer] Client stopped reading replies — disconnecting client\n"), std::string::npos)
        << err;
}

// Replies queued for readers that have stopped cost the others nothing: the
// poll that handles them all returns at once and answers the healthy client.
TEST_F (IPCServerTest, ClientsThatNeverReadDoNotHoldUpTheOthers)
{
    std::vector<std::unique_ptr<NonReadingClient>> stuck;
    for (int i = 0; i < 5; ++i)
    {
        stuck.push_back (std::make_unique<NonReadingClient> (port));
        // One client is accepted per poll, so each gets its own short stretch of polling. The five
        // and the healthy one make the six checked below.
        pollFor (5ms);
    }
    auto healthy = connectClient();
    ASSERT_EQ (server->getClientCount(), 6);

    for (const auto& client : stuck)
        client->sendLine (request (1, "test.bigResult", { { "bytes", 8 * 1024 * 1024 } }));
    std::this_thread::sleep_for (50ms);   // every request has arrived

    const auto start = std::chrono::steady_clock::now();
    // All five requests are waiting by now, so this single poll handles them together: about 40
    // MiB of replies that nobody reads. If it waited for any of those sockets to drain, the time
    // limit would show it.
    server->poll();
    const auto pollTime = std::chrono::steady_clock::now() - start;
    EXPECT_LT (pollTime, 3s) << "a full socket must not be waited for";

    // The five replies stay queued all the while, so each of these twenty round trips shows that
    // the stalled clients do not block a healthy one.
    for (int id = 1; id <= 20; ++id)
    {
        healthy->sendLine (request (id, "test.echo"));
        EXPECT_EQ (readLine (*healthy), R"({"id":)" + std::to_string (id) + R"(,"jsonrpc":"2.0","result":{}})");
    }
    server->broadcastEvent ("tick", json::object());
    EXPECT_EQ (readLine (*healthy), R"({"jsonrpc":"2.0","method":"event.tick","params":{}})");
    // Nobody was dropped either: 8 MiB a client is below the queue limit, and a full socket alone
    // is not a reason to disconnect.
    EXPECT_EQ (server->getClientCount(), 6);
}

TEST_F (IPCServerTest, OneClientIsAcceptedPerPoll)
{
    nuvtest::captureLogOutput();
    JsonLineClient a (port), b (port), c (port);
    std::this_thread::sleep_for (50ms);   // all three wait in the backlog

    std::vector<int> counts;
    // Three clients get four polls. The counts 1, 2, 3 show one accept a poll, and the second 3
    // shows that a poll with nobody waiting changes nothing.
    for (int i = 0; i < 4; ++i)
    {
        server->poll();
        counts.push_back (server->getClientCount());
    }
    const auto out = nuvtest::takeLogOutput();

    EXPECT_EQ (counts, (std::vector<int> { 1, 2, 3, 3 }));
    EXPECT_NE (out.find ("[IPCServer] Client connected (total: 3)\n"), std::string::npos);
}

TEST_F (IPCServerTest, APeerThatClosesIsLoggedOnceAndRemoved)
{
    auto leaving = connectClient();
    auto staying = connectClient();

    nuvtest::captureLogOutput();
    leaving->close();
    pollFor (50ms);
    const auto out = nuvtest::takeLogOutput();

    EXPECT_EQ (server->getClientCount(), 1);
    const auto first = out.find ("[IPCServer] Client disconnected\n");
    EXPECT_NE (first, std::string::npos);
    // The search starts one character past the first hit, so it finds only a second message. If
    // there was no first hit, adding one to npos wraps to zero and the whole text is searched.
    EXPECT_EQ (out.find ("[IPCServer] Client disconnected", first + 1), std::string::npos);
}

TEST_F (IPCServerTest, BufferLimitIsCheckedRightAfterEachReceive)
{
    auto atLimit = connectClient();
    auto overLimit = connectClient();
    const std::string limit (IPCServer::maxClientBufferBytes, 'a');

    // Exactly the limit without a newline is kept; one byte more is not.
    std::thread writer ([&] {
        atLimit->sendRaw (limit);
        overLimit->sendRaw (limit + "a");
    });
    nuvtest::captureLogErrors();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server->getClientCount() == 2 && std::chrono::steady_clock::now() < deadline)
        server->poll();
    writer.join();
    // The loop may end while some input is still unread, so the server gets a little longer to
    // receive the rest before the counts are checked.
    pollFor (50ms);
    const auto err = nuvtest::takeLogErrors();

    EXPECT_EQ (server->getClientCount(), 1);
    EXPECT_NE (err.find ("[IPCServer] Client buffer exceeded 10485760 bytes — disconnecting client\n"),
               std::string::npos);
    EXPECT_TRUE (overLimit->waitForClose (1000ms));
    EXPECT_FALSE (atLimit->waitForClose (50ms));

    // The check comes before lines are cut, so even a newline is one byte too many.
    atLimit->sendRaw ("\n");
    pollFor (50ms);
    EXPECT_EQ (server->getClientCount(), 0);
    EXPECT_TRUE (atLimit->waitForClose (1000ms));
}

// The three requests come to over 12 MiB together, more than the 10 MiB limit, but each line is
// only about 4 MiB. Finished lines leave the buffer as they arrive, so it never holds the whole
// amount. The doubled counts 2, 4 and 6 show that each was handled once and in order.
TEST_F (IPCServerTest, ManyLargeRequestsEachEndingInANewlineNeverHitTheLimit)
{
    auto client = connectClient();
    const std::string payload (4 * 1024 * 1024, 'z');
    std::string segment;
    for (int id = 1; id <= 3; ++id)
        segment += request (id, "test.readCount", { { "count", id }, { "payload", payload } }) + "\n";

    std::thread writer ([&] { client->sendRaw (segment); });
    std::vector<std::string> replies;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (replies.size() < 3 && std::chrono::steady_clock::now() < deadline)
        if (auto line = readLine (*client, 10ms))
            replies.push_back (*line);
    writer.join();

    EXPECT_EQ (replies, (std::vector<std::string> { R"({"id":1,"jsonrpc":"2.0","result":2})",
                                                    R"({"id":2,"jsonrpc":"2.0","result":4})",
                                                    R"({"id":3,"jsonrpc":"2.0","result":6})" }));
}

TEST_F (IPCServerTest, StopClosesEverythingAndPollThenDoesNothing)
{
    auto client = connectClient();
    server->stop();
    EXPECT_EQ (server->getClientCount(), 0);
    EXPECT_TRUE (client->waitForClose (1000ms));

    // The short timeout keeps the test quick, as nothing listens on this port any more.
    JsonLineClient late (port, 200ms);
    EXPECT_FALSE (late.isConnected());
    // Polling after stop() has to be harmless and must not bring the server back.
    server->poll();
    EXPECT_EQ (server->getClientCount(), 0);
}

TEST_F (IPCServerTest, ASecondServerOnTheSamePortFailsToStart)
{
    IPCServer second (port, transport, trackManager, pluginManager, sceneManager, projectManager, deckManager,
                      meterManager, engine);
    nuvtest::captureLogErrors();
    EXPECT_FALSE (second.start());
    EXPECT_EQ (nuvtest::takeLogErrors(), "[IPCServer] Failed to bind to port " + std::to_string (port) + "\n");
    second.poll();   // not running: nothing happens
}

TEST_F (IPCServerTest, DeviceChangesAreBroadcastWithTheWaveOutputs)
{
    auto& devices = engine.getDeviceManager();
    nuvtest::captureLogOutput();
    server->registerDeviceChangeListener();
    auto client = connectClient();

    // Three channel names make two outputs: the first two form the stereo pair out:1-2, and the
    // odd one is left as out:3.
    devices.setChannelNamesForTesting ({ "Out L", "Out R", "Aux" });
    // Disabling the first output also moves the default: the event must show isDefault on out:3
    // instead.
    devices.getWaveOutDevice (0)->setEnabled (false);

    std::optional<std::string> event;
    for (int i = 0; i < 100 && ! event; ++i)
    {
        // The change notice is delivered by JUCE's message loop, which does not run by itself in a
        // test. Each round runs it for 5 ms and then polls the server for the event, up to 100
        // times. Both changes were made before the first round, so the event shows them together.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        event = readLine (*client, 5ms);
    }
    const auto out = nuvtest::takeLogOutput();

    EXPECT_NE (out.find ("[IPCServer] Registered audio device change listener\n"), std::string::npos);
    EXPECT_NE (out.find ("[IPCServer] Audio device change detected\n"), std::string::npos);
    EXPECT_EQ (event, R"({"jsonrpc":"2.0","method":"event.audioDevicesChanged","params":{"devices":[)"
                      R"({"id":"out:1-2","isDefault":false,"isEnabled":false,"name":"Out L + Out R"},)"
                      R"({"id":"out:3","isDefault":true,"isEnabled":true,"name":"Aux"}]}})");

    // Once the server is gone a change reaches nobody (and nothing dangles).
    server.reset();
    devices.sendSynchronousChangeMessage();
}

// The event is built by a callback that should run only when the operation worked. After one
// success and one failure the counter must stand at 1, so a failed operation does not even build
// its event.
TEST_F (IPCServerTest, AnOperationThatWorkedIsAnnouncedBeforeItsSuccessReply)
{
    int eventsBuilt = 0;
    server->registerMethod ("test.operation", [this, &eventsBuilt] (const json& params) -> json {
        const bool ok = readParam (params, "ok", true);
        return announceIfDone (*server, ok, "done", [&] { ++eventsBuilt; return json { { "n", 1 } }; });
    });
    auto client = connectClient();

    client->sendLine (request (1, "test.operation", { { "ok", true } }));
    EXPECT_EQ (readLine (*client), R"({"jsonrpc":"2.0","method":"event.done","params":{"n":1}})");
    EXPECT_EQ (readLine (*client), R"({"id":1,"jsonrpc":"2.0","result":{"success":true}})");

    client->sendLine (request (2, "test.operation", { { "ok", false } }));
    EXPECT_EQ (readLine (*client), R"({"id":2,"jsonrpc":"2.0","result":{"success":false}})")
        << "a failed operation raises no event";
    EXPECT_EQ (eventsBuilt, 1);
}
} // namespace
