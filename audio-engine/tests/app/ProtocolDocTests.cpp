// docs/protocol.md against the server it describes: the methods it documents
// are exactly the registered ones, its events exactly the server's event
// names, and its example requests, sent in document order to a real server,
// get replies of the documented shape.

#include "rpc/EventNames.h"
#include "support/Log.h"
#include "tests/support/InProcessServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestPluginHome.h"
#include "tests/support/TestWav.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
using namespace nuvtest;

namespace
{
const std::string docPath = std::string (NUV_SERVER_SOURCE_DIR) + "/../docs/protocol.md";

// Paths in the examples are under this HOME; the test replaces it with its own.
const std::string documentedHome = "/home/user";

// Events that come on their own rather than from the request before them.
const std::set<std::string> unpromptedEvents = { events::deckBoundary, events::jobProgress,
                                                 events::audioDevicesChanged };

struct Example
{
    int line = 0;             // of the request, for messages
    std::string heading;      // the method heading it stands under ("" before the first)
    json request;
    std::optional<json> reply;   // absent: shown, not run
};

// What the document says, read the way a reader sees it: "### `name`"
// headings (methods before "## Events", events after it), "**Events:**"
// lines under a method, and ```json blocks of requests each followed by its
// reply (```json norun: requests shown but not run).
struct ProtocolDoc
{
    std::vector<std::string> methods;
    std::vector<std::string> events;
    std::map<std::string, std::set<std::string>> eventsOfMethod;
    std::vector<Example> examples;
    std::vector<std::string> problems;
};

std::vector<std::string> backticked (const std::string& text)
{
    std::vector<std::string> names;
    for (std::size_t at = text.find ('`'); at != std::string::npos; at = text.find ('`', at))
    {
        const auto end = text.find ('`', at + 1);
        if (end == std::string::npos)
            break;
        names.push_back (text.substr (at + 1, end - at - 1));
        at = end + 1;
    }
    return names;
}

ProtocolDoc readProtocolDoc (const std::string& path)
{
    ProtocolDoc doc;
    std::ifstream in (path);
    if (! in)
    {
        doc.problems.push_back ("cannot read " + path);
        return doc;
    }

    std::vector<std::string> lines;
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);

    bool inEvents = false;
    std::string heading;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        const auto& line = lines[i];
        const auto where = "line " + std::to_string (i + 1) + ": ";

        if (line.rfind ("## ", 0) == 0)
            inEvents = line == "## Events";
        else if (line.rfind ("### `", 0) == 0)
        {
            const auto names = backticked (line);
            if (names.size() != 1)
                doc.problems.push_back (where + "heading names more than one thing");
            else if (inEvents)
                doc.events.push_back (names.front());
            else
                doc.methods.push_back (heading = names.front());
        }
        else if (line.rfind ("**Events:**", 0) == 0)
        {
            for (const auto& name : backticked (line))
                doc.eventsOfMethod[heading].insert (name);
        }
        else if (line == "```json" || line == "```json norun")
        {
            const bool run = line == "```json";
            const int first = static_cast<int> (i + 2);
            std::vector<json> texts;
            for (++i; i < lines.size() && lines[i] != "```"; ++i)
            {
                auto value = json::parse (lines[i], nullptr, false);
                if (value.is_discarded())
                    doc.problems.push_back ("line " + std::to_string (i + 1) + ": not one JSON text");
                texts.push_back (std::move (value));
            }

            const bool isEvent = texts.size() == 1 && texts[0].is_object() && ! texts[0].contains ("id")
                                 && texts[0].value ("method", "").rfind ("event.", 0) == 0;
            if (isEvent || inEvents)
                continue;

            // Requests alternate with their replies; a norun block holds requests only.
            const std::size_t step = run ? 2 : 1;
            if (texts.empty() || texts.size() % step != 0)
                doc.problems.push_back (where + "an example block holds requests, each followed by its reply unless norun");
            for (std::size_t k = 0; k + step <= texts.size(); k += step)
            {
                if (! texts[k].is_object() || ! texts[k].contains ("method"))
                    doc.problems.push_back ("line " + std::to_string (first + static_cast<int> (k)) + ": not a request");
                else
                    doc.examples.push_back ({ first + static_cast<int> (k), heading, texts[k],
                                              run ? std::optional<json> (texts[k + 1]) : std::nullopt });
            }
        }
    }
    return doc;
}

// Replaces the documented HOME inside texts, and texts the server made
// differently in this run (ids, states) by what it made.
class Substitution
{
public:
    explicit Substitution (std::string homeToUse) : home (std::move (homeToUse)) {}

    json apply (const json& value) const
    {
        if (value.is_string())
        {
            auto text = value.get<std::string>();
            if (const auto found = seen.find (text); found != seen.end())
                return found->second;
            for (auto at = text.find (documentedHome); at != std::string::npos; at = text.find (documentedHome, at + home.size()))
                text.replace (at, documentedHome.size(), home);
            return text;
        }
        if (value.is_object())
        {
            json result = json::object();
            for (const auto& [key, member] : value.items())
                result[key] = apply (member);
            return result;
        }
        if (value.is_array())
        {
            json result = json::array();
            for (const auto& element : value)
                result.push_back (apply (element));
            return result;
        }
        return value;
    }

    void remember (const std::string& documented, const std::string& actual)
    {
        // An empty text stands for nothing in particular.
        if (! documented.empty() && documented != actual)
            seen.emplace (documented, actual);
    }

private:
    std::string home;
    std::map<std::string, std::string> seen;
};

std::string kindOf (const json& value)
{
    if (value.is_number())
        return "number";
    return value.type_name();
}

// The actual value has every documented key, element and type; documented
// null stands for a value of any type. Texts that differ are remembered for
// the requests that follow.
void expectShape (const json& documented, const json& actual, const std::string& path, Substitution& substitution,
                  std::vector<std::string>& faults)
{
    if (documented.is_null())
        return;
    if (kindOf (documented) != kindOf (actual))
    {
        faults.push_back (path + ": documented " + kindOf (documented) + ", got " + actual.dump());
        return;
    }
    if (documented.is_string())
        substitution.remember (documented.get<std::string>(), actual.get<std::string>());
    else if (documented.is_object())
    {
        for (const auto& [key, member] : documented.items())
        {
            if (! actual.contains (key))
                faults.push_back (path + ": no \"" + key + "\" in " + actual.dump());
            else
                expectShape (member, actual[key], path + "." + key, substitution, faults);
        }
    }
    else if (documented.is_array())
    {
        if (actual.size() < documented.size())
            faults.push_back (path + ": documented " + std::to_string (documented.size()) + " elements, got " + actual.dump());
        for (std::size_t i = 0; i < documented.size() && i < actual.size(); ++i)
            expectShape (documented[i], actual[i], path + "[" + std::to_string (i) + "]", substitution, faults);
    }
}

class ProtocolDocTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        doc = readProtocolDoc (docPath);
        for (const auto& problem : doc.problems)
            ADD_FAILURE() << docPath << " " << problem;
    }

    ProtocolDoc doc;
};

TEST_F (ProtocolDocTest, DocumentsEveryRegisteredMethodOnceWithItsOwnExample)
{
    std::set<std::string> registered;
    const auto savedSink = serverlog::setSink ([] (serverlog::Stream, const std::string&) {});
    {
        InProcessServer app;
        ASSERT_TRUE (app.start()) << app.failure();
        for (const auto& name : app.server().getMethodNames())
            registered.insert (name);
    }
    serverlog::setSink (savedSink);

    const std::set<std::string> documented (doc.methods.begin(), doc.methods.end());
    EXPECT_EQ (documented.size(), doc.methods.size()) << "a method is documented twice";
    for (const auto& name : registered)
        EXPECT_TRUE (documented.count (name)) << "registered but not documented: " << name;
    for (const auto& name : documented)
        EXPECT_TRUE (registered.count (name)) << "documented but not registered: " << name;

    std::set<std::string> withExample;
    for (const auto& example : doc.examples)
        if (example.request.value ("method", "") == example.heading)
            withExample.insert (example.heading);
    for (const auto& name : doc.methods)
        EXPECT_TRUE (withExample.count (name)) << "no example request under the heading of " << name;
}

TEST_F (ProtocolDocTest, DocumentsExactlyTheServersEvents)
{
    const std::set<std::string> names (events::all.begin(), events::all.end());
    EXPECT_EQ (names.size(), events::all.size()) << "an event name is listed twice";

    const std::set<std::string> documented (doc.events.begin(), doc.events.end());
    EXPECT_EQ (documented.size(), doc.events.size()) << "an event is documented twice";
    EXPECT_EQ (documented, names);

    for (const auto& [method, raised] : doc.eventsOfMethod)
        for (const auto& name : raised)
            EXPECT_TRUE (names.count (name)) << method << " lists an event the server has not: " << name;
}

// The examples run in order against one server with the test plug-ins and an
// audio file in its HOME; the editor methods and those that would undo what
// later examples use are marked norun in the document.
TEST_F (ProtocolDocTest, ExampleRepliesHaveTheDocumentedShape)
{
    ASSERT_FALSE (doc.examples.empty());

    TestPluginHome home (TestPluginHome::Environment::keep);
    writeSineWav ((home.vst3Folder().parent_path() / "loop.wav").string(), 44100, 2.0);
    ServerProcess::Options options;
    options.home = home.string();
    ServerProcess server (options);
    ASSERT_TRUE (server.isReady()) << server.stderrText();
    auto& client = server.client();

    Substitution substitution (home.string());
    for (const auto& example : doc.examples)
    {
        if (! example.reply)
            continue;
        const auto method = example.request.value ("method", "");
        SCOPED_TRACE ("docs/protocol.md line " + std::to_string (example.line) + ": " + method);

        const json request = substitution.apply (example.request);
        ASSERT_TRUE (client.sendJson (request));

        // Events the request raised come before its reply.
        json reply;
        std::vector<std::string> raised;
        for (;;)
        {
            auto message = client.readJson (60000ms);
            ASSERT_TRUE (message.has_value()) << "no reply";
            if (message->contains ("id"))
            {
                reply = std::move (*message);
                break;
            }
            raised.push_back (message->value ("method", "").substr (std::string ("event.").size()));
        }

        ASSERT_EQ (reply.value ("id", -1), request.value ("id", 0));
        const auto& documented = *example.reply;
        EXPECT_EQ (reply.contains ("error"), documented.contains ("error")) << reply.dump();
        std::vector<std::string> faults;
        for (const char* part : { "result", "error" })
            if (documented.contains (part))
                expectShape (substitution.apply (documented[part]), reply.value (part, json()), part, substitution, faults);
        for (const auto& fault : faults)
            ADD_FAILURE() << fault;

        const auto& listed = doc.eventsOfMethod[method];
        for (const auto& name : raised)
            EXPECT_TRUE (listed.count (name) || unpromptedEvents.count (name))
                << "raised " << name << ", which its Events line does not list";
    }
}
} // namespace
