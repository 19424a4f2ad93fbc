#pragma once

#include <atomic>

// The main loop runs while this is set; only signalHandler clears it.
extern std::atomic<bool> g_running;

// Where crash reports go: HOME/Library/Logs, or /tmp without a HOME.
extern char g_crashLogDir[256];

// SIGINT and SIGTERM: report the signal and clear g_running.
void signalHandler (int signalNumber);

// Sets the crash log directory and installs crashSignalHandler for
// SIGSEGV, SIGBUS, SIGABRT, SIGFPE and SIGILL, to run on an alternate
// stack on the calling (main) thread, so that a stack overflow there is
// reported too. Call once, from the main thread, before other threads start.
void installCrashHandlers();

// Gives the calling thread its own stack for the crash handler, so that a
// stack overflow on it is reported too. Threads the server starts call it
// first; a second call on the same thread does nothing.
void useCrashStackOnThisThread();

void initCrashLogPath();

// Writes a crash report with a backtrace, then re-raises the signal with its
// default action. Uses only async-signal-safe calls and fixed buffers.
void crashSignalHandler (int signalNumber);
