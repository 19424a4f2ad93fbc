#include "support/MainLoopTurn.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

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

// Calls that came up while they could not run, looked at again every few
// milliseconds (a timer, so a long pump is not spent spinning on them).
// Deleted with the JUCE runtime: calls that never ran are dropped then.
// Message thread only.
class DeferredCalls : private juce::Timer, private juce::DeletedAtShutdown
{
public:
    static DeferredCalls& get()
    {
        if (instance == nullptr)
            instance = new DeferredCalls();
        return *instance;
    }

    void add (std::shared_ptr<std::function<void()>> fn, std::function<bool()> mayRunNow)
    {
        pending.push_back ({ std::move (fn), std::move (mayRunNow) });
        if (! isTimerRunning())
            startTimer (retryDelayMs);
    }

    ~DeferredCalls() override
    {
        stopTimer();
        instance = nullptr;
    }

private:
    struct Entry
    {
        std::shared_ptr<std::function<void()>> fn;
        std::function<bool()> mayRunNow;
    };

    DeferredCalls() = default;

    void timerCallback() override
    {
        if (isMessageThreadWorkInProgress())
            return;

        // Taken out first: a call may defer others or run the message loop.
        std::vector<Entry> due;
        due.swap (pending);
        std::vector<Entry> later;
        for (auto& entry : due)
        {
            if (mayRun (entry.mayRunNow))
                (*entry.fn)();
            else
                later.push_back (std::move (entry));
        }
        pending.insert (pending.begin(), std::make_move_iterator (later.begin()), std::make_move_iterator (later.end()));
        if (pending.empty())
            stopTimer();
    }

    static inline DeferredCalls* instance = nullptr;
    std::vector<Entry> pending;
};

// On the message thread: runs the call now if it may, otherwise defers it.
void runOrDefer (std::shared_ptr<std::function<void()>> fn, std::function<bool()> mayRunNow)
{
    if (mayRun (mayRunNow))
    {
        (*fn)();
        return;
    }
    DeferredCalls::get().add (std::move (fn), std::move (mayRunNow));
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
