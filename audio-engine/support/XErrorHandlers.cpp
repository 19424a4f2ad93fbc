#include "support/XErrorHandlers.h"

#include "support/Log.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
constexpr serverlog::Logger logger ("X11");

std::atomic<bool> displayLost { false };

// Xlib, loaded from the same library the windowing library and plug-ins load,
// so that the handlers set here are the ones in force for all of them.
struct Xlib
{
    void* library = nullptr;
    int (*initThreads)() = nullptr;
    void (*unlockDisplay) (::Display*) = nullptr;
    XErrorHandler (*setErrorHandler) (XErrorHandler) = nullptr;
    XIOErrorHandler (*setIOErrorHandler) (XIOErrorHandler) = nullptr;
    void (*setIOErrorExitHandler) (::Display*, XIOErrorExitHandler, void*) = nullptr;
    int (*getErrorText) (::Display*, int, char*, int) = nullptr;
    int (*getErrorDatabaseText) (::Display*, const char*, const char*, const char*, char*, int) = nullptr;
    // Called by Xlib for each new connection once threads are initialised.
    int (**initDisplayLock) (::Display*) = nullptr;

    template <typename Function>
    void find (Function& f, const char* name)
    {
        f = reinterpret_cast<Function> (::dlsym (library, name));
    }

    bool load()
    {
        library = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;
        find (initThreads, "XInitThreads");
        find (unlockDisplay, "XUnlockDisplay");
        find (setErrorHandler, "XSetErrorHandler");
        find (setIOErrorHandler, "XSetIOErrorHandler");
        find (setIOErrorExitHandler, "XSetIOErrorExitHandler");
        find (getErrorText, "XGetErrorText");
        find (getErrorDatabaseText, "XGetErrorDatabaseText");
        find (initDisplayLock, "_XInitDisplayLock_fn");
        return initThreads != nullptr && unlockDisplay != nullptr && setErrorHandler != nullptr
            && setIOErrorHandler != nullptr && getErrorText != nullptr && getErrorDatabaseText != nullptr;
    }
};

Xlib xlib;
int (*xlibInitDisplayLock) (::Display*) = nullptr;

int logError (::Display* display, ::XErrorEvent* event)
{
    char text[128] = {};
    char request[128] = {};
    xlib.getErrorText (display, event->error_code, text, sizeof (text));
    xlib.getErrorDatabaseText (display, "XRequest", std::to_string (event->request_code).c_str(), "unknown request",
                               request, sizeof (request));
    logger.error ("X error: ", text, " on ", request);
    return 0;
}

int logLostConnection (::Display*)
{
    logger.error ("Lost the connection to the X display");
    return 0;
}

// A dead connection's descriptor stays readable, and whoever watches it (the
// windowing library's message loop, a plug-in's own) would wake on every
// turn. One that never becomes readable takes its place until the
// connection is closed.
void silence (int descriptor)
{
    const int quiet = ::eventfd (0, EFD_CLOEXEC);
    if (quiet < 0)
        return;
    ::dup3 (quiet, descriptor, O_CLOEXEC);
    ::close (quiet);
}

// Returning leaves the connection marked broken: Xlib calls on it return at
// once from then on.
void keepRunning (::Display* display, void*)
{
    displayLost = true;
    // Xlib locks the display for this thread before its exit, which would
    // leave every other thread that locks it (a plug-in's own message
    // thread) waiting for ever.
    xlib.unlockDisplay (display);
    silence (ConnectionNumber (display));
}

int initDisplayLockAndExitHandler (::Display* display)
{
    const int result = xlibInitDisplayLock != nullptr ? xlibInitDisplayLock (display) : 0;
    xlib.setIOErrorExitHandler (display, keepRunning, nullptr);
    return result;
}
} // namespace

namespace xerrors
{
void install()
{
    static bool installed = false;
    const char* display = std::getenv ("DISPLAY");
    if (installed || display == nullptr || *display == 0)
        return;
    installed = true;

    if (! xlib.load())
        return;

    xlib.setErrorHandler (logError);
    xlib.setIOErrorHandler (logLostConnection);

    // Xlib has no default exit handler to replace, only one per connection;
    // the connection set-up it runs once threads are initialised sets ours.
    if (xlib.setIOErrorExitHandler == nullptr || xlib.initDisplayLock == nullptr || xlib.initThreads() == 0)
    {
        logger.error ("This X library cannot keep the server running when the display goes away");
        return;
    }
    xlibInitDisplayLock = *xlib.initDisplayLock;
    *xlib.initDisplayLock = initDisplayLockAndExitHandler;
}

bool isDisplayLost()
{
    return displayLost;
}
} // namespace xerrors
