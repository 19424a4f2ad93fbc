#include "XvfbServer.h"

#include <X11/Xlib.h>

void XvfbServer::connect (bool internWindowManagerAtoms)
{
    auto* d = ::XOpenDisplay (display.c_str());
    if (d == nullptr)
        return;

    helperConnection = d;
    if (! internWindowManagerAtoms)
        return;

    for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                              "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                              "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_ABOVE" })
        ::XInternAtom (d, name, False);
    ::XSync (d, False);
}

bool XvfbServer::hasAtom (const char* name) const
{
    auto* d = static_cast<::Display*> (helperConnection);
    return d != nullptr && ::XInternAtom (d, name, True) != None;
}

void XvfbServer::disconnect()
{
    if (helperConnection != nullptr)
        ::XCloseDisplay (static_cast<::Display*> (helperConnection));
    helperConnection = nullptr;
}

namespace
{
// The window's title bytes, in whatever encoding it was set (the titles
// tests look for are plain ASCII).
std::string propertyText (::Display* d, ::Window w, const char* property)
{
    std::string text;
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Looked up only: a bare server must not gain atoms from the counting.
    const auto atom = ::XInternAtom (d, property, True);
    if (atom == None)
        return text;
    if (::XGetWindowProperty (d, w, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr && format == 8)
        text.assign (reinterpret_cast<const char*> (data), count);
    if (data != nullptr)
        ::XFree (data);
    return text;
}

// A window may be destroyed between listing and reading it: the reads that
// then fail are ignored instead of ending the process.
int ignoreXErrors (::Display*, ::XErrorEvent*)
{
    return 0;
}

std::string titleOf (::Display* d, ::Window w)
{
    const auto name = propertyText (d, w, "_NET_WM_NAME");
    return name.empty() ? propertyText (d, w, "WM_NAME") : name;
}
} // namespace

int XvfbServer::countViewableWindows (const std::string& title) const
{
    auto* d = static_cast<::Display*> (helperConnection);
    if (d == nullptr)
        return -1;

    const auto previousHandler = ::XSetErrorHandler (ignoreXErrors);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int numChildren = 0;
    if (::XQueryTree (d, DefaultRootWindow (d), &root, &parent, &children, &numChildren) == 0)
    {
        ::XSetErrorHandler (previousHandler);
        return -1;
    }

    int found = 0;
    for (unsigned int i = 0; i < numChildren; ++i)
    {
        ::XWindowAttributes attributes {};
        if (::XGetWindowAttributes (d, children[i], &attributes) != 0 && attributes.map_state == IsViewable
            && titleOf (d, children[i]) == title)
            ++found;
    }
    if (children != nullptr)
        ::XFree (children);
    ::XSync (d, False);
    ::XSetErrorHandler (previousHandler);
    return found;
}

void XvfbServer::kill()
{
    // The helper goes first: its own connection must not see the loss.
    disconnect();
    if (pid > 0)
    {
        ::kill (pid, SIGTERM);
        int status = 0;
        ::waitpid (pid, &status, 0);
    }
    pid = -1;
}
