#include "support/Log.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

namespace serverlog
{
namespace
{
std::mutex sinkLock;   // guards currentSink, never held while a sink runs
std::shared_ptr<const Sink> currentSink;
// Lets the usual case, no sink set, skip the lock (the audio thread logs too).
std::atomic<bool> sinkSet { false };

std::shared_ptr<const Sink> sinkInUse()
{
    if (! sinkSet.load())
        return nullptr;

    std::lock_guard<std::mutex> guard (sinkLock);
    return currentSink;
}
} // namespace

Sink setSink (Sink sink)
{
    auto replacement = sink ? std::make_shared<const Sink> (std::move (sink)) : nullptr;

    std::lock_guard<std::mutex> guard (sinkLock);
    sinkSet.store (replacement != nullptr);
    const auto previous = std::exchange (currentSink, std::move (replacement));
    return previous != nullptr ? *previous : Sink();
}

void writeToConsole (Stream stream, const std::string& text)
{
    auto& out = stream == Stream::output ? std::cout : std::cerr;
    out << text << std::flush;
}

void write (Stream stream, const std::string& text)
{
    // A copy of the pointer keeps the sink alive while it runs, even if it is
    // replaced meanwhile.
    if (const auto sink = sinkInUse())
        (*sink) (stream, text);
    else
        writeToConsole (stream, text);
}
} // namespace serverlog
