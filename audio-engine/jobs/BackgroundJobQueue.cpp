/*
 * Runs each submitted worker on a thread of its own and tracks it in a shared record from queued
 * through running to one final status. submit registers the record and starts the thread, runJob
 * calls the worker beside an optional watchdog thread, and finishJob picks the final status.
 * Cancel, time-out and shutdown only set a flag that the worker reads through its JobContext, so a
 * job ends when its worker returns. The queue's mutex guards the records and the listener list,
 * and is released before listeners are called or threads joined. Ended threads are joined by a
 * later submit or by shutdown.
 */
#include "jobs/BackgroundJobQueue.h"

#include "support/Log.h"
#include "support/SignalHandlers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <utility>

namespace
{
constexpr serverlog::Logger logger ("BackgroundJobQueue");

// The std::thread constructor throws std::system_error when no thread can be started; both places
// that start threads catch it and turn it into a job error.
std::thread startStandardThread (std::function<void()> body)
{
    return std::thread ([body = std::move (body)] {
        useCrashStackOnThisThread();
        body();
    });
}

// An exception leaving a thread's body would terminate the process, so it becomes a failed job
// here. Its text replaces anything the worker had already put in errorMessage.
bool callWorker (BackgroundJobQueue::Worker& worker, JobContext& context, std::string& errorMessage)
{
    try
    {
        return worker (context, errorMessage);
    }
    catch (const std::exception& e)
    {
        errorMessage = std::string ("Unhandled exception in worker: ") + e.what();
    }
    catch (...)
    {
        errorMessage = "Unhandled non-std exception in worker";
    }
    return false;
}

// Shared by a job's thread and its watchdog; the job's thread joins the
// watchdog before this goes out of scope.
struct Watchdog
{
    std::mutex mutex;
    std::condition_variable workerFinishedChanged;
    bool workerFinished = false;

    void markWorkerFinished()
    {
        {
            // Set under the mutex so that the change cannot fall between the watchdog's check of
            // the predicate and its going to sleep, where the notification would be lost.
            std::lock_guard lock (mutex);
            workerFinished = true;
        }
        workerFinishedChanged.notify_all();
    }

    // True when the time ran out before the worker finished. The predicate
    // also covers a worker that finished before the watchdog began to wait.
    bool waitForTimeout (std::chrono::milliseconds timeout)
    {
        std::unique_lock lock (mutex);
        // wait_for returns the predicate's last value, hence the negation: with a 500 ms limit, a
        // worker finished at 200 ms gives false, one still running at 500 ms gives true.
        return ! workerFinishedChanged.wait_for (lock, timeout, [this] { return workerFinished; });
    }
};
} // namespace

std::string jobStatusToString (JobStatus status)
{
    switch (status)
    {
        case JobStatus::queued: return "queued";
        case JobStatus::running: return "running";
        case JobStatus::done: return "done";
        case JobStatus::error: return "error";
        case JobStatus::cancelled: return "cancelled";
        case JobStatus::timed_out: return "timed_out";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

nlohmann::json jobSnapshotToJson (const JobSnapshot& snapshot)
{
    nlohmann::json object = {
        { "jobId", snapshot.jobId },
        { "kind", snapshot.kind },
        { "status", jobStatusToString (snapshot.status) },
        { "progress", snapshot.progress },
        { "message", snapshot.progressMessage },
    };
    if (! snapshot.errorMessage.empty())
        object["errorMessage"] = snapshot.errorMessage;
    if (! snapshot.resultJson.empty())
    {
        // With exceptions turned off, bad text yields a discarded value. A result of {"a":1} is
        // nested as an object under "result", while plain abc is passed on as a string under
        // "resultRaw".
        auto parsed = nlohmann::json::parse (snapshot.resultJson, nullptr, false);
        if (parsed.is_discarded())
            object["resultRaw"] = snapshot.resultJson;
        else
            object["result"] = std::move (parsed);
    }
    return object;
}

// Both flags are held by reference, so a cancel or shutdown after construction is visible to the
// worker. The flags must outlive the context.
JobContext::JobContext (std::string id, const std::atomic<bool>& cancelled, const std::atomic<bool>& shutdown)
    : jobId (std::move (id)), cancelFlag (cancelled), shutdownFlag (shutdown)
{
}

void JobContext::reportProgress (double value, const std::string& message)
{
    // Progress is stored before the message and outside the lock, so a reader may briefly pair the
    // new value with the old message. Out-of-range values are clamped: 1.7 becomes 1.0.
    progress.store (std::clamp (value, 0.0, 1.0), std::memory_order_release);
    std::lock_guard lock (mutex);
    progressMessage = message;
}

bool JobContext::isCancelled() const
{
    return cancelFlag.load (std::memory_order_acquire);
}

bool JobContext::isShuttingDown() const
{
    return shutdownFlag.load();
}

// Takes no lock, so call it only from the worker's own thread. finishJob reads the result on that
// same thread after the worker has returned, and liveSnapshot leaves it out while the job runs.
void JobContext::setResultJson (const std::string& text)
{
    resultJson = text;
}

const std::string& JobContext::getResultJson() const
{
    return resultJson;
}

double JobContext::getProgress() const
{
    return progress.load (std::memory_order_acquire);
}

std::string JobContext::getProgressMessage() const
{
    std::lock_guard lock (mutex);
    return progressMessage;
}

BackgroundJobQueue::BackgroundJobQueue (ThreadStarter threadStarter)
    : startThread (threadStarter ? std::move (threadStarter) : ThreadStarter (startStandardThread))
{
}

BackgroundJobQueue::~BackgroundJobQueue()
{
    shutdown();
}

std::string BackgroundJobQueue::allocateJobId()
{
    // fetch_add returns the value before the increment, so concurrent submits get different ids:
    // at 7 this gives job-7 and leaves 8.
    return "job-" + std::to_string (nextJobId.fetch_add (1));
}

// Returns the new job's id, or an empty string once shutdown has begun. An id is returned even if
// the thread could not start; that job is then already in its final state. A time-out of zero or
// less means no limit.
std::string BackgroundJobQueue::submit (const std::string& kind, std::chrono::milliseconds timeout, Worker worker)
{
    if (shuttingDown.load())
    {
        logger.error ("submit() rejected — queue is shutting down");
        return {};
    }

    // An ended thread keeps its stack mapped until it is joined; without this
    // a long-running server would run out of address space for new threads.
    reapEndedThreads();

    auto record = std::make_shared<JobRecord>();
    record->snapshot.jobId = allocateJobId();
    record->snapshot.kind = kind;
    record->snapshot.submittedAt = std::chrono::system_clock::now();
    record->timeout = timeout;
    record->context = std::make_unique<JobContext> (record->snapshot.jobId, record->cancelRequested, shuttingDown);
    const auto jobId = record->snapshot.jobId;

    JobSnapshot queued;
    {
        std::lock_guard lock (mutex);
        jobs[jobId] = record;
        queued = record->snapshot;
    }
    // Sent before the thread starts, so that listeners hear of queued before running. It runs on
    // the submitting thread; the job's later changes are reported from its own thread.
    notify (queued);

    try
    {
        auto thread = startThread ([this, record, worker = std::move (worker)]() mutable { runJob (record, worker); });
        std::lock_guard lock (mutex);
        record->thread = std::move (thread);
    }
    catch (const std::exception& e)
    {
        // The job would otherwise stay queued for ever.
        const auto reason = std::string ("Failed to start job thread: ") + e.what();
        logger.error (jobId, ": ", reason);
        finishJob (*record, false, reason);
    }
    return jobId;
}

// Body of the job's thread. The worker is called even if cancel was requested while the job was
// queued; it has to check isCancelled itself.
void BackgroundJobQueue::runJob (const std::shared_ptr<JobRecord>& record, Worker& worker)
{
    JobSnapshot running;
    {
        std::lock_guard lock (mutex);
        record->snapshot.status = JobStatus::running;
        record->snapshot.startedAt = std::chrono::system_clock::now();
        running = record->snapshot;
    }
    notify (running);

    bool succeeded = false;
    std::string workerError;
    Watchdog watchdog;
    std::thread watchdogThread;
    bool canRun = true;

    if (record->timeout.count() > 0)
    {
        try
        {
            watchdogThread = startThread ([&watchdog, &record]
            {
                if (watchdog.waitForTimeout (record->timeout))
                {
                    // timedOut is set before cancelRequested, so whoever sees the cancel caused by
                    // the watchdog can also see its reason.
                    record->timedOut.store (true, std::memory_order_release);
                    record->cancelRequested.store (true, std::memory_order_release);
                }
            });
        }
        catch (const std::exception& e)
        {
            // A job that asked for a time-out does not run without one.
            workerError = std::string ("Failed to start job thread: ") + e.what();
            logger.error (record->context->jobId, ": ", workerError);
            canRun = false;
        }
    }

    if (canRun)
        succeeded = callWorker (worker, *record->context, workerError);

    if (watchdogThread.joinable())
    {
        // Wakes the watchdog first; otherwise the join would last until the time-out ran out.
        watchdog.markWorkerFinished();
        watchdogThread.join();
    }

    finishJob (*record, succeeded, workerError);

    // Must come after finishJob. Its listeners run on this thread and may call submit, which joins
    // the threads in endedJobs; with this record already listed, the thread would try to join
    // itself.
    std::lock_guard lock (mutex);
    endedJobs.push_back (record);
}

// Settles the final state under the lock, then publishes a copy without it. Also called from
// submit when no thread could be started, so it must not rely on the worker having run.
void BackgroundJobQueue::finishJob (JobRecord& record, bool succeeded, const std::string& workerError)
{
    JobSnapshot final;
    {
        std::lock_guard lock (mutex);
        auto& snapshot = record.snapshot;
        const auto& context = *record.context;
        snapshot.progressMessage = context.getProgressMessage();
        snapshot.resultJson = context.getResultJson();
        snapshot.finishedAt = std::chrono::system_clock::now();

        // The worker's own text takes precedence over the fallback in each unsuccessful outcome.
        const auto orDefault = [&workerError] (const char* fallback)
        { return workerError.empty() ? std::string (fallback) : workerError; };

        // The flags outrank the worker's return value, and time-out outranks cancel. With a 500 ms
        // limit, a cancel at 100 ms and a worker returning true at 700 ms, both flags are set and
        // the job ends as timed_out.
        if (record.cancelRequested.load (std::memory_order_acquire)
            && record.timedOut.load (std::memory_order_acquire))
        {
            snapshot.status = JobStatus::timed_out;
            snapshot.errorMessage = orDefault ("Job exceeded its timeout");
            snapshot.progress = context.getProgress();
        }
        else if (record.cancelRequested.load (std::memory_order_acquire))
        {
            snapshot.status = JobStatus::cancelled;
            snapshot.errorMessage = orDefault ("Job cancelled");
            snapshot.progress = context.getProgress();
        }
        else if (succeeded)
        {
            snapshot.status = JobStatus::done;
            snapshot.progress = 1.0;
        }
        else
        {
            snapshot.status = JobStatus::error;
            snapshot.errorMessage = orDefault ("Worker reported failure");
            snapshot.progress = context.getProgress();
        }
        final = snapshot;
    }
    notify (final);
}

void BackgroundJobQueue::reapEndedThreads()
{
    std::vector<std::shared_ptr<JobRecord>> ended;
    {
        std::lock_guard lock (mutex);
        // Taking the whole list in one swap gives each ended record to a single caller, so two
        // submits at once do not join the same thread.
        ended.swap (endedJobs);
    }
    // These threads have published their last state; joining waits only for
    // them to leave their body.
    for (auto& record : ended)
        if (record->thread.joinable())
            record->thread.join();
}

// Calls copies of the listeners with the lock released, so a listener may call back into the
// queue. Exceptions are caught per listener: one that throws neither keeps the others from being
// called nor ends the job's thread.
void BackgroundJobQueue::notify (const JobSnapshot& snapshot)
{
    std::vector<Listener> toCall;
    {
        std::lock_guard lock (mutex);
        toCall.reserve (listeners.size());
        for (const auto& [id, listener] : listeners)
            toCall.push_back (listener);
    }

    for (const auto& listener : toCall)
    {
        try
        {
            listener (snapshot);
        }
        catch (const std::exception& e)
        {
            logger.error ("Listener threw: ", e.what());
        }
        catch (...)
        {
            logger.error ("Listener threw (non-std)");
        }
    }
}

// The caller must hold the queue's mutex. The stored progress is not updated during a run, so a
// running job's values come from its context. After the end the stored ones count: a done job
// shows 1.0 even if its worker last reported 0.8.
JobSnapshot BackgroundJobQueue::liveSnapshot (const JobRecord& record)
{
    auto snapshot = record.snapshot;
    if (snapshot.status == JobStatus::running)
    {
        snapshot.progress = record.context->getProgress();
        snapshot.progressMessage = record.context->getProgressMessage();
    }
    return snapshot;
}

// Leaves the output snapshot untouched when the id is unknown.
bool BackgroundJobQueue::getStatus (const std::string& jobId, JobSnapshot& snapshot) const
{
    std::lock_guard lock (mutex);
    const auto found = jobs.find (jobId);
    if (found == jobs.end())
        return false;
    snapshot = liveSnapshot (*found->second);
    return true;
}

std::vector<JobSnapshot> BackgroundJobQueue::list() const
{
    std::lock_guard lock (mutex);
    std::vector<JobSnapshot> snapshots;
    snapshots.reserve (jobs.size());
    for (const auto& [id, record] : jobs)
        snapshots.push_back (liveSnapshot (*record));
    return snapshots;
}

// True means the request was recorded, not that the job has stopped. The status check and the flag
// share the lock with finishJob, so after true the job ends as cancelled or timed_out, even if its
// worker had just succeeded.
bool BackgroundJobQueue::cancel (const std::string& jobId)
{
    std::lock_guard lock (mutex);
    const auto found = jobs.find (jobId);
    if (found == jobs.end())
        return false;
    auto& record = *found->second;
    if (record.snapshot.status != JobStatus::queued && record.snapshot.status != JobStatus::running)
        return false;
    record.cancelRequested.store (true, std::memory_order_release);
    return true;
}

int BackgroundJobQueue::addListener (Listener listener)
{
    std::lock_guard lock (mutex);
    const int id = nextListenerId++;
    listeners[id] = std::move (listener);
    return id;
}

// A notification that has already copied the list may still call this listener after the return,
// so what it captures must stay valid until then. An unknown id has no effect.
void BackgroundJobQueue::removeListener (int listenerId)
{
    std::lock_guard lock (mutex);
    listeners.erase (listenerId);
}

// Only the first call does the work, so the destructor may follow an explicit call. It waits until
// the workers return, and must not be called from a worker or listener on a job's thread, which
// would then join itself.
void BackgroundJobQueue::shutdown()
{
    if (shuttingDown.exchange (true))
        return;

    std::vector<std::shared_ptr<JobRecord>> records;
    {
        std::lock_guard lock (mutex);
        records.reserve (jobs.size());
        for (const auto& [id, record] : jobs)
        {
            record->cancelRequested.store (true, std::memory_order_release);
            records.push_back (record);
        }
    }
    // Joined without the lock, because ending jobs need it in finishJob and to enter themselves in
    // endedJobs; holding it here would deadlock.
    for (auto& record : records)
        if (record->thread.joinable())
            record->thread.join();
}
