#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class JobStatus
{
    queued,
    running,
    done,
    error,
    cancelled,
    timed_out
};

// "queued", "running", ... as the protocol writes them; "unknown" for any
// value outside the enumeration.
std::string jobStatusToString (JobStatus status);

struct JobSnapshot
{
    std::string jobId;
    std::string kind;
    JobStatus status = JobStatus::queued;
    double progress = 0.0;
    std::string progressMessage;
    std::string errorMessage;
    std::string resultJson;
    std::chrono::system_clock::time_point submittedAt {};
    std::chrono::system_clock::time_point startedAt {};
    std::chrono::system_clock::time_point finishedAt {};
};

// The object clients see for a job: no times; "errorMessage" only when set;
// "result" (parsed) or "resultRaw" (text that is not JSON) only when the
// worker stored a result.
nlohmann::json jobSnapshotToJson (const JobSnapshot& snapshot);

// A worker's handle on its own job. Progress may be reported from the job's
// thread and read from any thread; the result text belongs to the job's
// thread alone.
class JobContext
{
public:
    JobContext (std::string jobId, const std::atomic<bool>& cancelFlag, const std::atomic<bool>& shutdownFlag);

    JobContext (const JobContext&) = delete;
    JobContext& operator= (const JobContext&) = delete;

    // Clamps to 0..1. Publishes nothing: listeners hear only of state changes.
    void reportProgress (double value, const std::string& message);
    bool isCancelled() const;
    // True once the queue is shutting down: unlike a plain cancel, which
    // some workers ignore, this asks every wait and sleep to end now.
    bool isShuttingDown() const;

    void setResultJson (const std::string& text);
    const std::string& getResultJson() const;

    double getProgress() const;
    std::string getProgressMessage() const;

    const std::string jobId;

private:
    const std::atomic<bool>& cancelFlag;
    const std::atomic<bool>& shutdownFlag;
    std::atomic<double> progress { 0.0 };
    mutable std::mutex mutex;
    std::string progressMessage;
    std::string resultJson;
};

// Runs long operations each on a thread of its own, optionally watched by a
// time-out thread, keeps a snapshot of every job ever submitted and publishes
// each job three times: queued (on the submitting thread), running and its
// final state (on the job's thread).
//
// submit() and shutdown() are called from one thread (the message thread);
// getStatus(), list(), cancel() and the listener methods from any thread.
// Listeners are called with no queue lock held and must be safe on any thread.
class BackgroundJobQueue
{
public:
    // Returns true for success; may fill the text with why it failed.
    using Worker = std::function<bool (JobContext& context, std::string& errorMessage)>;
    using Listener = std::function<void (const JobSnapshot& snapshot)>;
    // Starts a thread running the body; throws when no thread can be started.
    // Tests replace it to count threads or to make starts fail.
    using ThreadStarter = std::function<std::thread (std::function<void()> body)>;

    explicit BackgroundJobQueue (ThreadStarter threadStarter = {});
    ~BackgroundJobQueue();

    BackgroundJobQueue (const BackgroundJobQueue&) = delete;
    BackgroundJobQueue& operator= (const BackgroundJobQueue&) = delete;

    // The new job's id ("job-1", "job-2", ...), or empty once shutting down.
    // A time-out of 0 means none.
    std::string submit (const std::string& kind, std::chrono::milliseconds timeout, Worker worker);

    // False for an unknown id. Running jobs show their live progress and message.
    bool getStatus (const std::string& jobId, JobSnapshot& snapshot) const;
    // Every job since the queue was created, in the order of the id text.
    std::vector<JobSnapshot> list() const;
    // True when the job was queued or running; its status changes only once
    // the worker returns.
    bool cancel (const std::string& jobId);

    int addListener (Listener listener);
    void removeListener (int listenerId);

    // Refuses new jobs, asks every job to cancel and joins every job thread.
    // Runs once; waits for workers that do not look at cancellation.
    void shutdown();

private:
    struct JobRecord
    {
        JobSnapshot snapshot;
        std::atomic<bool> cancelRequested { false };
        // Always set before cancelRequested.
        std::atomic<bool> timedOut { false };
        std::unique_ptr<JobContext> context;
        std::thread thread;
        std::chrono::milliseconds timeout { 0 };
    };

    std::string allocateJobId();
    void runJob (const std::shared_ptr<JobRecord>& record, Worker& worker);
    void finishJob (JobRecord& record, bool succeeded, const std::string& workerError);
    void reapEndedThreads();
    void notify (const JobSnapshot& snapshot);
    // Caller holds the mutex.
    static JobSnapshot liveSnapshot (const JobRecord& record);

    ThreadStarter startThread;

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<JobRecord>> jobs;
    std::map<int, Listener> listeners;
    int nextListenerId = 0;
    // Jobs whose thread has published its final state and may be joined.
    std::vector<std::shared_ptr<JobRecord>> endedJobs;

    std::atomic<std::uint64_t> nextJobId { 1 };
    std::atomic<bool> shuttingDown { false };
};
