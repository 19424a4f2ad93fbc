#pragma once

// Runs the JUCE message loop for about the given time, so that timers,
// asynchronous calls and change messages are handled meanwhile. Does nothing
// without a message manager and then returns false. Message thread only.
bool pumpMessages (int milliseconds);
