#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

// Runs the JUCE message loop (timers, asynchronous calls, change messages)
// for at most `limit`, returning as soon as one of `descriptors` is ready
// for what its events ask, or a signal interrupts the wait. While nothing
// is due it sleeps in poll(), woken by a posted message (timers post theirs
// too) rather than checking every millisecond. Without a JUCE message
// manager it only waits on the descriptors. Main (message) thread only.
void runMessageLoopUntilReady (std::vector<pollfd> descriptors, std::chrono::milliseconds limit);
