// Log lines built from their parts: text alone is joined without a stream,
// and must read exactly as the stream would write it.

#include "support/Log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

namespace
{
template <typename... Parts>
std::string asStreamed (const Parts&... parts)
{
    std::ostringstream text;
    (text << ... << parts);
    return text.str();
}

TEST (LogJoin, ReadsAsTheStreamWritesIt)
{
    const std::string method = "transport.play";
    const std::string_view view = "Bässe – 低音";
    const char* component = "IPCServer";
    char buffer[] = "mutable";

    const std::pair<std::string, std::string> cases[] = {
        { serverlog::join ('[', component, "] ", "Calling method: " + method, '\n'), "[IPCServer] Calling method: transport.play\n" },
        { serverlog::join (view, ' ', buffer, std::string()), asStreamed (view, ' ', buffer, std::string()) },
        { serverlog::join (), "" },
        // Numbers and flags go through the stream in its default form.
        { serverlog::join ("rate ", 44100.0, ", block ", 512, ", on ", true), "rate 44100, block 512, on 1" },
        { serverlog::join ("sent ", std::size_t { 7 }, "/", 12u, " bytes"), "sent 7/12 bytes" },
    };
    for (const auto& [joined, expected] : cases)
        EXPECT_EQ (joined, expected);
}
} // namespace
