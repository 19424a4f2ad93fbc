#include "support/SignalHandlers.h"
#include "support/WriteAll.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

std::atomic<bool> g_running { true };
char g_crashLogDir[256] = "/tmp";

namespace
{
// Appends text to a fixed buffer, cutting what does not fit. Nothing here
// allocates or takes a lock, so it may run inside a signal handler.
class FixedText
{
public:
    FixedText (char* storage, std::size_t storageSize) : buffer (storage), capacity (storageSize) { buffer[0] = '\0'; }

    FixedText& add (const char* text)
    {
        while (*text != '\0' && used + 1 < capacity)
            buffer[used++] = *text++;
        buffer[used] = '\0';
        return *this;
    }

    FixedText& add (long number)
    {
        char digits[24];
        int count = 0;
        unsigned long magnitude = number < 0 ? 0UL - static_cast<unsigned long> (number)
                                             : static_cast<unsigned long> (number);
        do
        {
            digits[count++] = static_cast<char> ('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);

        if (number < 0)
            add ("-");

        char reversed[24];
        for (int i = 0; i < count; ++i)
            reversed[i] = digits[count - 1 - i];
        reversed[count] = '\0';
        return add (reversed);
    }

    const char* text() const { return buffer; }
    std::size_t size() const { return used; }

private:
    char* buffer;
    std::size_t capacity;
    std::size_t used = 0;
};

void writeText (int fd, const FixedText& text)
{
    writeAll (fd, text.text(), text.size());   // nothing sensible left to do on failure inside a handler
}

// Named by the platform's constants: the numbers differ between systems
// (SIGBUS is 7 here, 10 elsewhere).
const char* signalName (int signalNumber)
{
    switch (signalNumber)
    {
        case SIGILL:  return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGFPE:  return "SIGFPE";
        case SIGBUS:  return "SIGBUS";
        case SIGSEGV: return "SIGSEGV";
        default:      return "UNKNOWN";
    }
}

void makeDirectory (const char* path)
{
    mkdir (path, 0755);   // an existing directory or a failure is fine
}

// A stack overflow leaves the crashing thread no stack to run its handler
// on, so every thread that may crash gets a stack of its own for it. The
// stack lives as long as its thread, and is unhooked before it is freed.
constexpr std::size_t crashStackBytes = 256 * 1024;

class ThreadCrashStack
{
public:
    ThreadCrashStack() : memory (new char[crashStackBytes])
    {
        stack_t stack {};
        stack.ss_sp = memory.get();
        stack.ss_size = crashStackBytes;
        stack.ss_flags = 0;
        installed = sigaltstack (&stack, nullptr) == 0;
    }

    ~ThreadCrashStack()
    {
        if (! installed)
            return;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        sigaltstack (&off, nullptr);
    }

private:
    std::unique_ptr<char[]> memory;
    bool installed = false;
};
} // namespace

void useCrashStackOnThisThread()
{
    thread_local ThreadCrashStack stack;
}

void signalHandler (int signalNumber)
{
    char storage[128];
    FixedText message (storage, sizeof (storage));
    message.add ("\n[NUV-AudioEngine] Received signal ").add (static_cast<long> (signalNumber)).add (", shutting down...\n");
    writeText (STDOUT_FILENO, message);

    g_running.store (false);
}

void initCrashLogPath()
{
    const char* home = std::getenv ("HOME");
    if (home == nullptr || home[0] == '\0')
        return;

    char library[sizeof (g_crashLogDir)];
    FixedText libraryPath (library, sizeof (library));
    libraryPath.add (home).add ("/Library");

    FixedText logDir (g_crashLogDir, sizeof (g_crashLogDir));
    logDir.add (home).add ("/Library/Logs");

    // HOME/Library need not exist on this platform; create it too, or every
    // report would end up on standard error instead of in its file.
    makeDirectory (library);
    makeDirectory (g_crashLogDir);
}

void installCrashHandlers()
{
    initCrashLogPath();

    // The first backtrace() call may load the unwinder, which allocates:
    // do that now rather than inside a crash.
    void* warmUp[1];
    backtrace (warmUp, 1);

    useCrashStackOnThisThread();

    struct sigaction action {};
    action.sa_handler = crashSignalHandler;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_ONSTACK;

    for (const int signalNumber : { SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL })
        sigaction (signalNumber, &action, nullptr);
}

void crashSignalHandler (int signalNumber)
{
    const char* name = signalName (signalNumber);
    const long pid = static_cast<long> (getpid());

    char pathStorage[512];
    FixedText path (pathStorage, sizeof (pathStorage));
    path.add (g_crashLogDir).add ("/nuv-engine-crash-").add (pid).add (".log");

    int fd = open (path.text(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const bool toStandardError = fd < 0;
    if (toStandardError)
        fd = STDERR_FILENO;

    char headerStorage[384];
    FixedText header (headerStorage, sizeof (headerStorage));
    header.add ("\n==== NUV Audio Engine crash ====\n")
        .add ("Signal: ").add (name).add (" (").add (static_cast<long> (signalNumber)).add (")\n")
        .add ("PID: ").add (pid).add ("\n")
        .add ("Backtrace:\n");
    writeText (fd, header);

    void* frames[64];
    const int frameCount = backtrace (frames, 64);
    backtrace_symbols_fd (frames, frameCount, fd);

    const char footer[] = "================================\n\n";
    writeAll (fd, footer, sizeof (footer) - 1);

    if (! toStandardError)
        close (fd);

    char finalStorage[600];
    FixedText finalLine (finalStorage, sizeof (finalStorage));
    finalLine.add ("[NUV-AudioEngine] FATAL ").add (name).add (" — crash log: ").add (path.text()).add ("\n");
    writeText (STDERR_FILENO, finalLine);

    signal (signalNumber, SIG_DFL);
    raise (signalNumber);
}
