// Black-box tests: the real nuv-audio-engine on a free port with the virtual
// device and a private HOME, spoken to over TCP in JSON lines.

#include "tests/support/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using nlohmann::json;
using namespace nuvtest;

namespace
{

// A file that cannot be opened yields an empty string rather than an error, so a crash report that
// was never written shows up in the callers as a failed comparison of its text.
std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Compared byte for byte, with the leading newline and the engine line at the end. The help test
// puts the rest of the output straight after it, so the last line must keep its newline.
const std::string banner = "\n"
                           "╔═══════════════════════════════════════════════════════╗\n"
                           "║           NUV Audio Engine v1.0.0                     ║\n"
                           "║           Powered by Tracktion Engine                 ║\n"
                           "╚═══════════════════════════════════════════════════════╝\n"
                           "\n"
                           "[NUV-AudioEngine] Tracktion Engine: ENABLED\n";

// The help test expects this as the very end of stdout, so a new option in the program's help text
// has to be added here with the same column spacing.
const std::string usage = "Usage: nuv-audio-engine [options]\n"
                          "Options:\n"
                          "  --port <port>       TCP port to listen on (default: 9998)\n"
                          "  --use-dummy-device  Use virtual audio device for testing (no hardware required)\n"
                          "  --help, -h          Show this help message\n";

TEST (ServerCommandLine, HelpPrintsUsageAndExitsBeforeTheEngineExists)
{
    for (const auto& helpFlag : { "--help", "-h" })
    {
        // The help flag comes second on purpose: the line about the dummy device in the expected
        // output shows that arguments are handled from left to right, and that those before the
        // help flag have already taken effect when it ends the run.
        auto run = ServerProcess::runToExit ({ "--use-dummy-device", helpFlag });
        const auto result = run.waitForExit();
        ASSERT_TRUE (result.exited);
        EXPECT_EQ (result.exitCode, 0);
        // The whole of stdout is compared, not a part of it. A single line from engine start-up,
        // such as "Initializing Tracktion Engine...", would break the equality, and that is how
        // the test knows the program left before then.
        EXPECT_EQ (run.stdoutText(), banner + "[NUV-AudioEngine] DummyAudioDevice mode enabled\n" + usage) << helpFlag;
    }
}

TEST (ServerCommandLine, AnInvalidPortIsReportedAndTheEarlierPortStays)
{
    const int port = findFreePort();
    // Each value is paired with the reason given in brackets in the error message. "abc" has no
    // digits to convert, while 99999999999 has digits but exceeds the largest 32-bit int,
    // 2147483647.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "abc", "invalid argument" },
        { "99999999999", "out of range" },
        // Ints, but no TCP port: never bound under another number.
        { "70000", "out of range" },
        { "65536", "out of range" },
        { "0", "out of range" },
        { "-5", "out of range" },
    };

    for (const auto& [value, reason] : cases)
    {
        SCOPED_TRACE (value);
        ServerProcess::Options options;
        options.passPort = false;
        // The valid port goes first and the bad value second, so the second --port has an earlier
        // choice to leave in place. With the bad value alone, the fallback would be 9998, which
        // another program may hold.
        options.extraArgs = { "--port", std::to_string (port), "--port", value };
        ServerProcess server (options);
        ASSERT_TRUE (server.isReady()) << server.stderrText();

        // The message says "default port" but names the port from the first --port. For the value
        // 70000 it ends in "(out of range). Using default port" and then the free port found
        // above.
        EXPECT_NE (server.stderrText().find ("[NUV-AudioEngine] Invalid --port value: " + value + " (" + reason
                                             + "). Using default port " + std::to_string (port) + "\n"),
                   std::string::npos)
            << server.stderrText();
        EXPECT_NE (server.stdoutText().find ("[NUV-AudioEngine] Ready and listening on port " + std::to_string (port) + "\n"),
                   std::string::npos);
        // Connecting proves that the server really listens on the earlier port, which the log line
        // alone would not show.
        JsonLineClient client (port);
        EXPECT_TRUE (client.isConnected());
    }
}

TEST (ServerCommandLine, PortConversionStopsAtTheFirstNonDigit)
{
    const int port = findFreePort();
    ServerProcess::Options options;
    options.passPort = false;
    // The argument is a space, a plus sign, the port and then "xyz". The leading space and sign
    // are accepted and the conversion ends at the x, as std::stoi does, so the digits in between
    // are the port used.
    options.extraArgs = { "--port", " +" + std::to_string (port) + "xyz" };
    ServerProcess server (options);
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    EXPECT_NE (server.stdoutText().find ("Ready and listening on port " + std::to_string (port) + "\n"), std::string::npos);
    // Trailing text is not an error: the value is taken without the complaint that "abc" gets in
    // the test above.
    EXPECT_EQ (server.stderrText().find ("Invalid --port"), std::string::npos);
}

TEST (ServerCommandLine, PortAsTheLastArgumentIsIgnored)
{
    ServerProcess::Options options;
    options.passPort = false;
    // Readiness cannot be required here, because binding to 9998 fails when another program holds
    // it. The line awaited below is logged before the bind, so it appears either way.
    options.waitForReady = false;
    options.extraArgs = { "--port" };
    ServerProcess server (options);
    // 9998 may be taken on this machine; what matters is the port chosen.
    EXPECT_TRUE (server.waitForStdout ("[NUV-AudioEngine] Starting IPC server on port 9998...\n", 20000ms))
        << server.stdoutText();
}

TEST (ServerStartup, VirtualDevicePathLogsEveryStepInOrder)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    const auto port = std::to_string (server.port());

    // rfind with position 0 can match only at the very start, so this is a "starts with" test: any
    // output ahead of the banner makes it fail.
    EXPECT_EQ (server.stdoutText().rfind (banner, 0), 0u) << "the banner comes first";
    // The list is not the complete output. The scene and deck manager lines, for example, come
    // before "DeckManager initialized with default decks" and are left to the next test, which
    // compares them exactly. A step that moves in start-up has to move here too.
    expectLinesInOrder (server.stdoutText(), {
        "[NUV-AudioEngine] Tracktion Engine: ENABLED",
        "[NUV-AudioEngine] DummyAudioDevice mode enabled",
        "[NUV-AudioEngine] Initializing Tracktion Engine...",
        "[NUV-AudioEngine] Using DummyAudioDevice for audio processing",
        "[NUV-AudioEngine] Available device types:",
        "[NUV-AudioEngine]   Type: Dummy",
        "[NUV-AudioEngine]     Device: Dummy Audio Device",
        "[NUV-AudioEngine] DummyAudioDevice configured successfully",
        "[NUV-AudioEngine] Audio device: Dummy Audio Device",
        "[NUV-AudioEngine] Sample rate: 44100",
        "[NUV-AudioEngine] Buffer size: 512",
        "[NUV-AudioEngine] Processing async device updates...",
        "[NUV-AudioEngine] Wave out devices: 2",
        "[NUV-AudioEngine]   Device 0: Output 1 (CUE L) + Output 2 (CUE R) (channels 1-2)",
        "[NUV-AudioEngine]   Device 1: Output 3 (MAIN L) + Output 4 (MAIN R) (channels 3-4)",
        "[NUV-AudioEngine] Output devices: 2",
        "[NUV-AudioEngine] Tracktion Engine initialized",
        "[ProjectManager] Initialized with Tracktion Engine",
        "[NUV-AudioEngine] Edit shouldPlay(): true",
        "[NUV-AudioEngine] Edit playInStopEnabled: true",
        "[NUV-AudioEngine] Edit playbackContext: null",
        "[NUV-AudioEngine] After ensureContextAllocated:",
        "[NUV-AudioEngine] Edit playbackContext: exists",
        "[NUV-AudioEngine] Transport configured for playback (looping 0-8s, 4 bars at 120 BPM)",
        "[NUV-AudioEngine] Default wave output: Output 1 (CUE L) + Output 2 (CUE R)",
        "[NUV-AudioEngine] Tracks in Edit:",
        "  - Track: Track 1 (ID: 1001)",
        "    - Assigned output: Output 1 (CUE L) + Output 2 (CUE R)",
        "[Transport] Initialized with Tracktion Edit",
        "[TrackManager] Initialized with Tracktion Edit",
        "[PluginManager] Initialized with Tracktion Engine",
        "[PluginManager] Added VST3 plugin format",
        "[PluginManager] Registered built-in plugins (ToneGenerator, Reverb, Delay, EQ, Compressor, Chorus, Phaser)",
        "[NUV-AudioEngine] DeckManager initialized with default decks",
        "[MeterManager] Initialized with Tracktion Engine",
        "[NUV-AudioEngine] MeterManager initialized",
        "[DummyAudioDevice] Post-process callback set",
        "[NUV-AudioEngine] SimpleLoopPlayer wired to channels 3-4 (DummyDevice)",
        "[NUV-AudioEngine] Starting IPC server on port " + port + "...",
        "[IPCServer] Registered 78 methods",
        "[IPCServer] Registered audio device methods",
        "[IPCServer] Registered deck methods",
        "[IPCServer] Registered clip launcher methods",
        "[IPCServer] Registered metering methods (audio.getMeterLevel, deck.getMeterLevel, audio.getChannelLevels)",
        "[IPCServer] Registered performance metrics methods (engine.getPerformanceMetrics, engine.getCommandQueueDepth)",
        "[IPCServer] Registered job methods (jobs.list/status/cancel, render.start, project.loadAsync)",
        "[IPCServer] Registered audio device change listener",
        "[NUV-AudioEngine] Listening on port " + port,
        "[NUV-AudioEngine] Ready and listening on port " + port,
        "[NUV-AudioEngine] Press Ctrl+C to stop",
    });
}

// The scene and deck managers come up between the plug-in manager and the
// meters, line for line (item ids replaced by <id>).
TEST (ServerStartup, SceneAndDeckManagersComeUpWithTheTwoDefaultDecks)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    const auto& out = server.stdoutText();
    // Both markers end in a newline, so they match only where the log line ends there and not
    // where it goes on with more text.
    const std::string first = "[SceneManager] Initialized with Tracktion Edit\n";
    const std::string last = "[NUV-AudioEngine] DeckManager initialized with default decks\n";
    const auto from = out.find (first);
    const auto to = out.find (last);
    ASSERT_NE (from, std::string::npos) << out;
    ASSERT_NE (to, std::string::npos) << out;
    ASSERT_LT (from, to);
    // If the track manager line is missing, find returns npos, the largest size_t value, and this
    // comparison fails as well. One check therefore covers both presence and order.
    EXPECT_LT (out.find ("[TrackManager] Initialized with Tracktion Edit\n"), from);

    std::vector<std::string> lines;
    // The length reaches from the start of the first marker to the end of the last one, so both
    // marker lines belong to the block compared below.
    std::istringstream block (out.substr (from, to + last.size() - from));
    for (std::string line; std::getline (block, line);)
    {
        // Folder track ids are not fixed values, so whatever follows "Created folder track: " is
        // cut off and replaced by <id>. Other lines are kept unchanged.
        const auto idAt = line.find ("Created folder track: ");
        lines.push_back (idAt == std::string::npos ? line : line.substr (0, idAt) + "Created folder track: <id>");
    }
    // The two vectors must be equal, so one extra, missing or swapped line fails the test. A new
    // log line from any manager in this stretch of start-up has to be added here.
    EXPECT_EQ (lines, (std::vector<std::string> {
                          "[SceneManager] Initialized with Tracktion Edit",
                          "[DeckManager] Initializing with Tracktion Engine",
                          "[ClipLauncherAdapter] Initializing clip launcher adapter",
                          "[ClipLauncherAdapter] Initialized with 3 decks",
                          "[DeckManager] ClipLauncherAdapter created (disabled by default)",
                          "[SimpleLoopPlayer] Created",
                          "[DeckManager] SimpleLoopPlayer created for performance deck",
                          "[SimpleLoopPlayer] Created",
                          "[SimpleLoopPlayer] Output channels set to 0 (L) / 1 (R)",
                          "[DeckManager] SimpleLoopPlayer created for sample preview (one-shot)",
                          "[SceneRenderer] Created",
                          "[DeckManager] SceneRenderer created",
                          "[Deck:loop-a] Created folder track: <id>",
                          "[Deck:loop-a] Created loop deck 'Deck A'",
                          "[DeckManager] Created deck: loop-a",
                          "[Deck:loop-b] Created folder track: <id>",
                          "[Deck:loop-b] Created loop deck 'Deck B'",
                          "[DeckManager] Created deck: loop-b",
                          "[DeckManager] Created default decks (2 decks: loop-a, loop-b)",
                          "[SceneManager] DeckManager set",
                          "[NUV-AudioEngine] DeckManager initialized with default decks",
                      }));

    // The deck folders are start-up's own changes, not the user's.
    const auto info = server.client().call ("project.info");
    // This must stay an ASSERT ahead of the next line: info is const, and the const operator[] of
    // nlohmann::json must not be given a key that is absent, as "result" is in an error reply.
    ASSERT_TRUE (info.contains ("result")) << info.dump();
    EXPECT_EQ (info["result"]["modified"], false) << info.dump();

    ASSERT_TRUE (server.sendSignal (SIGTERM));
    const auto result = server.waitForExit();
    ASSERT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 0);
    const auto& after = server.stdoutText();
    const auto complete = after.find ("[NUV-AudioEngine] Shutdown complete\n");
    ASSERT_NE (complete, std::string::npos);
    // The search begins at the "Shutdown complete" line, so a deck manager that shut down earlier
    // would not be found and the test would fail.
    const auto deckShutdown = after.find ("[DeckManager] Shutting down\n", complete);
    ASSERT_NE (deckShutdown, std::string::npos) << "the deck manager goes after the Edit";
    // Both decks are looked for from the deck manager's own line onwards, so each must be
    // destroyed after it. The order of the two decks between themselves is not checked.
    for (const char* deck : { "[Deck:loop-a] Destroying deck\n", "[Deck:loop-b] Destroying deck\n" })
        EXPECT_NE (after.find (deck, deckShutdown), std::string::npos) << deck;
}

TEST (ServerStartup, NoAudioDeviceTakesTheVirtualPathByItself)
{
    ServerProcess::Options options;
    // Without the flag the server has to find out by itself that there is no audio hardware and
    // fall back to the virtual device.
    options.useDummyDevice = false;
    ServerProcess server (options);
    ASSERT_TRUE (server.isReady()) << server.stderrText();

    // This line marks the start-up path of a real device. On such a machine the fallback cannot be
    // observed, so the test is skipped and does not fail.
    if (server.stdoutText().find ("[NUV-AudioEngine] Output channel names:") != std::string::npos)
        GTEST_SKIP() << "this machine has a real audio device";

    expectLinesInOrder (server.stdoutText(), {
        "[NUV-AudioEngine] Initializing Tracktion Engine...",
        "[NUV-AudioEngine] Using DummyAudioDevice for audio processing",
        "[NUV-AudioEngine] DummyAudioDevice configured successfully",
        "[NUV-AudioEngine] Wave out devices: 2",
    });
    // That line belongs to the command-line flag, which was not given. The virtual device is in
    // use, but nobody asked for it.
    EXPECT_EQ (server.stdoutText().find ("DummyAudioDevice mode enabled"), std::string::npos);
}

TEST (ServerStartup, APortInUseEndsStartUpWithStatusOne)
{
    // The first server has to live until the end of the test, because it is what keeps the port
    // occupied while the second one tries to bind it.
    ServerProcess first;
    ASSERT_TRUE (first.isReady());

    ServerProcess::Options options;
    options.passPort = false;
    // The second server never becomes ready, so the test waits for its exit instead.
    options.waitForReady = false;
    options.extraArgs = { "--port", std::to_string (first.port()) };
    ServerProcess second (options);
    // The long limit leaves room for almost a whole start-up: the engine, the tracks and the decks
    // come up before the IPC server tries to bind and fails.
    const auto result = second.waitForExit (20000ms);

    ASSERT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 1);
    expectLinesInOrder (second.stderrText(), {
        "[IPCServer] Failed to bind to port " + std::to_string (first.port()),
        "[NUV-AudioEngine] Failed to start IPC server",
    });
}

// ---------------------------------------------------------------------------

struct ProtocolCase
{
    // One request as it goes over the wire, without its newline.
    std::string line;
    // The exact reply text. nlohmann::json writes object keys in alphabetical order, which is why
    // "error" comes before "id" and "jsonrpc" throughout the table.
    std::string reply;
};

TEST (ServerProtocol, ErrorRepliesFollowTheTable)
{
    // The table also fixes the order of the checks. A wrong version is answered with id 0 even
    // when the request carries id 3, so the version is checked before the id is used, while a
    // missing method is answered with the request's own id 7. Ids are converted to integers: 5.9
    // becomes 5, true becomes 1, and an absent id becomes 0.
    const std::vector<ProtocolCase> cases = {
        { R"({"id":3,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":0,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"1.0","id":3,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":0,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":2.0,"id":3,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":0,"jsonrpc":"2.0"})" },
        { R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":0,"jsonrpc":"2.0"})" },
        { R"("2.0")", R"({"error":{"code":-32600,"message":"Invalid JSON-RPC version"},"id":0,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":7})", R"({"error":{"code":-32600,"message":"Missing method"},"id":7,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":7,"method":""})", R"({"error":{"code":-32600,"message":"Missing method"},"id":7,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":8,"method":"no.suchMethod"})", R"({"error":{"code":-32601,"message":"Method not found: no.suchMethod"},"id":8,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":8,"method":"Ping"})", R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":8,"jsonrpc":"2.0"})" },
        // Ids: absent, fractional, boolean, negative.
        { R"({"jsonrpc":"2.0","method":"x"})", R"({"error":{"code":-32601,"message":"Method not found: x"},"id":0,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":5.9,"method":"x"})", R"({"error":{"code":-32601,"message":"Method not found: x"},"id":5,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":true,"method":"x"})", R"({"error":{"code":-32601,"message":"Method not found: x"},"id":1,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":false,"method":"x"})", R"({"error":{"code":-32601,"message":"Method not found: x"},"id":0,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":-12,"method":"x"})", R"({"error":{"code":-32601,"message":"Method not found: x"},"id":-12,"jsonrpc":"2.0"})" },
        // Keys other than the four are ignored; non-ASCII comes back as raw UTF-8.
        { R"({"jsonrpc":"2.0","id":9,"method":"größe","extra":[1]})", R"({"error":{"code":-32601,"message":"Method not found: größe"},"id":9,"jsonrpc":"2.0"})" },
    };

    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();

    for (const auto& [line, reply] : cases)
    {
        client.sendLine (line);
        // The reply is optional, so a request that gets no answer in time fails here too. All
        // cases share one connection, which shows that an error reply does not end it.
        EXPECT_EQ (client.readLine(), reply) << line;
    }
}

TEST (ServerProtocol, ParseErrorsCarryTheReadersText)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady());
    auto& client = server.client();

    // The last two are not UTF-8: the reader's text quotes those bytes, and
    // the reply must still go out.
    for (const auto& line : { "not json", R"({"jsonrpc":"2.0","id":1,"method":"x"} trailing)",
                              R"({"jsonrpc":"2.0", /* comment */ "id":1})", "\xff",
                              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\xc3\"}" })
    {
        client.sendLine (line);
        // With no reply the text "null" is parsed instead, so the missing answer fails the test at
        // the lookups below.
        const auto reply = json::parse (client.readLine().value_or ("null"));
        // The id is 0 even for the lines that contain "id":1, because nothing is taken from a line
        // that does not parse as a whole.
        EXPECT_EQ (reply["id"], 0) << line;
        EXPECT_EQ (reply["error"]["code"], -32700) << line;
        EXPECT_EQ (reply["error"].contains ("data"), false);
        // Only the start of the message is compared, since the number and position that follow
        // differ from one bad line to the next.
        EXPECT_EQ (reply["error"]["message"].get<std::string>().rfind ("JSON parse error: [json.exception.parse_error.", 0), 0u)
            << reply.dump();
    }
}

// Repeats the opening and closing text around the inner one: levels = 3 with square brackets and
// nothing inside gives [[[]]], and levels = 2 with {"a": around 1 gives {"a":{"a":1}}.
std::string nested (const std::string& open, const std::string& inner, const std::string& close, int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

// Lines the reader cannot hold, or holds only in part, are parse errors
// like any other, and the server goes on answering.
TEST (ServerProtocol, LinesBeyondTheReadersReachAreParseErrors)
{
    // The closing brace is left off on purpose so that each case can add "params" or other text
    // before closing the object itself.
    const std::string ping = R"({"jsonrpc":"2.0","id":12,"method":"ping")";
    // 1e400 and the 400 nines both exceed what a double can hold. For the NUL case, ping has 40
    // characters and the brace is the 41st, so the NUL is reported at column 42, counted from 1.
    // It is added through std::string because a C string literal would end there. Both nested
    // cases are about 600,000 bytes long, well below the 10485760-byte limit on a client's buffer,
    // so it is the depth that gets them refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { R"({"jsonrpc":"2.0","id":11,"method":"transport.setBPM","params":{"bpm":1e400}})",
          "JSON parse error: [json.exception.out_of_range.406] number overflow parsing '1e400'" },
        { R"({"jsonrpc":"2.0","id":11,"method":"ping","params":{"n":)" + std::string (400, '9') + "}}",
          "JSON parse error: [json.exception.out_of_range.406] number overflow parsing '" + std::string (400, '9') + "'" },
        { ping + "}" + std::string (1, '\0') + " trailing garbage",
          "JSON parse error: unexpected NUL byte at column " + std::to_string (ping.size() + 2) },
        { ping + R"(,"params":)" + nested (R"({"a":)", "1", "}", 100000) + "}",
          "JSON parse error: nesting deeper than 256 levels" },
        { ping + R"(,"params":)" + nested ("[", "", "]", 300000) + "}", "JSON parse error: nesting deeper than 256 levels" },
    };

    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();

    for (const auto& [line, message] : cases)
    {
        client.sendLine (line);
        // The ids 11 and 12 in these lines are not echoed: every reply carries id 0, as for other
        // parse errors.
        EXPECT_EQ (client.readLine(), R"({"error":{"code":-32700,"message":")" + message + R"("},"id":0,"jsonrpc":"2.0"})")
            << line.substr (0, 80);
    }

    // Brackets inside strings do not count, and the limit itself is fine:
    // the request object is the first level.
    client.sendLine (ping + R"(,"params":{"text":")" + std::string (1000, '[') + R"("}})");
    // A thousand brackets inside a string would be far over the limit if the depth count took them
    // for nesting, yet the request is answered normally.
    EXPECT_EQ (client.readLine(), R"({"id":12,"jsonrpc":"2.0","result":"pong"})");
    // 255 arrays inside the request object make exactly 256 levels, the deepest nesting accepted.
    // One more array would give the error from the table above.
    client.sendLine (ping + R"(,"params":)" + nested ("[", "", "]", 255) + "}");
    EXPECT_EQ (client.readLine(), R"({"id":12,"jsonrpc":"2.0","result":"pong"})");
    // FATAL is what the main loop logs when an exception reaches it. None may appear here, so
    // these lines must be refused by the parser's own error handling.
    EXPECT_EQ (server.stderrText().find ("FATAL"), std::string::npos) << server.stderrText();
}

TEST (ServerProtocol, MalformedIdOrMethodGetsNoReplyButTheNextRequestIsAnswered)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady());
    auto& client = server.client();

    // Here the id is present but has a type that does not convert to a number. A null id differs
    // from an absent one, which counts as 0 and does get a reply, and booleans convert as well, so
    // neither of those belongs in this list.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { R"({"jsonrpc":"2.0","id":"one","method":"x"})", "type must be number, but is string" },
        { R"({"jsonrpc":"2.0","id":null,"method":"x"})", "type must be number, but is null" },
        { R"({"jsonrpc":"2.0","id":[1],"method":"x"})", "type must be number, but is array" },
        { R"({"jsonrpc":"2.0","id":1,"method":5})", "type must be string, but is number" },
    };

    // The good requests count up from 100, so their ids cannot be confused with the 1 used inside
    // the bad lines.
    int nextId = 100;
    for (const auto& [badLine, readerText] : cases)
    {
        const int id = nextId++;
        // The bad line and a good one go out in a single write, so the good one may already be
        // waiting in the server when the exception is thrown. It must survive that and be
        // answered.
        client.sendRaw (badLine + "\n" + R"({"jsonrpc":"2.0","method":"x","id":)" + std::to_string (id) + "}\n");
        const auto reply = json::parse (client.readLine().value_or ("null"));
        EXPECT_EQ (reply["id"], id) << badLine << " must get no reply of its own";
        // The log arrives by another route than the reply and may come later, so the test waits
        // for it. The four reader texts all differ, so the line logged for one case cannot pass
        // for that of another.
        EXPECT_TRUE (server.waitForStderr ("[NUV-AudioEngine] FATAL: Uncaught std::exception in main loop: "
                                           "[json.exception.type_error.302] " + readerText + " — continuing\n"))
            << server.stderrText();
    }
}

TEST (ServerFraming, LinesAreCutAtNewlinesWhateverTheSegments)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady());
    auto& client = server.client();
    // The common start of the replies, up to the id. Each check appends the rest, such as
    // 1,"jsonrpc":"2.0"} for the first request.
    const std::string notFound = R"({"error":{"code":-32601,"message":"Method not found: x"},"id":)";

    // Split over segments: nothing until the newline arrives.
    client.sendRaw (R"({"jsonrpc":"2.0","id":1,)");
    // The pause gives the first half time to leave as a segment of its own. Without it, both
    // halves might be delivered together and the split would not be tested.
    std::this_thread::sleep_for (50ms);
    client.sendRaw (R"("method":"x"})");
    // By now the JSON is complete, but without its newline it must not be answered. Silence for
    // 300 ms is taken as proof.
    EXPECT_EQ (client.readLine (300ms), std::nullopt);
    client.sendRaw ("\n");
    EXPECT_EQ (client.readLine(), notFound + R"(1,"jsonrpc":"2.0"})");

    // Two requests in one segment, answered in order.
    client.sendRaw (R"({"jsonrpc":"2.0","id":2,"method":"x"})" "\n" R"({"jsonrpc":"2.0","id":3,"method":"x"})" "\n");
    EXPECT_EQ (client.readLine(), notFound + R"(2,"jsonrpc":"2.0"})");
    EXPECT_EQ (client.readLine(), notFound + R"(3,"jsonrpc":"2.0"})");

    // CR LF is handled like LF; empty lines get no reply.
    client.sendRaw ("\n\n" R"({"jsonrpc":"2.0","id":4,"method":"x"})" "\r\n\n");
    // This has to be the first line to come back, so the two empty lines sent ahead of the request
    // got no reply of their own, not even a parse error.
    EXPECT_EQ (client.readLine(), notFound + R"(4,"jsonrpc":"2.0"})");
    // Nothing more follows, so neither the carriage return nor the empty line after the request
    // was treated as a further request.
    EXPECT_EQ (client.readLine (300ms), std::nullopt);
}

TEST (ServerFraming, AnOverlongLineDisconnectsOnlyThatClient)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady());
    // A connection of its own, so that the client used at the end of the test is not the one being
    // cut off.
    auto flooder = server.connect();

    // The server takes 4095 bytes per client per main-loop turn: this runs for a while.
    flooder->sendRaw (std::string (10485761, 'a'));   // may fail once the server hangs up
    // The 10485761 bytes hold no newline and are one more than the limit. At 4095 bytes a turn the
    // server needs at least 2561 turns to read them all, hence the generous time limit.
    EXPECT_TRUE (flooder->waitForClose (90s));
    EXPECT_TRUE (server.waitForStderr ("[IPCServer] Client buffer exceeded 10485760 bytes — disconnecting client\n"));

    // The other client still gets its ordinary "method not found" error, so the loop is running
    // and only the flooding connection was closed.
    const auto reply = server.client().call ("x");
    EXPECT_EQ (reply["error"]["code"], -32601);
}

TEST (ServerFraming, SeveralClientsAreServedSeparately)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady());

    std::vector<std::unique_ptr<JsonLineClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back (server.connect());

    // All three requests are sent before any reply is read, so the server can have work from
    // several clients at once. Client 0 asks for method c0 with id 0, and so on.
    for (int i = 0; i < 3; ++i)
        clients[static_cast<std::size_t> (i)]->sendLine (R"({"jsonrpc":"2.0","method":"c)" + std::to_string (i) + R"(","id":)"
                                                         + std::to_string (i) + "}");
    for (int i = 0; i < 3; ++i)
    {
        auto& client = *clients[static_cast<std::size_t> (i)];
        const auto reply = json::parse (client.readLine().value_or ("null"));
        EXPECT_EQ (reply["id"], i);
        EXPECT_EQ (reply["error"]["message"], "Method not found: c" + std::to_string (i));
        // A second line here would be a reply meant for one of the other clients.
        EXPECT_EQ (client.readLine (200ms), std::nullopt) << "replies go only to their sender";
    }
    // The total is four because the connection behind server.client() counts along with the three
    // opened here.
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] Client connected (total: 4)\n"));

    clients[1]->close();
    EXPECT_TRUE (server.waitForStdout ("[IPCServer] Client disconnected\n"));
    // The id is 1 because this is the first call on that connection. It was open throughout, and
    // the departure of another client must not disturb it.
    EXPECT_EQ (server.client().call ("x")["id"], 1);
}

// ---------------------------------------------------------------------------

// A turn ends as soon as a socket has work, so a request waits for no idle
// time. The bound is loose (the loop used to idle 10 ms per request).
TEST (ServerTurns, RequestsSentOneAtATimeWaitForNoIdleTurn)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();
    // One call before the clock starts makes sure the connection has been accepted and is working,
    // so that the time below covers requests only.
    ASSERT_EQ (client.call ("ping")["result"], "pong");

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ (client.call ("ping")["result"], "pong");
    // 50 requests in 250 ms allow 5 ms each. An idle wait of 10 ms per request would add up to 500
    // ms and fail.
    EXPECT_LT (std::chrono::steady_clock::now() - start, 250ms);

    // A setter writes its event and then its reply: the second small write
    // must not wait for the peer to acknowledge the first.
    const auto settersStart = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ (client.call ("transport.setLooping", { { "looping", i % 2 == 0 } })["result"]["success"], true);
    // The limit is 10 ms per call. If the reply were held back until the peer's delayed
    // acknowledgement of the event, often around 40 ms, 50 calls would take about 2 seconds.
    EXPECT_LT (std::chrono::steady_clock::now() - settersStart, 500ms);
    // The client keeps the events that arrive while it waits for a reply. The pings before added
    // none, so the count is exactly one for each setter call.
    EXPECT_EQ (client.events().size(), 50u) << "one event before each reply";
}

// Connects started all at once: the listen queue holds them all (the kernel
// would retry a dropped one only after a second), and every client is
// accepted and answered.
TEST (ServerTurns, AHundredSimultaneousConnectsAreAllAnswered)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    constexpr int clients = 100;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons (static_cast<std::uint16_t> (server.port()));

    std::vector<pollfd> sockets;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i)
    {
        // Non-blocking sockets let the loop start all the connects without waiting for any of
        // them. With blocking ones each connect would finish before the next began, and the listen
        // queue would never fill.
        const int fd = socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE (fd, 0);
        const int result = connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        // EINPROGRESS is the normal result of a non-blocking connect. Its real outcome is read
        // later through SO_ERROR.
        ASSERT_TRUE (result == 0 || errno == EINPROGRESS) << std::strerror (errno);
        sockets.push_back ({ fd, POLLOUT, 0 });
    }

    // Every connect completes (the socket turns writable) ...
    int connected = 0;
    // poll reports errors and hang-ups even for a socket with no events requested, so this flag
    // keeps a socket from being counted twice.
    std::vector<bool> done (clients, false);
    // The time limit only keeps a broken server from hanging the test. The strict bound of one
    // second is checked after the loop.
    while (connected < clients && std::chrono::steady_clock::now() - start < 10s)
    {
        ::poll (sockets.data(), sockets.size(), 100);
        for (int i = 0; i < clients; ++i)
            if (! done[i] && sockets[i].revents != 0)
            {
                int error = 0;
                socklen_t length = sizeof (error);
                // A failed connect also wakes the poll, so being reported is not yet success.
                // SO_ERROR tells the two apart: 0 means connected.
                getsockopt (sockets[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
                EXPECT_EQ (error, 0) << std::strerror (error);
                done[i] = true;
                ++connected;
                // A connected socket stays writable, so leaving POLLOUT set would make each later
                // poll return at once instead of waiting for the remaining ones.
                sockets[i].events = 0;
            }
    }
    EXPECT_EQ (connected, clients);
    EXPECT_LT (std::chrono::steady_clock::now() - start, 1s) << "no connect waited for a retry";

    // ... and every client gets its reply.
    for (int i = 0; i < clients; ++i)
    {
        const auto line = R"({"jsonrpc":"2.0","id":)" + std::to_string (i) + R"(,"method":"ping"})" "\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it,
        // SIGPIPE would end the whole test program.
        EXPECT_EQ (send (sockets[i].fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t> (line.size()));
        // From here on the poll waits for incoming data, and a value other than 0 marks the socket
        // as still owed a reply.
        sockets[i].events = POLLIN;
    }
    std::vector<std::string> replies (clients);
    int answered = 0;
    while (answered < clients && std::chrono::steady_clock::now() - start < 30s)
    {
        ::poll (sockets.data(), sockets.size(), 100);
        for (int i = 0; i < clients; ++i)
            if (sockets[i].events != 0 && sockets[i].revents != 0)
            {
                char chunk[256];
                const ssize_t n = recv (sockets[i].fd, chunk, sizeof (chunk), 0);
                // A closed or failed connection is dropped from the wait without being counted as
                // answered. Its empty or partial reply then fails the comparison at the end.
                if (n <= 0)
                {
                    sockets[i].events = 0;
                    continue;
                }
                // A reply may arrive in pieces, so the pieces are collected until a newline shows
                // that the line is complete.
                replies[i].append (chunk, static_cast<std::size_t> (n));
                if (replies[i].find ('\n') != std::string::npos)
                {
                    sockets[i].events = 0;
                    ++answered;
                }
            }
    }
    for (int i = 0; i < clients; ++i)
    {
        // Each id equals the index of its socket, so a reply sent to the wrong client fails here
        // just like a missing one.
        EXPECT_EQ (replies[i], R"({"id":)" + std::to_string (i) + R"(,"jsonrpc":"2.0","result":"pong"})" "\n");
        ::close (sockets[i].fd);
    }
}

TEST (ServerSignals, StopSignalsShutDownCleanly)
{
    for (const int signalNumber : { SIGTERM, SIGINT })
    {
        ServerProcess server;
        ASSERT_TRUE (server.isReady());
        ASSERT_TRUE (server.sendSignal (signalNumber));
        const auto result = server.waitForExit();

        ASSERT_TRUE (result.exited);
        EXPECT_EQ (result.exitCode, 0);
        // The empty entry is the blank line printed ahead of "Received signal", which keeps the
        // message off a terminal line where Ctrl+C was echoed. The order below it matters too: the
        // audio callback is cleared before the transport stops and the edit is released, and the
        // meters and decks go last.
        expectLinesInOrder (server.stdoutText(), {
            "[NUV-AudioEngine] Press Ctrl+C to stop",
            "",
            "[NUV-AudioEngine] Received signal " + std::to_string (signalNumber) + ", shutting down...",
            "[NUV-AudioEngine] Stopping server...",
            "[DummyAudioDevice] Post-process callback cleared",
            "[NUV-AudioEngine] Stopping transport...",
            "[NUV-AudioEngine] Releasing edit...",
            "[NUV-AudioEngine] Shutdown complete",
            "[MeterManager] Destroyed",
            "[DeckManager] Shutting down",
        });
        // The client sees its connection close as well, so a stopped server does not leave its
        // peers waiting.
        EXPECT_TRUE (server.client().waitForClose (1000ms));
    }
}

TEST (ServerSignals, AStopSignalDuringStartUpLetsStartUpFinishThenShutsDown)
{
    ServerProcess::Options options;
    // The constructor must not wait for the server to be ready, or the signal would arrive after
    // start-up instead of in the middle of it.
    options.waitForReady = false;
    ServerProcess server (options);
    // This line opens engine start-up, well ahead of the ready line, so a signal sent now arrives
    // while most of the work is still to come.
    ASSERT_TRUE (server.waitForStdout ("[NUV-AudioEngine] Initializing Tracktion Engine...\n", 20000ms));
    ASSERT_TRUE (server.sendSignal (SIGTERM));
    const auto result = server.waitForExit();

    ASSERT_TRUE (result.exited);
    EXPECT_EQ (result.exitCode, 0);
    // "Received signal" comes before "Ready and listening": the signal is noted at once but acted
    // on only after start-up has finished. 15 is the number of SIGTERM.
    expectLinesInOrder (server.stdoutText(), {
        "[NUV-AudioEngine] Received signal 15, shutting down...",
        "[NUV-AudioEngine] Ready and listening on port " + std::to_string (server.port()),
        "[NUV-AudioEngine] Stopping server...",
        "[NUV-AudioEngine] Shutdown complete",
    });
}

TEST (ServerSignals, ACrashWritesAReportUnderHomeAndEndsWithTheSignal)
{
    ServerProcess server;
    ASSERT_TRUE (server.isReady());
    const auto pid = std::to_string (server.pid());
    // The report's name contains the process id, and its directory lies under the private HOME of
    // this server, so runs do not mix their reports.
    const auto reportPath = server.home() + "/Library/Logs/nuv-engine-crash-" + pid + ".log";

    ASSERT_TRUE (server.sendSignal (SIGSEGV));
    const auto result = server.waitForExit();
    ASSERT_TRUE (result.exited);
    // The process must still end by the signal itself and not with an ordinary exit code, so
    // whoever started it can tell a crash from a normal stop.
    EXPECT_EQ (result.terminatingSignal, SIGSEGV);

    const auto report = readFile (reportPath);
    // The report opens with an empty line, and the signal is given both by name and by the number
    // it has on this platform.
    const std::string header = "\n==== NUV Audio Engine crash ====\nSignal: SIGSEGV (" + std::to_string (SIGSEGV)
                               + ")\nPID: " + pid + "\nBacktrace:\n";
    EXPECT_EQ (report.rfind (header, 0), 0u) << report;
    // 34 is the length of the closing line: 32 equals signs and two newlines. A report longer than
    // header and closing line together has something in between, which is the backtrace.
    EXPECT_GT (report.size(), header.size() + 34) << "the backtrace has frames";
    EXPECT_EQ (report.substr (report.size() - 34), std::string (32, '=') + "\n\n");
    EXPECT_NE (server.stderrText().find ("[NUV-AudioEngine] FATAL SIGSEGV — crash log: " + reportPath + "\n"),
               std::string::npos)
        << server.stderrText();
}

TEST (ServerSignals, WithAnEmptyHomeTheCrashReportGoesToTmp)
{
    ServerProcess::Options options;
    options.home = "";
    ServerProcess server (options);
    ASSERT_TRUE (server.isReady());
    const auto reportPath = "/tmp/nuv-engine-crash-" + std::to_string (server.pid()) + ".log";

    ASSERT_TRUE (server.sendSignal (SIGABRT));
    const auto result = server.waitForExit();
    EXPECT_EQ (result.terminatingSignal, SIGABRT);

    const auto report = readFile (reportPath);
    // The file lies outside the server's private directory, so the test has to delete it itself.
    // It does so before the check, so that a failing check leaves nothing in /tmp either.
    std::filesystem::remove (reportPath);
    EXPECT_NE (report.find ("Signal: SIGABRT (" + std::to_string (SIGABRT) + ")\n"), std::string::npos) << report;
}
} // namespace
