/*
 * Holds one client connection to the private X server and interns the window manager atoms through
 * it. The constructor connects once a display is found, and the destructor disconnects before it
 * signals the server.
 */
#include "XvfbServer.h"

#include <X11/Xlib.h>

void XvfbServer::connectAndInternWindowManagerAtoms()
{
    auto* d = ::XOpenDisplay (display.c_str());
    if (d == nullptr)
        return;

    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                              "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                              "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_ABOVE" })
        ::XInternAtom (d, name, False);
    ::XSync (d, False);
    // isRunning() tests this pointer, so after a failed open it reports false even though Xvfb has
    // started.
    helperConnection = d;
}

void XvfbServer::disconnect()
{
    if (helperConnection != nullptr)
        ::XCloseDisplay (static_cast<::Display*> (helperConnection));
    helperConnection = nullptr;
}
