#include "support/MainLoopTurn.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace
{
std::atomic<int> workDepth { 0 };

// How long a deferred call waits before it looks again.
constexpr int retryDelayMs = 5;

bool onMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}

bool mayRun (const std::function<bool()>& mayRunNow)
{
    return ! isMessageThreadWorkInProgress() && (! mayRunNow || mayRunNow());
}

// On the message thread: runs the call now if it may, otherwise looks again
// a little later (a timer, so a long pump is not spent spinning on it).
void runOrDefer (std::shared_ptr<std::function<void()>> fn, std::function<bool()> mayRunNow)
{
    if (mayRun (mayRunNow))
    {
        (*fn)();
        return;
    }
    juce::Timer::callAfterDelay (retryDelayMs, [fn, mayRunNow] { runOrDefer (fn, mayRunNow); });
}

// Shared between the waiting thread and the posted call, so either side may
// finish first.
struct PendingCall
{
    std::mutex lock;
    std::condition_variable finished;
    bool started = false, done = false, abandoned = false;
    std::exception_ptr error;
};
} // namespace

ScopedMessageThreadWork::ScopedMessageThreadWork()
{
    ++workDepth;
}

ScopedMessageThreadWork::~ScopedMessageThreadWork()
{
    --workDepth;
}

bool isMessageThreadWorkInProgress()
{
    return workDepth.load() > 0;
}

void postToMainLoopTurn (std::function<void()> fn, std::function<bool()> mayRunNow)
{
    auto shared = std::make_shared<std::function<void()>> (std::move (fn));
    if (onMessageThread() && mayRun (mayRunNow))
    {
        (*shared)();
        return;
    }
    juce::MessageManager::callAsync ([shared, mayRunNow] { runOrDefer (shared, mayRunNow); });
}

bool callOnMainLoopTurnAndWait (std::function<void()> fn, std::function<bool()> shouldAbort, bool runWhenAbandoned)
{
    if (onMessageThread())
    {
        fn();
        return true;
    }

    auto call = std::make_shared<PendingCall>();
    const bool posted = juce::MessageManager::callAsync ([call, fn = std::move (fn), runWhenAbandoned]() mutable
    {
        auto body = std::make_shared<std::function<void()>> ([call, fn = std::move (fn), runWhenAbandoned]
        {
            {
                const std::lock_guard guard (call->lock);
                if (call->abandoned && ! runWhenAbandoned)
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

            const std::lock_guard guard (call->lock);
            call->error = error;
            call->done = true;
            call->finished.notify_all();
        });
        runOrDefer (body, {});
    });

    if (! posted)
        return false;

    for (;;)
    {
        {
            std::unique_lock guard (call->lock);
            if (call->finished.wait_for (guard, std::chrono::milliseconds (10), [&] { return call->done; }))
                break;
        }

        // Outside the lock: the abort test may take locks of its own.
        if (shouldAbort && shouldAbort())
        {
            const std::lock_guard guard (call->lock);
            if (call->done)
                break;
            if (! call->started)
                call->abandoned = true;
            return false;
        }
    }

    const std::lock_guard guard (call->lock);
    if (call->error)
        std::rethrow_exception (call->error);
    return true;
}
