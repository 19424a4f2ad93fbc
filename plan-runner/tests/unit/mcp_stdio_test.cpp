// The stdio transport of the built binary: input from a file, stdout and
// stderr to files, so nothing can block.
#include "mcp/server.h"
#include "support/fs.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace pelvane;

namespace
{
// Runs the built program through a shell with its input and output in files, and calls the stdio
// server function in-process over pipes. serve() writes the input, runs the mcp command under a
// time limit and returns both output texts with the exit code, which the tests compare with exact
// text. The unknown-transport test builds its own command line, because it passes an option and
// needs just the error text. The last test bypasses the binary, since it needs an output
// descriptor in non-blocking mode and a reader that starts late.
struct StdioRun
{
    std::string out, err;
    int status = -1;
};

StdioRun serve (const std::string& input)
{
    test::TempDir temp;
    const std::string& dir = temp.path();
    EXPECT_TRUE (support::writeFile (dir + "/in", input).ok());
    // The shell changes folder first, so in, out and err are plain names there, and a relative
    // PELVANE_BINARY would be resolved from that folder too. If the program hangs, timeout stops
    // it after 20 seconds and exits with 124, which fails the status checks instead of blocking
    // the test run.
    const std::string cmd = "cd '" + dir + "' && timeout 20 " PELVANE_BINARY " mcp <in >out 2>err";
    const int status = std::system (cmd.c_str());
    StdioRun r;
    r.out = support::readFile (dir + "/out").value();
    r.err = support::readFile (dir + "/err").value();
    // std::system returns a wait status, not an exit code: an exit with 1 arrives as 256 on Linux
    // and WEXITSTATUS turns it back into 1. A shell ended by a signal gives -1.
    r.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return r;
}
} // namespace

TEST (McpStdio, AnswersEveryLineAndEndsCleanlyAtEof)
{
    // Four lines for four answers: one ending in CRLF, an empty one that counts as a parse error,
    // a notification that is still answered with a null id, and a last one that ends at end of
    // file without a newline.
    const auto r = serve ("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r\n"
                          "\n"
                          "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                          "{\"id\":\"last\",\"method\":\"ping\"}");
    EXPECT_EQ (r.out, "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error\"}}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":\"last\",\"result\":{}}\n");
    EXPECT_EQ (r.err, "");
    EXPECT_EQ (r.status, 0);
}

TEST (McpStdio, AnOverlongLineEndsTheCommandAfterTheEarlierAnswers)
{
    // The 1,100,000 spaces exceed the limit of 1,048,576 bytes. The request behind them must stay
    // unanswered, so the expected output stops after id 1.
    const auto r = serve ("{\"id\":1,\"method\":\"ping\"}\n" + std::string (1100000, ' ') + "\n{\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ (r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
    EXPECT_EQ (r.err.rfind ("Error: reading standard input: line longer than 1048576 bytes\n", 0), 0u) << r.err;
    EXPECT_EQ (r.status, 1);
}

TEST (McpStdio, ShellStepsCannotReachTheProtocolStreams)
{
    // The step tries to print on stdout and to swallow the next request.
    test::TempDir temp;
    const std::string plan = temp.path() + "/p.yaml";
    // With the server's own stdin, cat would swallow the request with id 2, and the ping answer
    // checked below would be missing.
    ASSERT_TRUE (support::writeFile (plan, "name: p\nsteps:\n  - id: s\n    run: echo noise; cat; echo more >&2\n").ok());
    const auto r = serve ("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"plan.run\",\"arguments\":{\"file\":\"" + plan
                          + "\"}}}\n{\"id\":2,\"method\":\"ping\"}\n");
    const auto nl = r.out.find ('\n');
    ASSERT_NE (nl, std::string::npos);
    // The plan's result is JSON inside a JSON string, so its line breaks are the two characters \n
    // and the answer stays on one line. That is why the first real newline separates the two
    // answers.
    EXPECT_EQ (r.out.rfind ("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"text\":\"{\\n", 0), 0u) << r.out;
    EXPECT_EQ (r.out.substr (nl + 1), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
    EXPECT_EQ (r.err, "");
}

TEST (McpStdio, UnknownTransportIsACommandError)
{
    // The value is quoted, so a quote inside it cannot end the text early.
    const struct
    {
        // arg is placed between single quotes in the shell command, so a row must not contain a
        // single quote.
        std::string arg, quoted;
    } rows[] = {
        { "carrier-pigeon", "\"carrier-pigeon\"" },
        { "http", "\"http\"" },
        { "a\"b", "\"a\\\"b\"" },
    };
    // The error text goes to a file of the test's own folder, so two test
    // runs side by side cannot read each other's.
    test::TempDir temp;
    const std::string errPath = temp.path() + "/err";
    for (const auto& r : rows)
    {
        const std::string cmd = PELVANE_BINARY " mcp --transport '" + r.arg + "' </dev/null >/dev/null 2>'" + errPath + "'";
        const int status = std::system (cmd.c_str());
        EXPECT_EQ (WEXITSTATUS (status), 1) << r.arg;
        const auto err = support::readFile (errPath).value();
        EXPECT_EQ (err.rfind ("Error: unknown transport " + r.quoted + " (must be stdio or sse)\n", 0), 0u) << err;
    }
}

TEST (McpStdio, ANonBlockingOutputWaitsInsteadOfFailing)
{
    // More answers than a pipe holds, to a non-blocking pipe read late.
    int in[2], out[2];
    ASSERT_EQ (::pipe (in), 0);
    ASSERT_EQ (::pipe (out), 0);
    ::fcntl (out[1], F_SETFL, ::fcntl (out[1], F_GETFL) | O_NONBLOCK);
    std::string input;
    for (int i = 0; i < 300; ++i)
        input += R"({"id":1,"method":"tools/call","params":{"name":"plan.schema"}})" "\n";
    // Closing the write end gives the server its end of file; without it ServeStdio would keep
    // waiting for more input.
    std::thread feeder ([&] {
        (void) support::writeAll (in[1], input);
        ::close (in[1]);
    });
    std::string received;
    std::thread reader ([&] {
        // The pause lets the pipe fill up, so the server meets writes that would block.
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        char buf[65536];
        for (ssize_t n; (n = ::read (out[0], buf, sizeof buf)) > 0;)
            received.append (buf, static_cast<std::size_t> (n));
    });
    const Status served = mcp::ServeStdio ("", "", in[0], out[1]);
    ::close (out[1]);
    feeder.join();
    // The reader's loop ends when read() returns 0, which needs the write end closed first;
    // joining before that close would hang.
    reader.join();
    ::close (in[0]);
    ::close (out[0]);
    EXPECT_TRUE (served.ok()) << served.error();
    std::size_t lines = 0;
    for (char c : received)
        lines += c == '\n';
    EXPECT_EQ (lines, 300u);
}
