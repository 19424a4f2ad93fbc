/*
 * Drives the "http" action against real sockets and checks both what it returns and what arrived
 * on the wire. The fixture starts an httplib server on a loopback port, the tests pass a parameter
 * map to Execute, and the handlers store a copy of each request for the test to look at
 * afterwards. Handlers run on the server's threads, so that record is shared under a mutex. The
 * last two tests do without the fixture and use plain sockets, because they need a refused
 * connection and a truncated reply. curl's global state is set up once, before the first test.
 */
#include "action/action.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <thread>

using pelvane::action::Params;

namespace
{

// gtest calls SetUp before the first test and TearDown after the last one. That puts
// curl_global_init ahead of the server threads the tests start, which matters because it is not
// thread-safe in every build of curl.
class CurlEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { curl_global_init (CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
// gtest takes ownership of the registered object, so the new has no matching delete here. The
// variable exists to make the registration run during static initialisation, before the tests are
// started.
[[maybe_unused]] auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment (new CurlEnvironment);

// A copy of one request, kept because httplib's own request object does not outlive the handler
// call. Lookups in httplib::Headers ignore case, so find ("Content-Type") matches however the name
// was spelled.
struct Seen
{
    std::string method, path, body;
    httplib::Headers headers;
};

// A loopback server that records every request it gets.
class HttpAction : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The routes below hold copies of this lambda and through it a pointer to the fixture, so
        // the server thread has to be finished before the fixture is destroyed.
        auto record = [this] (const httplib::Request& req) {
            std::lock_guard<std::mutex> lock (mutex);
            seen.push_back ({ req.method, req.path, req.body, req.headers });
        };
        // The "echo:" prefix makes an empty body visible: a request without one is answered with
        // "echo:", not with an empty reply.
        auto echo = [record] (const httplib::Request& req, httplib::Response& res) {
            record (req);
            res.set_content ("echo:" + req.body, "text/plain");
        };
        server.Get ("/echo", echo);
        server.Post ("/echo", echo);
        server.Put ("/echo", echo);
        server.Delete ("/echo", echo);
        server.Options ("/echo", echo);
        server.Get ("/missing", [record] (const httplib::Request& req, httplib::Response& res) {
            record (req);
            res.status = 404;
            res.set_content ("no such thing", "text/plain");
        });
        server.Post ("/create", [record] (const httplib::Request& req, httplib::Response& res) {
            record (req);
            res.status = 201;
            res.set_content ("made", "text/plain");
        });
        // The path picks the status and the optional "to" parameter picks the target.
        // /redirect/303 answers 303 with Location /echo, while /redirect/302?to=X answers 302 with
        // Location X.
        auto redirect = [this, record] (const httplib::Request& req, httplib::Response& res) {
            record (req);
            res.status = std::stoi (req.matches[1]);
            res.set_header ("Location", req.has_param ("to") ? req.get_param_value ("to") : "/echo");
            res.set_content ("moved", "text/plain");
        };
        server.Get (R"(/redirect/(\d+))", redirect);
        server.Post (R"(/redirect/(\d+))", redirect);
        server.Put (R"(/redirect/(\d+))", redirect);
        // /chain/N gives N redirects in a row and then a 200: /chain/2 leads to /chain/1, then to
        // /chain/0, which answers "end". That is N + 1 requests.
        server.Get (R"(/chain/(\d+))", [record] (const httplib::Request& req, httplib::Response& res) {
            record (req);
            int left = std::stoi (req.matches[1]);
            if (left == 0)
            {
                res.set_content ("end", "text/plain");
                return;
            }
            res.status = 302;
            res.set_header ("Location", "/chain/" + std::to_string (left - 1));
        });
        server.Get ("/nolocation", [record] (const httplib::Request& req, httplib::Response& res) {
            record (req);
            res.status = 302;
            res.set_content ("stay", "text/plain");
        });

        // The system picks a free port, so parallel test runs do not collide. The routes are
        // registered before this point, while no other thread uses the server.
        port = server.bind_to_any_port ("127.0.0.1");
        ASSERT_GT (port, 0);
        thread = std::thread ([this] { server.listen_after_bind(); });
        // Wait until the accept loop runs, so that the first request and the stop() in TearDown
        // both meet a running server.
        while (! server.is_running())
            std::this_thread::yield();
        base = "http://127.0.0.1:" + std::to_string (port);
    }

    void TearDown() override
    {
        // stop() makes listen_after_bind return, which lets the join below finish. A std::thread
        // that is still joinable when destroyed ends the program.
        server.stop();
        thread.join();
    }

    // Looks the action up by name for each call and hands back its result unchanged. The map is
    // taken by value, so a test can alter its own copy and send it again.
    pelvane::Result<pelvane::action::Outputs> send (Params params)
    {
        return pelvane::action::Get ("http").value()->Execute (params);
    }

    // Returns a copy made under the lock, so the caller can read it without holding the mutex.
    // With nothing recorded it returns an empty Seen, since back() on an empty vector is
    // undefined.
    Seen last()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return seen.empty() ? Seen {} : seen.back();
    }

    size_t requests()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return seen.size();
    }

    // The names exactly as they came over the wire.
    static bool hasExactName (const httplib::Headers& headers, const std::string& name)
    {
        // find() and count() on httplib::Headers would accept any case, so the entries are
        // compared one by one with ==.
        for (const auto& [key, value] : headers)
            if (key == name)
                return true;
        return false;
    }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string base;
    // Guards seen, which the handlers append to on server threads while the test thread reads it.
    std::mutex mutex;
    std::vector<Seen> seen;
};

} // namespace

TEST_F (HttpAction, SuccessAndErrorStatuses)
{
    auto created = send ({ { "url", base + "/create" }, { "method", "POST" }, { "body", "{}" } });
    ASSERT_TRUE (created.ok()) << created.error();
    EXPECT_EQ (created.value().at ("stdout"), "made");
    EXPECT_EQ (created.value().at ("status_code"), "201");

    // No method is given, so GET is used. A 404 turns into an error made of the status and the
    // response body.
    auto missing = send ({ { "url", base + "/missing" } });
    ASSERT_FALSE (missing.ok());
    EXPECT_EQ (missing.error(), "http: 404 no such thing");
    EXPECT_EQ (last().method, "GET");
}

TEST_F (HttpAction, BodyAndDefaultHeaders)
{
    ASSERT_TRUE (send ({ { "url", base + "/echo" }, { "method", "POST" }, { "body", "{\"a\":1}" } }).ok());
    Seen post = last();
    EXPECT_EQ (post.body, "{\"a\":1}");
    EXPECT_EQ (post.headers.find ("Content-Type")->second, "application/json");
    EXPECT_EQ (post.headers.count ("Expect"), 0u);
    EXPECT_EQ (post.headers.count ("Accept"), 0u);
    EXPECT_EQ (post.headers.find ("Accept-Encoding")->second, "gzip");

    // The plan's own headers win; Content-Length is curl's, not the plan's.
    ASSERT_TRUE (send ({ { "url", base + "/echo" }, { "method", "PUT" }, { "body", "text" },
                         { "header_content-type", "text/plain" }, { "header_Accept", "text/html" },
                         { "header_accept-encoding", "identity" }, { "header_Content-Length", "99" } }).ok());
    Seen put = last();
    EXPECT_EQ (put.method, "PUT");
    EXPECT_EQ (put.body, "text");
    EXPECT_EQ (put.headers.find ("Content-Type")->second, "text/plain");
    EXPECT_EQ (put.headers.find ("Accept")->second, "text/html");
    EXPECT_EQ (put.headers.find ("Accept-Encoding")->second, "identity");
    // The body "text" has 4 bytes. Had the plan's 99 been sent, the server would wait for 95 bytes
    // that never come.
    EXPECT_EQ (put.headers.find ("Content-Length")->second, "4");

    // No body: no Content-Type, not even curl's form type for POST.
    ASSERT_TRUE (send ({ { "url", base + "/echo" }, { "method", "POST" } }).ok());
    EXPECT_EQ (last().headers.count ("Content-Type"), 0u);
    EXPECT_EQ (last().body, "");
}

TEST_F (HttpAction, HeaderNamesAreCanonicalAndTheLaterParamWins)
{
    // A hyphen starts a new capital and an underscore does not: x-api-key becomes X-Api-Key,
    // x_trace_id becomes X_trace_id. X-A and x-a end up as the same name, and header_x-a is the
    // later one both in this list and in byte order.
    ASSERT_TRUE (send ({ { "url", base + "/echo" }, { "header_x-api-key", "k1" }, { "header_x_trace_id", "t" },
                         { "header_X-A", "upper" }, { "header_x-a", "lower" } }).ok());
    Seen s = last();
    EXPECT_TRUE (hasExactName (s.headers, "X-Api-Key"));
    EXPECT_EQ (s.headers.find ("X-Api-Key")->second, "k1");
    EXPECT_TRUE (hasExactName (s.headers, "X_trace_id"));
    // A count of one shows that the later value replaced the earlier one instead of being sent
    // beside it.
    EXPECT_EQ (s.headers.count ("X-A"), 1u);
    EXPECT_EQ (s.headers.find ("X-A")->second, "lower");
}

TEST_F (HttpAction, MethodsAreUsedAsWritten)
{
    // httplib answers HEAD through the GET route, so the request is recorded like the others. The
    // reply announces a body length but carries no body, and the action must not wait for one.
    auto head = send ({ { "url", base + "/echo" }, { "method", "HEAD" } });
    ASSERT_TRUE (head.ok()) << head.error();
    EXPECT_EQ (head.value().at ("stdout"), "");
    EXPECT_EQ (head.value().at ("status_code"), "200");
    EXPECT_EQ (last().method, "HEAD");

    ASSERT_TRUE (send ({ { "url", base + "/echo" }, { "method", "OPTIONS" } }).ok());
    EXPECT_EQ (last().method, "OPTIONS");
    ASSERT_TRUE (send ({ { "url", base + "/echo" }, { "method", "DELETE" }, { "body", "b" } }).ok());
    EXPECT_EQ (last().method, "DELETE");
    EXPECT_EQ (last().body, "b");
}

TEST_F (HttpAction, RedirectsChangeOrKeepTheMethod)
{
    // 303 after POST: a GET without the body.
    auto r = send ({ { "url", base + "/redirect/303" }, { "method", "POST" }, { "body", "data" } });
    ASSERT_TRUE (r.ok()) << r.error();
    // /echo adds the body it received, so the bare prefix proves that "data" was dropped on the
    // way from POST to GET.
    EXPECT_EQ (r.value().at ("stdout"), "echo:");
    EXPECT_EQ (last().method, "GET");
    EXPECT_EQ (last().headers.count ("Content-Type"), 0u);

    // 307 keeps PUT and the body.
    r = send ({ { "url", base + "/redirect/307" }, { "method", "PUT" }, { "body", "data" } });
    ASSERT_TRUE (r.ok()) << r.error();
    EXPECT_EQ (r.value().at ("stdout"), "echo:data");
    EXPECT_EQ (last().method, "PUT");

    // A 3xx without Location is the answer.
    r = send ({ { "url", base + "/nolocation" } });
    // A 302 that cannot be followed counts as success, unlike the 404 in the first test, and its
    // status and body are passed on.
    ASSERT_TRUE (r.ok()) << r.error();
    EXPECT_EQ (r.value().at ("status_code"), "302");
    EXPECT_EQ (r.value().at ("stdout"), "stay");
}

TEST_F (HttpAction, AtMostTenRedirects)
{
    // Ten redirects are followed, from /chain/10 down to /chain/0. Starting at 11, the tenth
    // redirect leads to /chain/1, whose own redirect is one too many.
    auto ten = send ({ { "url", base + "/chain/10" } });
    ASSERT_TRUE (ten.ok()) << ten.error();
    EXPECT_EQ (ten.value().at ("stdout"), "end");

    auto eleven = send ({ { "url", base + "/chain/11" } });
    ASSERT_FALSE (eleven.ok());
    EXPECT_EQ (eleven.error(), "http: request failed: stopped after 10 redirects");
}

TEST_F (HttpAction, CredentialsStayWithTheirHost)
{
    const std::string elsewhere = "http://localhost:" + std::to_string (port) + "/echo";
    Params params = { { "url", base + "/redirect/302?to=" + elsewhere }, { "header_authorization", "Bearer s" },
                      { "header_cookie", "c=1" }, { "header_x-other", "kept" } };
    ASSERT_TRUE (send (params).ok());
    // Both requests are recorded; last() is the one made after the redirect.
    Seen moved = last();
    EXPECT_EQ (moved.headers.count ("Authorization"), 0u);
    EXPECT_EQ (moved.headers.count ("Cookie"), 0u);
    EXPECT_EQ (moved.headers.find ("X-Other")->second, "kept");

    params["url"] = base + "/redirect/302";   // same host
    // Without "to" the Location is the relative /echo, which resolves to the host already in use,
    // so the credentials go along.
    ASSERT_TRUE (send (params).ok());
    EXPECT_EQ (last().headers.find ("Authorization")->second, "Bearer s");
}

TEST_F (HttpAction, OnlyHttpAndHttpsAreSpoken)
{
    // The first request has already been sent when the redirect's scheme is refused, hence
    // "request failed" here and "failed to create request" for the cases below.
    auto fileRedirect = send ({ { "url", base + "/redirect/302?to=file:///etc/passwd" } });
    ASSERT_FALSE (fileRedirect.ok());
    EXPECT_EQ (fileRedirect.error(), "http: request failed: unsupported protocol scheme \"file\"");

    struct Case { Params params; const char* error; };
    // Each case is refused before anything is sent. The messages quote normalised text: FILE is
    // reported as "file", x-a as "X-A". A line break in a header value would end that header and
    // begin another, so CR LF and a lone LF are both refused.
    const Case cases[] = {
        { { { "url", "ftp://127.0.0.1/x" } }, "http: failed to create request: unsupported protocol scheme \"ftp\"" },
        { { { "url", "FILE:///etc/passwd" } }, "http: failed to create request: unsupported protocol scheme \"file\"" },
        { { { "url", base + "/echo" }, { "method", "GE T" } }, "http: failed to create request: invalid method \"GE T\"" },
        { { { "url", base + "/echo" }, { "header_x-a", "v\r\nX-Injected: 1" } },
          "http: failed to create request: invalid header value for \"X-A\"" },
        { { { "url", base + "/echo" }, { "header_x-a", "v\nw" } }, "http: failed to create request: invalid header value for \"X-A\"" },
        { { { "url", base + "/echo" }, { "header_x a", "v" } }, "http: failed to create request: invalid header name \"X a\"" },
        { { { "url", base + "/echo" }, { "header_", "v" } }, "http: failed to create request: invalid header name \"\"" },
    };
    for (const auto& c : cases)
    {
        auto r = send (c.params);
        ASSERT_FALSE (r.ok()) << c.error;
        EXPECT_EQ (r.error(), c.error);
    }
    EXPECT_EQ (requests(), 1u);   // only the redirect itself reached the server

    // The bracket of the IPv6 address is left open, so the URL cannot be parsed. rfind (prefix, 0)
    // == 0 means "starts with"; the wording after the prefix is left open.
    auto bad = send ({ { "url", "http://[::1" } });
    ASSERT_FALSE (bad.ok());
    EXPECT_EQ (bad.error().rfind ("http: failed to create request: ", 0), 0u) << bad.error();
}

TEST (HttpActionTransport, ConnectionFailureIsARequestFailure)
{
    // A loopback port that was free a moment ago and has no listener.
    int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    ASSERT_GE (fd, 0);
    // Port 0 from the zeroed address asks the system for a free port, and getsockname then reads
    // back which one it chose.
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&addr), sizeof addr), 0);
    ASSERT_EQ (::getsockname (fd, reinterpret_cast<sockaddr*> (&addr), &len), 0);
    ::close (fd);

    auto r = pelvane::action::Get ("http").value()->Execute (
        { { "url", "http://127.0.0.1:" + std::to_string (ntohs (addr.sin_port)) + "/" } });
    ASSERT_FALSE (r.ok());
    EXPECT_EQ (r.error().rfind ("http: request failed: ", 0), 0u) << r.error();
}

TEST (HttpActionTransport, BodyCutShortIsAReadFailure)
{
    // Promises ten bytes, sends three and hangs up.
    int listener = ::socket (AF_INET, SOCK_STREAM, 0);
    ASSERT_GE (listener, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&addr), sizeof addr), 0);
    // Listening begins before the peer thread starts, so the client's connection is queued even if
    // accept has not been called yet.
    ASSERT_EQ (::listen (listener, 1), 0);
    ASSERT_EQ (::getsockname (listener, reinterpret_cast<sockaddr*> (&addr), &len), 0);
    std::thread peer ([listener] {
        int conn = ::accept (listener, nullptr, nullptr);
        if (conn < 0)
            return;
        char buf[4096];
        // The request is read before the socket is closed, because closing with unread input can
        // reset the connection and lose the reply.
        [[maybe_unused]] auto got = ::read (conn, buf, sizeof buf);
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        // sizeof counts the terminating zero of the literal, which must not be sent.
        [[maybe_unused]] auto sent = ::write (conn, reply, sizeof reply - 1);
        ::close (conn);
    });

    auto r = pelvane::action::Get ("http").value()->Execute (
        { { "url", "http://127.0.0.1:" + std::to_string (ntohs (addr.sin_port)) + "/" } });
    // Join before closing the listener the thread uses, and before the assertions: a failed ASSERT
    // returns at once, and destroying a joinable thread would end the program.
    peer.join();
    ::close (listener);
    ASSERT_FALSE (r.ok());
    EXPECT_EQ (r.error().rfind ("http: failed to read response: ", 0), 0u) << r.error();
}
