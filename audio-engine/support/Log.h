#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

// The server's log lines: progress on standard output, failures on standard
// error. Every component writes through here (the signal and crash handlers
// excepted: they may not allocate or lock). Each piece of text is built
// first and handed on whole, then flushed, so lines from the device thread or
// a job thread never land inside another one. Any thread.
namespace serverlog
{
enum class Stream
{
    output,   // standard output
    error     // standard error
};

// Where finished text goes: one or more whole lines, each ending in a
// newline. The default writes to the process's standard output or error and
// flushes. Called on the thread that logs; a sink that keeps text guards it.
using Sink = std::function<void (Stream stream, const std::string& text)>;

// Replaces the sink (an empty one restores the default) and returns the one
// it replaces. Lines being written meanwhile go to either.
Sink setSink (Sink sink);

// The default sink.
void writeToConsole (Stream stream, const std::string& text);

void write (Stream stream, const std::string& text);

namespace detail
{
// Parts that a stream would copy as they are.
template <typename Part>
constexpr bool isText = std::is_same_v<std::decay_t<Part>, char> || std::is_same_v<std::decay_t<Part>, const char*>
                        || std::is_same_v<std::decay_t<Part>, char*> || std::is_same_v<Part, std::string>
                        || std::is_same_v<Part, std::string_view>;

inline void append (std::string& text, char c) { text += c; }
inline void append (std::string& text, std::string_view part) { text += part; }
} // namespace detail

template <typename... Parts>
std::string join (const Parts&... parts)
{
    // Text alone needs no stream, whose set-up costs more than a short line:
    // every request logs two.
    if constexpr ((detail::isText<Parts> && ...))
    {
        std::string text;
        (detail::append (text, parts), ...);
        return text;
    }
    else
    {
        std::ostringstream text;   // numbers in the stream's default form: 44100.0 prints as 44100
        (text << ... << parts);
        return text.str();
    }
}

// One line, built from its parts, newline added.
template <typename... Parts>
void info (const Parts&... parts)
{
    write (Stream::output, join (parts..., '\n'));
}

template <typename... Parts>
void error (const Parts&... parts)
{
    write (Stream::error, join (parts..., '\n'));
}

// A component's lines, each starting with its name in brackets:
//   constexpr serverlog::Logger logger ("TrackManager");
//   logger.info ("Created track: ", id);   // "[TrackManager] Created track: 1001"
class Logger
{
public:
    constexpr explicit Logger (const char* componentName) : component (componentName) {}

    template <typename... Parts>
    void info (const Parts&... parts) const
    {
        serverlog::info ('[', component, "] ", parts...);
    }

    template <typename... Parts>
    void error (const Parts&... parts) const
    {
        serverlog::error ('[', component, "] ", parts...);
    }

private:
    const char* component;
};
} // namespace serverlog
