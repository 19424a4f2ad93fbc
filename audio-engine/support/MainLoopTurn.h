#pragma once

#include <functional>

// Work on the message thread that holds track or folder pointers while it
// may run the message loop: method handlers (their pumps), renders on the
// message thread and the posted project load. Calls that change the Edit
// from outside (a job's posted load, a job render's posted steps) must not
// run inside such work, so they wait for the main loop's own turn, where
// none is in progress.
//
// The scope is raised and lowered on the message thread only.
class ScopedMessageThreadWork
{
public:
    ScopedMessageThreadWork();
    ~ScopedMessageThreadWork();

    ScopedMessageThreadWork (const ScopedMessageThreadWork&) = delete;
    ScopedMessageThreadWork& operator= (const ScopedMessageThreadWork&) = delete;
};

// True while some ScopedMessageThreadWork is alive. Message thread.
bool isMessageThreadWorkInProgress();

// Runs fn on the message thread at a moment when no message-thread work is
// in progress and mayRunNow (if given) holds; until then it posts itself
// again, a few milliseconds later. On the message thread outside any work it
// runs at once. Any thread. fn must capture by value or counted pointers.
void postToMainLoopTurn (std::function<void()> fn, std::function<bool()> mayRunNow = {});

// Posts fn as above and waits for it, testing shouldAbort every 10 ms.
// Returns false when it gave up; a call that has not started by then is
// skipped, unless runWhenAbandoned is set (restores that must happen
// whatever the caller does). An exception thrown by fn is rethrown here.
// On the message thread itself fn runs directly. Any thread.
bool callOnMainLoopTurnAndWait (std::function<void()> fn, std::function<bool()> shouldAbort = {},
                                bool runWhenAbandoned = false);
