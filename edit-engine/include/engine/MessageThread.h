#pragma once

#include <functional>

namespace engine
{

// Runs fn on the message thread and waits for it: directly when called there
// (or when no message manager exists), otherwise posted and waited for,
// with shouldAbort tested every 10 ms. Returns false when it gave up (the
// abort test held, or the message manager refused the post); a call that has
// not started by then is skipped. An exception thrown by fn is rethrown
// here. fn must capture by value or through counted pointers, never by
// reference into the caller's frame. Any thread.
bool callOnMessageThreadAndWait (std::function<void()> fn, std::function<bool()> shouldAbort = {});

// The same, except that a call given up on still runs when the message loop
// next runs (for restores that must happen whatever the caller does).
bool postToMessageThreadAndWait (std::function<void()> fn, std::function<bool()> shouldAbort = {});

// Posts fn to the message thread without waiting; runs it directly on the
// message thread itself. Any thread.
void postToMessageThread (std::function<void()> fn);

bool isMessageThread();

} // namespace engine
