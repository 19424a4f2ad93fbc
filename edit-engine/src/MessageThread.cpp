/*
 * Runs functions on the message thread, either waiting for them to finish or not. When already on
 * that thread, the function runs at once. Otherwise the waiting variants post a call that shares a
 * small locked state with the waiter, which wakes when the call is done and rethrows its
 * exception, or gives up when the abort test says so.
 */
#include "engine/MessageThread.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace engine
{

namespace
{
    // Shared between the waiting thread and the posted call, so that either
    // side may finish first.
    struct PendingCall
    {
        std::mutex lock;
        std::condition_variable finished;
        bool started = false, done = false, abandoned = false;
        std::exception_ptr error;
    };
}

bool isMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    // Without a message manager any thread counts as the message thread, so work runs in place.
    return mm == nullptr || mm->isThisTheMessageThread();
}

static bool postAndWait (std::function<void()> fn, const std::function<bool()>& shouldAbort, bool skipWhenAbandoned)
{
    // Posting from here would deadlock, as the wait would block the thread that has to run the
    // call.
    if (isMessageThread())
    {
        fn();
        return true;
    }

    auto call = std::make_shared<PendingCall>();

    const bool posted = juce::MessageManager::callAsync ([call, fn = std::move (fn), skipWhenAbandoned]
    {
        {
            const std::lock_guard<std::mutex> sl (call->lock);
            if (call->abandoned && skipWhenAbandoned)
                return;
            call->started = true;
        }

        std::exception_ptr error;
        try
        {
            fn();
        }
        catch (...)
        {
            error = std::current_exception();
        }

        const std::lock_guard<std::mutex> sl (call->lock);
        call->error = error;
        call->done = true;
        call->finished.notify_all();
    });

    if (! posted)
        return false;

    for (;;)
    {
        {
            std::unique_lock<std::mutex> sl (call->lock);
            // Wakes about every 10 ms to poll the abort test.
            if (call->finished.wait_for (sl, std::chrono::milliseconds (10), [&] { return call->done; }))
                break;
        }

        // The abort test runs outside the lock: it may take locks of its own.
        if (shouldAbort && shouldAbort())
        {
            const std::lock_guard<std::mutex> sl (call->lock);
            if (call->done)
                break;
            // A call already started cannot be withdrawn and goes on after this returns false, so
            // what fn refers to must outlive the wait.
            if (! call->started)
                call->abandoned = true;
            return false;
        }
    }

    const std::lock_guard<std::mutex> sl (call->lock);
    if (call->error)
        std::rethrow_exception (call->error);
    return true;
}

bool callOnMessageThreadAndWait (std::function<void()> fn, std::function<bool()> shouldAbort)
{
    return postAndWait (std::move (fn), shouldAbort, true);
}

bool postToMessageThreadAndWait (std::function<void()> fn, std::function<bool()> shouldAbort)
{
    // After an abort the posted call still runs later.
    return postAndWait (std::move (fn), shouldAbort, false);
}

void postToMessageThread (std::function<void()> fn)
{
    if (isMessageThread())
    {
        fn();
        return;
    }

    juce::MessageManager::callAsync (std::move (fn));
}

} // namespace engine
