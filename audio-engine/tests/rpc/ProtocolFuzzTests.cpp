// Protocol fuzzing: mutated requests for every method in the server's method
// table, sent over a real connection to an in-process server that is set up
// as start-up does, with the virtual device playing. Before the batches the
// server holds what users build (a scene whose tracks host both test
// plug-ins and a built-in effect, MIDI and audio clips, a clone on a deck,
// the performance deck playing), rebuilt whenever a request deletes it, and
// requests name its ids, hostile files and render options across and past
// their ranges. Every line the protocol answers must get exactly one
// well-formed reply with an id and code that the protocol's error rules
// allow (expectationFor); after every line the server still answers ping,
// and after every batch the audio thread still runs blocks.
//
// Seeded and bounded in time. NUV_FUZZ_SEED=<n> replays a run; a failure
// prints the seed and the line, also when the process crashes or freezes.

#include "devices/DummyAudioDevice.h"
#include "devices/VirtualDeviceSetup.h"
#include "project/ProjectManager.h"
#include "plugins/PluginManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "tests/support/HostileFiles.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestPluginHome.h"
#include "tests/support/TestWav.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

using nlohmann::json;
using namespace nuvtest;

namespace
{
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t defaultSeed = 20261226;
// Counts attempts, not lines sent: a line the test skips as empty, or because it names a path
// outside the folder, still uses one of the sixty.
constexpr int linesPerBatch = 60;
// Looked at between rounds, so a round that has begun runs to its end unless something fails.
constexpr auto timeBudget = 20s;            // after every method has had a batch
// Longer than the 20 s that exchange() waits. A server that still returns from poll() but gives no
// answer therefore fails as an ordinary test; the watchdog is for a main thread that no longer
// comes back.
constexpr auto stuckLineTimeout = 30s;      // a line still unanswered then is a freeze
constexpr int sentinelId = 1717171717;
// idText() has no such id in its list and draws its plain ids below 100000, so a fuzzed ping does
// not produce the sentinel's reply.
const std::string sentinelLine = R"({"jsonrpc":"2.0","id":1717171717,"method":"ping"})";
// Compared byte for byte in exchange(), so it has to match the server's output exactly, including
// the alphabetical key order in which nlohmann writes an object.
const std::string sentinelReply = R"({"id":1717171717,"jsonrpc":"2.0","result":"pong"})";

//==============================================================================
// What a crash or a freeze reports: the seed and the line being handled,
// kept in fixed storage so that a signal handler can write it.
struct CurrentLine
{
    // Not NUL-terminated, so length says how much is valid. Longer lines are cut here:
    // stringText() alone can make a string of 20000 characters.
    char text[4096] {};
    std::size_t length = 0;
    std::uint64_t seed = 0;
    std::atomic<long> progress { 0 };   // lines done; the watchdog looks for movement
};
CurrentLine current;

// Uses write() and no stdio, because a signal handler calls it. write() may take only part of the
// text, so the loop carries on with the rest; an error ends the report silently.
void writeText (const char* text, std::size_t length)
{
    while (length > 0)
    {
        const ssize_t n = write (STDERR_FILENO, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t> (n);
    }
}

void reportCurrentLine (const char* what)
{
    char header[160];
    // snprintf returns the length the full text needs, not what fitted, and n is then used as the
    // number of bytes to write. The header must therefore hold the longest case: the watchdog's
    // wording with a 20-digit seed comes to just under 100 characters.
    const int n = std::snprintf (header, sizeof (header), "\nprotocol fuzz %s; replay with NUV_FUZZ_SEED=%llu; line:\n",
                                 what, static_cast<unsigned long long> (current.seed));
    writeText (header, static_cast<std::size_t> (n));
    writeText (current.text, current.length);
    writeText ("\n", 1);
}

// Restores the default action and raises the signal again, so that the process still ends by the
// signal that struck and whoever started it sees a crash and not a normal exit.
void crashReport (int signalNumber)
{
    reportCurrentLine ("crashed");
    signal (signalNumber, SIG_DFL);
    raise (signalNumber);
}

#if defined(__SANITIZE_ADDRESS__)
void sanitizerDeathReport()
{
    reportCurrentLine ("stopped by a sanitizer");
}
#endif

// Must run before the line is sent; otherwise a crash while handling it would report the line
// before.
void setCurrentLine (const std::string& line)
{
    current.length = std::min (line.size(), sizeof (current.text));
    std::memcpy (current.text, line.data(), current.length);
}

// A frozen main thread cannot fail the test itself.
class Watchdog
{
public:
    Watchdog()
    {
        thread = std::thread ([this] {
            // Differs from the counter's start value of 0, so the first pass takes the "moved"
            // branch and the 30 s count from there. The time SetUp() needs counts too, since the
            // counter stands still until the first line is done.
            long seen = -1;
            auto since = Clock::now();
            while (! stopping)
            {
                // Also bounds how long the destructor waits in join(): the loop sees the stop flag
                // after one sleep at most.
                std::this_thread::sleep_for (100ms);
                if (current.progress != seen)
                {
                    seen = current.progress;
                    since = Clock::now();
                }
                else if (Clock::now() - since > stuckLineTimeout)
                {
                    reportCurrentLine ("froze (no reply for 30 s)");
                    // _exit skips destructors and exit handlers, which could block on the very
                    // thread that is frozen. The status is non-zero, so the run counts as failed.
                    _exit (3);
                }
            }
        });
    }
    // The flag has to be set before join(), or the loop would not end. The join is needed because
    // destroying a std::thread that is still joinable terminates the process.
    ~Watchdog()
    {
        stopping = true;
        thread.join();
    }

private:
    std::atomic<bool> stopping { false };
    std::thread thread;
};

//==============================================================================
// Parameter names, taken from the method families' sources so that a family
// is fuzzed with its own keys the day it lands: each key read after a
// registerMethod ("name" belongs to that method.
struct ParamVocabulary
{
    // A key that a handler reads on two lines is listed twice here, so a generated params object
    // can hold the same key twice.
    std::map<std::string, std::vector<std::string>> keysByMethod;
    std::vector<std::string> allKeys;
};

// The text of a string literal that is the first argument of a call to
// `callee` on this line: registerMethod ("name", ...).
std::optional<std::string> quotedArgumentAfter (const std::string& line, const std::string& callee,
                                                std::size_t from = 0)
{
    // Only spaces may stand between the callee, the parenthesis and the quote. With callee
    // ".value", the text .value ("pan", 0.0) gives pan, while .valueOr ("pan") and .value (key)
    // give nothing. The literal ends at the next quote character; escapes are not interpreted.
    const auto at = line.find (callee, from);
    if (at == std::string::npos)
        return std::nullopt;
    auto pos = line.find_first_not_of (' ', at + callee.size());
    if (pos == std::string::npos || line[pos] != '(')
        return std::nullopt;
    pos = line.find_first_not_of (' ', pos + 1);
    if (pos == std::string::npos || line[pos] != '"')
        return std::nullopt;
    const auto end = line.find ('"', pos + 1);
    if (end == std::string::npos)
        return std::nullopt;
    return line.substr (pos + 1, end - pos - 1);
}

// Parameter keys a handler reads on this line: readParam (params, "key", ...)
// and params.value / at / contains / find ("key" ...).
std::vector<std::string> keysReadOn (const std::string& line)
{
    std::vector<std::string> keys;
    // Each search restarts one character after the last match, so several reads on one line are
    // all found. For readParam (params, "bpm", 120.0) the literal right after the first comma
    // gives bpm.
    for (auto at = line.find ("readParam"); at != std::string::npos; at = line.find ("readParam", at + 1))
    {
        const auto comma = line.find (',', at);
        const auto open = line.find ('(', at);
        // The parenthesis must come before the comma. A comma ahead of it, as in a template
        // argument list, would make the text after it look like the key argument.
        if (comma == std::string::npos || open == std::string::npos || open > comma)
            continue;
        const auto quote = line.find_first_not_of (' ', comma + 1);
        if (quote == std::string::npos || line[quote] != '"')
            continue;
        const auto end = line.find ('"', quote + 1);
        if (end != std::string::npos)
            keys.push_back (line.substr (quote + 1, end - quote - 1));
    }
    // The object in front of the accessor is not checked, so a lookup on something other than
    // params adds its key as well. The cost is just an additional name in the vocabulary.
    for (const char* accessor : { ".value", ".at", ".contains", ".find" })
        for (auto at = line.find (accessor); at != std::string::npos; at = line.find (accessor, at + 1))
            if (const auto key = quotedArgumentAfter (line, accessor, at))
                keys.push_back (*key);
    return keys;
}

ParamVocabulary readVocabulary()
{
    ParamVocabulary vocabulary;
    // A set, so that allKeys comes out sorted and without duplicates whatever order the directory
    // is listed in. The generator picks from allKeys by index, so a different order would make the
    // same seed produce different lines. The built-in names also keep the list from being empty,
    // which pick() relies on.
    std::set<std::string> all { "seconds", "bpm", "name", "trackId", "index", "path", "filePath", "enabled",
                                "value", "id", "deckId", "sceneId", "pluginId", "channel", "volume", "pan" };
    for (const auto& entry : std::filesystem::directory_iterator (NUV_SERVER_SOURCE_DIR "/methods"))
    {
        std::ifstream in (entry.path());
        // Starts empty for each file: keys read above the first registration go into the common
        // list but belong to no method.
        std::string method;
        for (std::string line; std::getline (in, line);)
        {
            // Checked before the keys, so a key read on the same line as the registration goes to
            // the new method and not to the previous one.
            if (const auto name = quotedArgumentAfter (line, "registerMethod"))
                method = *name;
            for (const auto& key : keysReadOn (line))
            {
                all.insert (key);
                if (! method.empty())
                    vocabulary.keysByMethod[method].push_back (key);
            }
        }
    }
    vocabulary.allKeys.assign (all.begin(), all.end());
    return vocabulary;
}

// Values that name what the server holds, keyed by parameter name, as JSON
// texts; paths start with the folder mark. Rebuilt with the state.
using KnownValues = std::map<std::string, std::vector<std::string>>;

// A substring match without regard to case, so filePath and outputDir count, and so does profile.
// The generator uses it to choose values and pathsStayInside() to check them; both must agree, or
// generated paths would be dropped or go unchecked.
bool isPathKey (const std::string& key)
{
    std::string lower;
    // The cast to unsigned char matters because keys can come from mutated lines: tolower is
    // undefined for negative values other than EOF, and bytes above 127 are negative where char is
    // signed.
    for (const char c : key)
        lower += static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    for (const char* word : { "path", "file", "dir", "folder" })
        if (lower.find (word) != std::string::npos)
            return true;
    return false;
}

//==============================================================================
// Builds request lines as text, so that numbers can be written the way no
// JSON writer would (-0, 400 digits, 1e400) and bytes can be broken.
class LineGenerator
{
public:
    LineGenerator (std::uint64_t seed, const ParamVocabulary& vocabularyToUse, const KnownValues& knownToUse,
                   std::string folder)
        : rng (seed), vocabulary (vocabularyToUse), known (knownToUse), tempFolder (std::move (folder))
    {
    }

    // The folder's path as request lines carry it before the folder goes in.
    static std::string folderMarkText() { return "@FOLDER@"; }

    // Puts the members together as independent pieces of text, each usually right and sometimes
    // absent or odd. Nothing here records what was spoiled: expectationFor() works out the due
    // reply from the finished line.
    std::string requestFor (const std::string& method)
    {
        std::vector<std::string> members;
        if (chance (0.93))
            members.push_back (R"("jsonrpc":)" + (chance (0.95) ? std::string (R"("2.0")") : pick (badVersions)));
        if (chance (0.9))
            members.push_back (R"("id":)" + idText());
        members.push_back (R"("method":)" + methodText (method));
        if (chance (0.9))
            members.push_back (R"("params":)" + paramsText (method));
        if (chance (0.1))
            members.push_back (R"("extra":)" + valueText ("extra", 3));
        // The order of members has no meaning in a JSON object, so the reply must not depend on
        // it, for example when params come before the method.
        std::shuffle (members.begin(), members.end(), rng);

        std::string line = "{";
        for (std::size_t i = 0; i < members.size(); ++i)
            line += (i > 0 ? "," : "") + members[i];
        line += "}";

        if (chance (0.25))
            mutateBytes (line);
        // The protocol ends a request at the newline, and mutateBytes() can write any byte value.
        // A newline left inside would split the line into two requests and so bring more replies
        // than expected.
        for (auto& c : line)   // one line stays one line
            if (c == '\n')
                c = ' ';

        // The folder goes in last, so that its name (new on every run)
        // changes nothing else: a seed replays the same lines.
        for (auto at = line.find (folderMark); at != std::string::npos; at = line.find (folderMark, at))
            line.replace (at, folderMark.size(), tempFolder);
        return line;
    }

private:
    bool chance (double p) { return std::uniform_real_distribution<double> (0.0, 1.0) (rng) < p; }
    // n must be at least 1: with 0 the upper bound n - 1 would wrap round to the largest size_t
    // and the index would be far outside the list.
    std::size_t below (std::size_t n) { return std::uniform_int_distribution<std::size_t> (0, n - 1) (rng); }
    template <typename List>
    std::string pick (const List& list)
    {
        return list[below (list.size())];
    }

    std::string idText()
    {
        // Clusters around the limits of int, int64 and uint64, where idAsTheServerReadsIt() has to
        // clamp, and adds types that get no reply. 1e400 is beyond a double, which the JSON parser
        // reports as an error, so a line with it is due a parse error.
        static const std::vector<std::string> ids = {
            "0", "7", "-12", "2147483647", "-2147483648", "2147483648", "-2147483649", "9223372036854775807",
            "9223372036854775808", "-9223372036854775809", "18446744073709551616", "5.9", "-0", "-0.0", "1e300",
            "-1e308", "1e-300", "true", "false", R"("one")", "null", "[1]", R"({"a":1})", "1e400",
        };
        return chance (0.5) ? std::to_string (below (100000)) : pick (ids);
    }

    std::string methodText (const std::string& method)
    {
        static const std::vector<std::string> odd = { R"("")", "5", "null", R"(["ping"])", R"("PING")", R"("ping ")",
                                                       R"("transport.")", R"("größe")" };
        if (chance (0.9))
            return json (method).dump();
        // Half of the odd cases are near misses of a real name, such as ping with an x after it,
        // which should be an unknown method. The others include non-string values, which get no
        // reply at all.
        return chance (0.5) ? json (method + pick (std::vector<std::string> { "x", ".", " " })).dump() : pick (odd);
    }

    std::string paramsText (const std::string& method)
    {
        // One time in ten the whole params value is replaced, mostly by something that is not an
        // object, to reach handlers with a shape they do not expect.
        if (chance (0.1))
            return pick (std::vector<std::string> { "[]", "[1,2]", R"("text")", "7", "null", "true", "{}" });

        std::vector<std::string> keys;
        const auto own = vocabulary.keysByMethod.find (method);
        if (own != vocabulary.keysByMethod.end())
            for (const auto& key : own->second)
                if (chance (0.7))   // missing keys take their defaults
                    keys.push_back (key);
        // Each further key needs another 30% draw, so the number of extra keys averages about 0.4
        // but has no fixed limit. An extra key may repeat one already chosen.
        while (chance (0.3))   // extra keys
            keys.push_back (pick (vocabulary.allKeys));

        // Written as text and not through a json object, which would merge repeated keys into one.
        std::string text = "{";
        for (std::size_t i = 0; i < keys.size(); ++i)
            text += (i > 0 ? "," : "") + json (keys[i]).dump() + ":" + valueText (keys[i], 3);
        return text + "}";
    }

    // A value at the given nesting level (the request object is level 1).
    std::string valueText (const std::string& key, int level)
    {
        if (const auto own = known.find (key); own != known.end() && ! own->second.empty() && chance (0.6))
            return pick (own->second);
        if (key == "options" && chance (0.85))
            return renderOptionsText();
        if (const auto range = rangesByKey().find (key); range != rangesByKey().end() && chance (0.6))
            return pick (range->second);
        if (isPathKey (key) && chance (0.8))
            return json (folderMark + "/" + fileName()).dump();

        switch (below (10))
        {
            case 0:
            case 1: return pick (extremeNumbers);
            case 2: return pick (plainNumbers);
            case 3: return pick (std::vector<std::string> { "true", "false", "null" });
            case 4:
            case 5: return stringText();
            case 6:
            case 7:
            {
                if (level > 6)
                    return "[]";
                std::string text = chance (0.5) ? "[" : "{";
                const bool isArray = text == "[";
                const std::size_t count = below (4);
                for (std::size_t i = 0; i < count; ++i)
                {
                    text += i > 0 ? "," : "";
                    if (! isArray)
                        text += json (pick (vocabulary.allKeys)).dump() + ":";
                    text += valueText ("", level + 1);
                }
                return text + (isArray ? "]" : "}");
            }
            case 8:
            {
                // Nesting around the limit: this value's own brackets start at level.
                const int total = IPCServer::maxNestingDepth - 2 + static_cast<int> (below (5));
                const int count = std::max (1, total - level + 1);
                return std::string (static_cast<std::size_t> (count), '[') + std::string (static_cast<std::size_t> (count), ']');
            }
            default: return pick (integersOfManyDigits());
        }
    }

    // Render options with every key, each across its accepted range and
    // past both ends, or mistyped.
    std::string renderOptionsText()
    {
        static const std::vector<std::string> keys = {
            "sampleRate",  "bitDepth",         "blockSize",          "usePlugins",         "useMasterPlugins",
            "loopBars",    "bpm",              "initDelayMs",        "pumpMessageLoop",    "messageLoopMs",
            "restorePluginState", "realTimeRender", "normaliseByRMS", "normaliseToLevelDb", "endAllowanceSeconds",
            "peakLimitEnabled", "peakLimitCeilingDb", "trackIds",
        };
        static const std::vector<std::string> mistyped = { R"("2048")", "[]", "{}", "null", "true", R"("")" };
        std::string text = "{";
        bool first = true;
        for (const auto& key : keys)
        {
            if (! chance (0.5))
                continue;
            std::string value;
            if (chance (0.12))
                value = pick (mistyped);
            else if (const auto range = rangesByKey().find (key); range != rangesByKey().end())
                value = pick (range->second);
            else
                value = valueText (key, 3);
            text += (first ? "" : ",") + json (key).dump() + ":" + value;
            first = false;
        }
        // Short renders, so that the batches keep moving.
        if (text.find ("\"loopBars\"") == std::string::npos && chance (0.9))
            text += std::string (first ? "" : ",") + R"("loopBars":1)";
        return text + "}";
    }

    // Numbers across a key's range and past both its ends.
    static const std::map<std::string, std::vector<std::string>>& rangesByKey()
    {
        static const std::map<std::string, std::vector<std::string>> ranges = {
            { "blockSize", { "0", "1", "2", "63", "64", "512", "1024", "2048", "4096", "65536", "65537", "1000000", "-1" } },
            { "sampleRate", { "1e-9", "1", "7", "100", "1000", "7999", "8000", "22050", "44100", "48000", "96000",
                              "384000", "384001", "10000000", "-44100", "0" } },
            { "bitDepth", { "0", "8", "16", "24", "32", "64", "-1" } },
            { "loopBars", { "0", "1", "2", "-1" } },
            { "bpm", { "0", "30", "120", "999", "-120", "1e-300" } },
            // Waits stay short: a render that was asked to pause pauses.
            { "initDelayMs", { "0", "1", "-5" } },
            { "messageLoopMs", { "0", "1", "10", "-1" } },
            { "endAllowanceSeconds", { "0", "0.25", "-1", "1e308" } },
            { "normaliseToLevelDb", { "-12", "0", "-100", "1e308" } },
            { "peakLimitCeilingDb", { "-0.3", "0", "-100", "6", "-1e308" } },
            { "index", { "-1", "0", "1", "2", "3", "7", "2147483647" } },
            { "pluginIndex", { "-1", "0", "1", "2", "3", "7", "2147483647" } },
            { "paramIndex", { "-1", "0", "1", "2", "100", "2147483647" } },
            { "value", { "0", "0.5", "1", "-0.5", "1.5", "1e9", "-1e9" } },
        };
        return ranges;
    }

    std::string stringText()
    {
        switch (below (8))
        {
            case 0: return R"("")";
            case 1: return json (std::string (1 + below (20000), 'x')).dump();
            case 2: return R"("Bässe – 低音 🎵")";
            case 3: return R"("quote \" backslash \\ tab \t nul \u0000 emoji \ud83c\udfb5")";
            case 4: return R"("\ud800")";                     // a lone surrogate
            case 5: return std::string ("\"\xff\xfe\xc3\"");   // not UTF-8
            // Goes out under keys that isPathKey() does not match; under a path key
            // pathsStayInside() drops the line.
            case 6: return json (std::string ("../") + fileName()).dump();
            default: return json (fileName()).dump();
        }
    }

    std::string fileName()
    {
        static const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789._-";
        std::string name;
        const std::size_t length = 1 + below (16);
        for (std::size_t i = 0; i < length; ++i)
            name += letters[below (letters.size())];
        return name;
    }

    const std::vector<std::string>& integersOfManyDigits()
    {
        // The lengths choose different number types in the parser. Nineteen nines exceed int64 but
        // fit uint64; 25, 40 and 300 digits become doubles; 400 digits overflow a double and make
        // the whole line a parse error.
        static const std::vector<std::string> numbers = {
            std::string (19, '9'), std::string (25, '9'), "-" + std::string (40, '9'), std::string (300, '9'),
            std::string (400, '9'),
        };
        return numbers;
    }

    void mutateBytes (std::string& line)
    {
        // The NUL is appended as a character because a string literal converted to std::string
        // ends at its first NUL.
        static const std::string specials = std::string ("{}[]\":,\\0-e.") + '\0' + "\xff\xc3\x80\r\t ";
        const std::size_t edits = 1 + below (4);
        // An edit can cut the line down to nothing, and below() needs a length of at least 1. The
        // empty line is then returned as it is, and the test skips it.
        for (std::size_t e = 0; e < edits && ! line.empty(); ++e)
        {
            const std::size_t at = below (line.size());
            switch (below (5))
            {
                case 0: line[at] = specials[below (specials.size())]; break;
                case 1: line[at] = static_cast<char> (below (256)); break;
                case 2: line.erase (at, 1 + below (8)); break;
                // Repeats a piece of up to 16 bytes in place, which doubles brackets, quotes or
                // whole members.
                case 3: line.insert (at, line.substr (at, 1 + below (16))); break;
                default: line.resize (at); break;
            }
        }
    }

    // These are JSON texts, so the second entry is the number 2.0 and not the string the protocol
    // asks for.
    const std::vector<std::string> badVersions { R"("1.0")", "2.0", R"("2.00")", "null", R"(["2.0"])", R"("")" };
    const std::vector<std::string> extremeNumbers { "1e308",  "-1e308", "1.7976931348623157e308", "9223372036854775808",
                                                    "-9223372036854775808", "18446744073709551615", "-0", "-0.0",
                                                    "1e-300", "-1e-300", "5e-324", "1e15", "3e14", "9.22e18",
                                                    "2147483648", "-2147483649", "4294967296", "1e400" };
    const std::vector<std::string> plainNumbers { "0", "1", "-1", "0.5", "2.5", "8", "120", "44100", "512", "-3.25" };

    const std::string folderMark = folderMarkText();
    std::mt19937_64 rng;
    const ParamVocabulary& vocabulary;
    const KnownValues& known;
    std::string tempFolder;
};

//==============================================================================
// What the protocol's error rules give a line: no reply (a malformed id or
// method), or one reply with this id and one of these outcomes.
struct Expectation
{
    // When false, id and codes have no meaning and the test looks just at the number of replies.
    bool answered = true;
    int id = 0;
    std::set<int> codes;   // 0 stands for a success reply
};

// The id a reply carries, by the protocol's rule: a number's fraction is
// dropped and the rest held to a 32-bit integer; true and false are 1 and 0.
int replyIdFor (const json& id)
{
    if (id.is_boolean())
        return id.get<bool>() ? 1 : 0;
    const double whole = std::trunc (id.get<double>());
    return static_cast<int> (std::clamp (whole, static_cast<double> (INT_MIN), static_cast<double> (INT_MAX)));
}

// How deep a parsed text's arrays and objects nest, as the reader reports it.
int nestingOf (const std::string& line)
{
    int deepest = 0;
    json::parser_callback_t track = [&deepest] (int depth, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
            deepest = std::max (deepest, depth + 1);
        return true;
    };
    const auto parsed = json::parse (line, track, false);
    return parsed.is_discarded() ? 0 : deepest;
}

Expectation expectationFor (const std::string& line, const std::set<std::string>& methods)
{
    json request;
    try
    {
        request = json::parse (line);
    }
    catch (const json::exception&)
    {
        return { true, 0, { -32700 } };
    }
    if (line.find ('\0') != std::string::npos || nestingOf (line) > IPCServer::maxNestingDepth)
        return { true, 0, { -32700 } };

    if (! request.is_object() || ! request.contains ("jsonrpc") || request["jsonrpc"] != "2.0")
        return { true, 0, { -32600 } };

    const auto id = request.find ("id");
    if (id != request.end() && ! id->is_number() && ! id->is_boolean())
        return { false, 0, {} };
    const auto method = request.find ("method");
    if (method != request.end() && ! method->is_string())
        return { false, 0, {} };

    const int replyId = id == request.end() ? 0 : replyIdFor (*id);
    const std::string name = method == request.end() ? "" : method->get<std::string>();
    if (name.empty())
        return { true, replyId, { -32600 } };
    if (methods.count (name) == 0)
        return { true, replyId, { -32601 } };
    return { true, replyId, { 0, -32603 } };
}

// Path parameters stay inside the test's folder, whatever a mutation did.
bool pathsStayInside (const std::string& line, const std::string& folder)
{
    // A line that does not parse or has no params gives a handler no path to act on, so it may be
    // sent.
    const auto request = json::parse (line, nullptr, false);
    if (request.is_discarded() || ! request.is_object() || ! request.contains ("params"))
        return true;

    // A std::function and not auto, because the lambda calls itself and needs a name it can
    // capture.
    std::function<bool (const json&)> inside = [&] (const json& value) {
        if (value.is_object())
            for (const auto& [key, item] : value.items())
            {
                if (isPathKey (key) && item.is_string())
                {
                    const auto path = item.get<std::string>();
                    // The slash after the folder matters: without it a sibling such as nuv-fuzz12
                    // would pass for nuv-fuzz1. Two dots are refused anywhere, even within a file
                    // name, which costs a few harmless lines.
                    if (path.rfind (folder + "/", 0) != 0 || path.find ("..") != std::string::npos)
                        return false;
                }
                if (! inside (item))
                    return false;
            }
        if (value.is_array())
            for (const auto& item : value)
                if (! inside (item))
                    return false;
        return true;
    };
    return inside (request["params"]);
}

// What is wrong with a reply against its expectation; the empty text when
// nothing is.
std::string replyProblem (const json& reply, const Expectation& expected)
{
    if (! reply.is_object() || reply.value ("jsonrpc", json()) != "2.0")
        return "not a JSON-RPC 2.0 object";
    if (! reply.contains ("id") || ! reply["id"].is_number_integer())
        return "no integer id";
    if (reply["id"].get<std::int64_t>() != expected.id)
        return "id " + reply["id"].dump() + " where " + std::to_string (expected.id) + " was due";

    const bool success = reply.contains ("result");
    if (success == reply.contains ("error") || reply.size() != 3)
        return "not exactly one of result and error";
    if (success)
        return expected.codes.count (0) ? "" : "a success reply";

    const auto& error = reply["error"];
    if (! error.is_object() || ! error.contains ("code") || ! error["code"].is_number_integer()
        || ! error.contains ("message") || ! error["message"].is_string())
        return "a malformed error object";
    const int code = error["code"].get<int>();
    if (expected.codes.count (code) == 0)
        return "error code " + std::to_string (code);
    const bool hasData = error.contains ("data");
    if (hasData != (code == -32603) || error.size() != (hasData ? 3u : 2u))
        return "data present or missing for this code";
    if (hasData && (! error["data"].is_object() || error["data"].size() != 1 || ! error["data"].contains ("errorCode")
                    || ! error["data"]["errorCode"].is_string()))
        return "malformed data";
    return "";
}

//==============================================================================
// The server as start-up builds it: the virtual device, the Edit prepared
// for playback with its tracks on the default output, the managers and the
// server, in a private HOME.
class ProtocolFuzz : public ::testing::Test
{
protected:
    ProtocolFuzz()
    {
        // The server logs every call; thousands of lines stay out of the
        // test's own output.
        savedSink = serverlog::setSink ([] (serverlog::Stream, const std::string&) {});
    }

    ~ProtocolFuzz() override { serverlog::setSink (savedSink); }

    void SetUp() override
    {
        ASSERT_TRUE (app.start()) << app.failure();
        server = &app.server();
        app.getDevice().setPostProcessCallback ([this] (float* const*, int, int) { blocks.fetch_add (1); });
        client = app.connect();
        writeFiles();
        ASSERT_TRUE (app.call (*client, "plugin.scan").contains ("result"));
        ASSERT_TRUE (buildState()) << "the state the batches start from could not be built";
    }

    std::string inFolder (const std::string& name) const { return folder.string() + "/" + name; }

    // The files path parameters name: a good tone and hostile ones. Written
    // again before every batch, since saves and renders may overwrite them.
    void writeFiles()
    {
        using namespace hostile;
        writeSineWav (inFolder ("tone.wav"), 44100, 1.0);
        writeLyingWav (inFolder ("lying.wav"), 0xfffffff0u, 44100);
        writeLyingWav (inFolder ("lying-4bit.wav"), 0x7ffffff0u, 256, 2, 4);
        writeLyingWav (inFolder ("many-channels.wav"), 65535u * 2u * 16u, 16, 65535);
        writeLyingAiff (inFolder ("lying.aiff"), 0x7ffffff0u, 1000);
        writeLyingFlac (inFolder ("lying-64m.flac"), 64ull << 20);
        writeLyingFlac (inFolder ("lying-2g.flac"), 2ull << 30);
        writeDeepProject (inFolder ("deep.edit"), 50000);
        makeFifo (inFolder ("fifo.wav"), inFolder ("fifo-link.wav"));
        makeFifo (inFolder ("fifo.edit"));
        std::filesystem::create_directories (inFolder ("folder.wav"));
        if (! surrogateProject.empty())
            std::ofstream (inFolder ("surrogate.edit"), std::ios::binary | std::ios::trunc) << surrogateProject;
    }

    // What users build: a scene whose synth track hosts both test plug-ins
    // and the built-in reverb over a MIDI clip, an audio-clip track, a clone
    // of the scene on a deck and the performance deck playing the tone. Its
    // ids become values the generator names.
    bool buildState()
    {
        auto result = [this] (const std::string& method, const json& params) {
            const auto reply = app.call (*client, method, params);
            return reply.contains ("result") ? reply["result"] : json();
        };
        const auto scene = result ("scene.getOrCreate", { { "name", "Fuzz Scene" } });
        const std::string sceneId = scene.value ("sceneId", scene.value ("id", ""));
        const auto synth = result ("track.create", { { "name", "Synth" }, { "sceneId", "Fuzz Scene" } });
        const auto stem = result ("track.create", { { "name", "Stem" }, { "sceneId", "Fuzz Scene" } });
        if (! synth.is_string() || ! stem.is_string())
            return false;
        synthTrack = synth.get<std::string>();
        const std::string stemTrack = stem.get<std::string>();

        for (const char* plugin : { "Engine Test Sine", "Engine Test Gain" })
            if (result ("plugin.load", { { "trackId", synthTrack }, { "pluginId", plugin } }).is_null())
                return false;
        result ("plugin.loadBuiltIn", { { "trackId", synthTrack }, { "builtInName", "reverb" } });
        result ("midi.createClip", { { "trackId", synthTrack },
                                     { "startTime", 0 },
                                     { "endTime", 2 },
                                     { "notes", json::array ({ { { "pitch", 69 }, { "durationBeats", 4 }, { "velocity", 127 } } }) } });
        const auto clip = result ("audio.addClip", { { "trackId", stemTrack }, { "filePath", inFolder ("tone.wav") } });

        // A project on disk with a name no text may hold, before the clone
        // exists (a save deletes deck clones).
        if (surrogateProject.empty() && result ("project.save", { { "filePath", inFolder ("saved.edit") } }).is_object())
        {
            std::ifstream in (inFolder ("saved.edit"), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            surrogateProject = text.str();
            if (const auto at = surrogateProject.find ("name=\"Synth\""); at != std::string::npos)
                surrogateProject.replace (at, 12, "name=\"A&#xD800;B&#x110000;\"");
            std::ofstream (inFolder ("surrogate.edit"), std::ios::binary | std::ios::trunc) << surrogateProject;
        }

        const auto clone = result ("deck.cloneScene", { { "sourceSceneId", "Fuzz Scene" }, { "deckId", "loop-b" } });
        result ("performanceDeck.loadFile", { { "filePath", inFolder ("tone.wav") } });
        result ("performanceDeck.play", json::object());

        const auto quoted = [] (const std::string& text) { return json (text).dump(); };
        known.clear();
        known["trackId"] = { quoted (synthTrack), quoted (stemTrack) };
        for (const char* key : { "sceneId", "sourceSceneId", "sourceTransitionSceneId" })
            known[key] = { quoted ("Fuzz Scene"), quoted (sceneId) };
        if (clone.is_object() && clone.contains ("clonedSceneId"))
        {
            known["clonedSceneId"] = { clone["clonedSceneId"].dump() };
            known["sceneId"].push_back (clone["clonedSceneId"].dump());
        }
        if (clip.is_object() && clip.contains ("clipId"))
            known["clipId"] = { clip["clipId"].dump() };
        for (const char* key : { "deckId", "targetDeckId" })
            known[key] = { R"("loop-a")", R"("loop-b")", R"("transition")" };
        known["pluginId"] = { R"("Engine Test Sine")", R"("Engine Test Gain")" };
        known["builtInName"] = { R"("reverb")", R"("delay")", R"("toneGenerator")", R"("4bandEq")", R"("compressor")" };

        std::vector<std::string> paths;
        for (const char* name : { "tone.wav", "lying.wav", "lying-4bit.wav", "many-channels.wav", "lying.aiff",
                                  "lying-64m.flac", "lying-2g.flac", "deep.edit", "fifo.wav", "fifo-link.wav", "fifo.edit",
                                  "folder.wav", "surrogate.edit", "saved.edit" })
            paths.push_back (quoted (LineGenerator::folderMarkText() + "/" + name));
        paths.push_back (quoted (LineGenerator::folderMarkText() + "/tone.wav" + std::string (1, '\0') + "x"));
        for (const char* key : { "filePath", "path" })
            known[key] = paths;
        return true;
    }

    // Rebuilds the state when a request took the synth track away.
    void keepStateStanding()
    {
        writeFiles();
        const auto reply = app.call (*client, "track.info", { { "trackId", synthTrack } });
        if (! reply.contains ("result"))
            buildState();
    }

    void TearDown() override { client.reset(); }

    // Sends one line and then the sentinel ping; returns the messages that
    // came before the sentinel's reply, events left out. False when the
    // sentinel got no reply.
    bool exchange (const std::string& line, std::vector<std::string>& replies, std::vector<std::string>& badMessages)
    {
        client->sendRaw (line + "\n" + sentinelLine + "\n");
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline)
        {
            server->poll();
            app.getEdit().releaseRetiredObjects();   // as the main loop does after each poll
            while (auto message = client->readLine (0ms))
            {
                if (*message == sentinelReply)
                    return true;
                const auto parsed = json::parse (*message, nullptr, false);
                const bool isEvent = parsed.is_object() && ! parsed.contains ("id") && parsed.value ("jsonrpc", "") == "2.0"
                                     && parsed.value ("method", "").rfind ("event.", 0) == 0 && parsed.contains ("params");
                if (parsed.is_discarded())
                    badMessages.push_back (*message);
                else if (! isEvent)
                    replies.push_back (*message);
            }
            if (! client->isConnected())
                return false;
        }
        return false;
    }

    bool audioBlocksStillRun()
    {
        const int before = blocks.load();
        const auto deadline = Clock::now() + 10s;
        while (blocks.load() < before + 3 && Clock::now() < deadline)
        {
            server->poll();
            app.getEdit().releaseRetiredObjects();   // as the main loop does after each poll
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return blocks.load() >= before + 3;
    }

    // First so that it outlives the tear-down, which a stuck audio thread
    // can block too.
    Watchdog watchdog;
    TestPluginHome pluginHome { TestPluginHome::Environment::setHome };
    TemporaryFolder folder { "nuv-fuzz" };
    serverlog::Sink savedSink;
    InProcessServer app;
    IPCServer* server = nullptr;
    std::unique_ptr<JsonLineClient> client;
    std::atomic<int> blocks { 0 };
    KnownValues known;
    std::string synthTrack;
    std::string surrogateProject;   // a saved project with a name no text may hold
    // The lines of the current batch that a handler accepted, for a report
    // when the audio thread stops.
    std::vector<std::string> acceptedLines;
};

// The cut at 600 bytes can fall inside a UTF-8 character, and mutated lines may hold invalid bytes
// anyway. dump() would throw on those, so it is told to replace them; all other non-ASCII
// characters are written as escapes.
std::string printable (const std::string& line)
{
    const auto shown = line.size() > 600 ? line.substr (0, 600) + "... (" + std::to_string (line.size()) + " bytes)" : line;
    return json (shown).dump (-1, ' ', true, json::error_handler_t::replace);
}

TEST_F (ProtocolFuzz, EveryMethodAnswersMutatedRequestsByTheErrorTable)
{
    const char* seedText = std::getenv ("NUV_FUZZ_SEED");
    const std::uint64_t seed = seedText != nullptr ? std::strtoull (seedText, nullptr, 10) : defaultSeed;
    current.seed = seed;
    std::cout << "protocol fuzz seed " << seed << " (NUV_FUZZ_SEED replays it)" << std::endl;

    for (const int signalNumber : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        signal (signalNumber, crashReport);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback (sanitizerDeathReport);
#endif
    const auto methodList = server->getMethodNames();
    ASSERT_FALSE (methodList.empty());
    const std::set<std::string> methods (methodList.begin(), methodList.end());
    const auto vocabulary = readVocabulary();
    LineGenerator generator (seed, vocabulary, known, folder.string());

    int linesSent = 0, failures = 0;
    const auto fail = [&] (const std::string& line, const std::string& problem) {
        ADD_FAILURE() << problem << "\nseed " << seed << ", line " << linesSent << ": " << printable (line);
        ++failures;
    };

    // One line and its reply, judged by the error rules; false when the
    // client is gone.
    const auto sendAndJudge = [&] (const std::string& line) {
        setCurrentLine (line);
        ++linesSent;
        const auto expected = expectationFor (line, methods);
        std::vector<std::string> replies, badMessages;
        const bool answered = exchange (line, replies, badMessages);
        current.progress.fetch_add (1);

        if (! answered)
            fail (line, "the server stopped answering ping");
        else if (! badMessages.empty())
            fail (line, "a message that is not JSON: " + printable (badMessages.front()));
        else if (replies.size() != (expected.answered ? 1u : 0u))
            fail (line, std::to_string (replies.size()) + " replies where " + (expected.answered ? "one was" : "none was")
                            + " due");
        else if (! replies.empty())
        {
            const auto reply = json::parse (replies.front());
            if (const auto problem = replyProblem (reply, expected); ! problem.empty())
                fail (line, problem + " in " + printable (replies.front()));
            else if (reply.contains ("result"))
                acceptedLines.push_back (line);
        }
        return client->isConnected();
    };

    // Renders through the hosted plug-ins come first, at block sizes and
    // rates across and past what the renderer takes.
    const std::vector<std::pair<std::string, std::string>> blockSizesAndRates = {
        { "64", "22050" },     { "512", "44100" }, { "2048", "48000" }, { "4096", "96000" },   { "65536", "8000" },
        { "0", "384000" },     { "1000000", "44100" }, { "2048", "1e-9" }, { "4096", "7" },    { "1024", "10000000" },
    };
    for (const char* method : { "scene.renderOnly", "performanceDeck.loadScene" })
        for (const auto& [blockSize, rate] : blockSizesAndRates)
        {
            const json request = { { "jsonrpc", "2.0" },
                                   { "id", linesSent + 1 },
                                   { "method", method },
                                   { "params",
                                     { { "sceneId", "Fuzz Scene" },
                                       { "options", { { "blockSize", json::parse (blockSize) },
                                                      { "sampleRate", json::parse (rate) },
                                                      { "loopBars", 1 } } } } } };
            if (! sendAndJudge (request.dump()) || failures > 0)
                return;
        }

    const auto start = Clock::now();
    for (int round = 0; failures == 0 && (round == 0 || Clock::now() - start < timeBudget); ++round)
        for (const auto& method : methodList)
        {
            keepStateStanding();
            for (int i = 0; i < linesPerBatch && failures < 5; ++i)
            {
                const auto line = generator.requestFor (method);
                if (line.empty() || ! pathsStayInside (line, folder.string()))
                    continue;   // an empty line gets no reply; paths stay in the folder
                if (! sendAndJudge (line))
                    return;
            }
            if (failures > 0)
                return;
            if (! audioBlocksStillRun())
            {
                std::string accepted;
                for (const auto& line : acceptedLines)
                    accepted += "\n  " + printable (line);
                ADD_FAILURE() << "the audio thread stopped running blocks after the batch for " << method << "; seed "
                              << seed << "; the batch's accepted lines:" << accepted;
                return;
            }
            acceptedLines.clear();
        }

    std::cout << "protocol fuzz: " << linesSent << " lines over " << methods.size() << " methods in "
              << std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - start).count() << " ms" << std::endl;
}
} // namespace
