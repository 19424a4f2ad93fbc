#include "tests/support/LogCapture.h"

#include "support/Log.h"

#include <mutex>
#include <utility>

namespace nuvtest
{
namespace
{
struct CapturedStream
{
    bool capturing = false;
    std::string text;
};

std::mutex captureLock;   // guards both streams; held only while text is copied
CapturedStream capturedOutput, capturedErrors;

CapturedStream& capturedStream (serverlog::Stream stream)
{
    return stream == serverlog::Stream::output ? capturedOutput : capturedErrors;
}

// Installed at every capture's start, since a test may have replaced the
// sink since the last one: lines of a stream that is not being captured go
// on to the console.
void installSink()
{
    serverlog::setSink ([] (serverlog::Stream stream, const std::string& text) {
        {
            std::lock_guard<std::mutex> guard (captureLock);
            auto& captured = capturedStream (stream);
            if (captured.capturing)
            {
                captured.text += text;
                return;
            }
        }
        serverlog::writeToConsole (stream, text);
    });
}

void startCapture (serverlog::Stream stream)
{
    installSink();
    std::lock_guard<std::mutex> guard (captureLock);
    auto& captured = capturedStream (stream);
    captured.capturing = true;
    captured.text.clear();
}

std::string takeCapture (serverlog::Stream stream)
{
    std::lock_guard<std::mutex> guard (captureLock);
    auto& captured = capturedStream (stream);
    captured.capturing = false;
    return std::exchange (captured.text, {});
}
} // namespace

void captureLogOutput()
{
    startCapture (serverlog::Stream::output);
}

std::string takeLogOutput()
{
    return takeCapture (serverlog::Stream::output);
}

void captureLogErrors()
{
    startCapture (serverlog::Stream::error);
}

std::string takeLogErrors()
{
    return takeCapture (serverlog::Stream::error);
}
} // namespace nuvtest
