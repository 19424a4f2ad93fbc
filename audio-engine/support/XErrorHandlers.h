#pragma once

// Keeps X errors from ending the server. Xlib's default handlers print the
// error and exit the process, on any protocol error (a bare X server, without
// a window manager's atoms, gives some to every new window) and on a lost
// connection. The windowing library replaces them only in a stand-alone
// application, which the server is not; and a hosted plug-in opens X
// connections of its own, each with Xlib's default exit.
namespace xerrors
{
// With DISPLAY set and the X library present: installs the error handlers
// and has every X connection opened later, the windowing library's and the
// plug-ins', carry an exit handler that keeps the server running when the
// display goes away. Call on the main thread before any X connection opens
// and before other threads start; later calls do nothing.
void install();

// True once an X connection has been lost: the display is gone and no
// window can open any more. Any thread.
bool isDisplayLost();
} // namespace xerrors
