// BackgroundJobQueue in-process: job ids and listing order, how each kind of
// worker outcome ends a job (status, texts, progress, result), the three
// publications of every job, time-outs, cancellation, shutdown, thread reaping
// and thread starts that fail. Nothing here depends on how fast the machine
// is: workers wait for cancellation or for the test, never for a clock.

#include "jobs/BackgroundJobQueue.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// Only a broken queue comes near this, however busy the machine is.
constexpr auto patience = 60s;

// Counts every status except queued and running as final, so done, error, cancelled and timed_out
// all close a job; waitForEnd uses this to recognise the last snapshot.
bool hasEnded (JobStatus status)
{
    return status != JobStatus::queued && status != JobStatus::running;
}

// A listener that keeps every published snapshot by job id. Declare it before
// the queue, so job threads that are still publishing never outlive it.
class Publications
{
public:
    // The returned callable keeps a bare pointer to this object, which must therefore stay at its
    // address for as long as the queue can publish.
    BackgroundJobQueue::Listener listener()
    {
        return [this] (const JobSnapshot& snapshot)
        {
            {
                std::lock_guard lock (mutex);
                byJob[snapshot.jobId].push_back (snapshot);
            }
            // Notifying after the inner block has released the mutex lets a woken waiter take it
            // straight away.
            changed.notify_all();
        };
    }

    // Returns the job's closing snapshot, or nullopt when none arrives within the patience limit,
    // so a job that never ends fails an assertion instead of hanging the test.
    std::optional<JobSnapshot> waitForEnd (const std::string& jobId)
    {
        std::unique_lock lock (mutex);
        // The predicate runs before the first wait, so an end that was published earlier is found
        // at once. It uses find because operator[] would add an empty entry for a job not yet
        // published, and back() on an empty vector is undefined.
        const bool ended = changed.wait_for (lock, patience, [&]
        {
            const auto found = byJob.find (jobId);
            return found != byJob.end() && hasEnded (found->second.back().status);
        });
        if (! ended)
            return std::nullopt;
        return byJob[jobId].back();
    }

    // Gives the statuses in the order they were published. Ask only for ids that have been
    // published: operator[] adds an empty entry for any other id, and jobCount would then include
    // it.
    std::vector<JobStatus> statusesOf (const std::string& jobId)
    {
        std::lock_guard lock (mutex);
        std::vector<JobStatus> statuses;
        for (const auto& snapshot : byJob[jobId])
            statuses.push_back (snapshot.status);
        return statuses;
    }

    // Counts distinct job ids, not snapshots: one job that went through queued, running and done
    // counts as 1.
    std::size_t jobCount()
    {
        std::lock_guard lock (mutex);
        return byJob.size();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    // Each vector is in publication order and only grows, so back() is the newest snapshot of that
    // job.
    std::map<std::string, std::vector<JobSnapshot>> byJob;
};

// Starts real threads and counts them, so a test sees whether a watchdog ran.
struct CountingThreadStarter
{
    // Held through a shared_ptr so that the copies of the starter and the test all look at one
    // counter.
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>> (0);

    BackgroundJobQueue::ThreadStarter starter() const
    {
        // Captures the counter itself rather than this, so the callable does not depend on the
        // lifetime of the struct.
        return [count = started] (std::function<void()> body)
        {
            ++*count;
            return std::thread (std::move (body));
        };
    }
};

// Lets a test and a worker take turns: each side moves to a step and waits
// for the other to reach the next one.
class Turns
{
public:
    // The step changes under the mutex, so a waiter cannot test the old value and then miss the
    // notification that follows.
    void advanceTo (int newStep)
    {
        {
            std::lock_guard lock (mutex);
            step = newStep;
        }
        changed.notify_all();
    }

    // Waits for the wanted step or a later one, so a side that arrives late is not stuck: with
    // step already at 3, waitFor (2) returns true immediately. False means the patience limit ran
    // out.
    bool waitFor (int wanted)
    {
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, patience, [&] { return step >= wanted; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
};

// Polls until the context reports cancellation, which the tests expect after a cancel, an expired
// time-out or a shutdown alike. The deadline lets a worker end even if that signal never comes;
// the job's status check then shows what went wrong.
void waitUntilCancelled (JobContext& context)
{
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (! context.isCancelled() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for (1ms);
}

// Leaves the error text and the result alone, so a job that uses it ends as done with both of them
// empty.
bool succeed (JobContext&, std::string&)
{
    return true;
}

// ---------------------------------------------------------------------------
// How a job ends, one row per kind of worker outcome. Every row runs on a
// fresh queue with a throwing listener ahead of the recording one, and checks
// the id, the three publications, the final snapshot, that a finished job can
// no longer be cancelled, and how many threads the job used (a watchdog only
// with a time-out).

struct OutcomeCase
{
    const char* name;
    // Zero means no time-out, and then no watchdog thread is expected.
    std::chrono::milliseconds timeout;
    bool cancelAfterSubmit;
    // Runs after the row's runner has reported 0.25 "working".
    BackgroundJobQueue::Worker worker;
    JobStatus status;
    std::string errorMessage;
    // Only done rows expect 1.0, which the queue sets by itself; every other outcome keeps the
    // 0.25 that was last reported.
    double progress;
    std::string resultJson;
    // One for the job thread, plus one for the watchdog when the time-out is not zero.
    int threadsStarted;
};

const std::vector<OutcomeCase> outcomeCases = {
    { "Succeeds", 0ms, false,
      [] (JobContext& context, std::string&)
      {
          context.setResultJson (R"({"ok":true})");
          return true;
      },
      JobStatus::done, "", 1.0, R"({"ok":true})", 1 },
    { "FailsWithoutText", 0ms, false,
      [] (JobContext&, std::string&) { return false; },
      JobStatus::error, "Worker reported failure", 0.25, "", 1 },
    { "FailsWithOwnText", 0ms, false,
      [] (JobContext&, std::string& error)
      {
          error = "disk full";
          return false;
      },
      JobStatus::error, "disk full", 0.25, "", 1 },
    { "ThrowsStandardException", 0ms, false,
      [] (JobContext&, std::string&) -> bool { throw std::runtime_error ("boom"); },
      JobStatus::error, "Unhandled exception in worker: boom", 0.25, "", 1 },
    { "ThrowsSomethingElse", 0ms, false,
      [] (JobContext&, std::string&) -> bool { throw 42; },
      JobStatus::error, "Unhandled non-std exception in worker", 0.25, "", 1 },
    { "TimesOutWithoutText", 50ms, false,
      [] (JobContext& context, std::string&)
      {
          // Nobody calls cancel in this row, so the wait ends only because the expired time-out
          // shows up as cancellation in the context.
          waitUntilCancelled (context);
          return false;
      },
      JobStatus::timed_out, "Job exceeded its timeout", 0.25, "", 2 },
    { "TimesOutWithOwnText", 50ms, false,
      [] (JobContext& context, std::string& error)
      {
          waitUntilCancelled (context);
          // A text from the worker replaces the default message but does not change the status,
          // which stays timed_out.
          error = "gave up waiting";
          return false;
      },
      JobStatus::timed_out, "gave up waiting", 0.25, "", 2 },
    { "SucceedsAfterTimeOutKeepsResult", 50ms, false,
      [] (JobContext& context, std::string&)
      {
          waitUntilCancelled (context);
          // Set after the time-out has passed: the result is still stored, yet returning true no
          // longer turns the job into done.
          context.setResultJson (R"({"late":1})");
          return true;
      },
      JobStatus::timed_out, "Job exceeded its timeout", 0.25, R"({"late":1})", 2 },
    { "CancelledWithoutText", 0ms, true,
      [] (JobContext& context, std::string&)
      {
          waitUntilCancelled (context);
          return false;
      },
      JobStatus::cancelled, "Job cancelled", 0.25, "", 1 },
    { "CancelledWithOwnText", 0ms, true,
      [] (JobContext& context, std::string& error)
      {
          waitUntilCancelled (context);
          error = "stopped early";
          return false;
      },
      JobStatus::cancelled, "stopped early", 0.25, "", 1 },
    { "SucceedsAfterCancelKeepsResult", 0ms, true,
      [] (JobContext& context, std::string&)
      {
          waitUntilCancelled (context);
          // As with a time-out, a late result is kept while the earlier cancel decides the status
          // and supplies the message.
          context.setResultJson (R"({"late":2})");
          return true;
      },
      JobStatus::cancelled, "Job cancelled", 0.25, R"({"late":2})", 1 },
    // Ends long before its time-out: the watchdog is woken by the worker.
    { "FinishesWellInsideTimeOut", 600000ms, false, succeed,
      JobStatus::done, "", 1.0, "", 2 },
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// OutcomeCase. Without it a failing row would be printed as raw bytes.
void PrintTo (const OutcomeCase& row, std::ostream* out)
{
    *out << row.name;
}

class JobOutcomeThreadTest : public ::testing::TestWithParam<OutcomeCase>
{
};

TEST_P (JobOutcomeThreadTest, EndsWithExpectedSnapshot)
{
    const auto& row = GetParam();
    Publications published;
    CountingThreadStarter threads;
    BackgroundJobQueue queue (threads.starter());
    // Registered first, so the recorder behind it receives snapshots only if the queue catches the
    // exception and carries on with the next listener.
    queue.addListener ([] (const JobSnapshot&) { throw std::runtime_error ("listener failed"); });
    queue.addListener (published.listener());

    // The wrapper reports progress before handing over, which gives each row the same known
    // starting point. An exception from the row's worker passes through it unchanged and reaches
    // the queue.
    const auto jobId = queue.submit ("render", row.timeout, [&row] (JobContext& context, std::string& error)
    {
        context.reportProgress (0.25, "working");
        return row.worker (context, error);
    });
    ASSERT_EQ (jobId, "job-1");
    if (row.cancelAfterSubmit)
    {
        // The cancel may arrive before the worker has begun. The row still expects a running
        // publication and progress 0.25, so a job cancelled that early must run its worker all the
        // same.
        EXPECT_TRUE (queue.cancel (jobId));
    }

    const auto final = published.waitForEnd (jobId);
    ASSERT_TRUE (final.has_value());
    // Compares the whole sequence, so a repeated, missing or reordered publication fails as well
    // as a wrong final status.
    EXPECT_EQ (published.statusesOf (jobId), (std::vector<JobStatus> { JobStatus::queued, JobStatus::running, row.status }));

    EXPECT_EQ (final->jobId, jobId);
    EXPECT_EQ (final->kind, "render");
    // Comparing the texts makes a mismatch readable, such as "done" against "error".
    EXPECT_EQ (jobStatusToString (final->status), jobStatusToString (row.status));
    EXPECT_EQ (final->errorMessage, row.errorMessage);
    EXPECT_DOUBLE_EQ (final->progress, row.progress);
    EXPECT_EQ (final->progressMessage, "working");
    EXPECT_EQ (final->resultJson, row.resultJson);
    // A default time_point is the clock's epoch, which here stands for a time that was never set.
    EXPECT_NE (final->submittedAt, std::chrono::system_clock::time_point {});
    // Equality is allowed because two neighbouring steps can read the same clock value.
    EXPECT_LE (final->submittedAt, final->startedAt);
    EXPECT_LE (final->startedAt, final->finishedAt);

    JobSnapshot stored;
    ASSERT_TRUE (queue.getStatus (jobId, stored));
    EXPECT_EQ (stored.status, row.status);
    EXPECT_EQ (stored.errorMessage, row.errorMessage);
    EXPECT_FALSE (queue.cancel (jobId)) << "a finished job cannot be cancelled";

    // The threads are counted only after shutdown, when no job is left that could still start one.
    queue.shutdown();
    EXPECT_EQ (threads.started->load(), row.threadsStarted);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P (BackgroundJobQueue, JobOutcomeThreadTest, ::testing::ValuesIn (outcomeCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// ---------------------------------------------------------------------------

TEST (BackgroundJobQueueThreadTest, ListsEveryJobInIdTextOrder)
{
    Publications published;
    BackgroundJobQueue queue;
    queue.addListener (published.listener());

    // Ten jobs are the fewest that tell text order from submission order: "job-10" sorts before
    // "job-2" because the character 1 comes before 2.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ (queue.submit ("render", 0ms, succeed), "job-" + std::to_string (i + 1));
    // Waits for every job before listing, since the loop below expects each one to be done
    // already.
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE (published.waitForEnd ("job-" + std::to_string (i)).has_value());

    std::vector<std::string> ids;
    for (const auto& snapshot : queue.list())
    {
        ids.push_back (snapshot.jobId);
        EXPECT_EQ (snapshot.status, JobStatus::done);
    }
    EXPECT_EQ (ids, (std::vector<std::string> { "job-1", "job-10", "job-2", "job-3", "job-4", "job-5", "job-6",
                                                "job-7", "job-8", "job-9" }));
}

TEST (BackgroundJobQueue, UnknownIdsAreNeitherFoundNorCancelled)
{
    BackgroundJobQueue queue;
    JobSnapshot snapshot;
    // "job-1" is the id the first submit would hand out, so this also shows that an id is unknown
    // until its job exists.
    EXPECT_FALSE (queue.getStatus ("job-1", snapshot));
    EXPECT_FALSE (queue.cancel ("job-1"));
    EXPECT_FALSE (queue.cancel (""));
    EXPECT_TRUE (queue.list().empty());
}

TEST (BackgroundJobQueueThreadTest, ShutdownCancelsRunningJobsAndJoinsThem)
{
    Publications published;
    BackgroundJobQueue queue;
    queue.addListener (published.listener());

    // This job ends before the shutdown, to show that shutdown leaves a finished status as it is.
    const auto finished = queue.submit ("render", 0ms, succeed);
    ASSERT_TRUE (published.waitForEnd (finished).has_value());
    const auto worker = [] (JobContext& context, std::string&)
    {
        waitUntilCancelled (context);
        return false;
    };
    const auto withoutTimeOut = queue.submit ("render", 0ms, worker);
    // Has a watchdog with ten minutes to go, so shutdown has to wake that thread too; otherwise
    // joining it would take the full time-out.
    const auto withTimeOut = queue.submit ("project.load", 600000ms, worker);

    queue.shutdown();

    // Every thread has been joined, so the final states are already stored.
    JobSnapshot snapshot;
    ASSERT_TRUE (queue.getStatus (finished, snapshot));
    EXPECT_EQ (snapshot.status, JobStatus::done);
    for (const auto& jobId : { withoutTimeOut, withTimeOut })
    {
        ASSERT_TRUE (queue.getStatus (jobId, snapshot));
        EXPECT_EQ (snapshot.status, JobStatus::cancelled) << jobId;
        EXPECT_EQ (snapshot.errorMessage, "Job cancelled") << jobId;
        // Looks at the last publication alone, which holds whether or not the shutdown came before
        // the worker had begun.
        EXPECT_EQ (published.statusesOf (jobId).back(), JobStatus::cancelled) << jobId;
    }
    queue.shutdown(); // a second call returns at once
}

// A worker that ignores a plain cancel (a render) still hears the shutdown.
TEST (BackgroundJobQueueThreadTest, OnlyShutdownReachesAWorkerThatIgnoresCancel)
{
    Publications published;
    BackgroundJobQueue queue;
    queue.addListener (published.listener());

    std::atomic<bool> sawCancel { false };
    const auto jobId = queue.submit ("render", 0ms, [&sawCancel] (JobContext& context, std::string&)
    {
        // Only the shutdown flag ends this loop; a cancel is merely noted, which lets the test
        // know that it arrived.
        while (! context.isShuttingDown())
        {
            if (context.isCancelled())
                sawCancel = true;
            std::this_thread::sleep_for (1ms);
        }
        // Returns success on purpose of the final check: the job must still end as cancelled,
        // because the earlier cancel outranks the worker's return value.
        return true;
    });
    ASSERT_TRUE (queue.cancel (jobId));
    // Once the worker has seen the cancel, the running status checked below belongs to a job that
    // really was told to stop, not to one the request had yet to reach.
    while (! sawCancel.load())
        std::this_thread::sleep_for (1ms);

    JobSnapshot snapshot;
    ASSERT_TRUE (queue.getStatus (jobId, snapshot));
    EXPECT_EQ (snapshot.status, JobStatus::running) << "a cancel alone does not end it";

    queue.shutdown();
    ASSERT_TRUE (queue.getStatus (jobId, snapshot));
    EXPECT_EQ (snapshot.status, JobStatus::cancelled);
}

// A refused submit shows itself by an empty id and one log line; the thread count, the
// publications and the list must all stay at zero.
TEST (BackgroundJobQueue, SubmitAfterShutdownIsRefusedAndStartsNothing)
{
    Publications published;
    CountingThreadStarter threads;
    BackgroundJobQueue queue (threads.starter());
    queue.addListener (published.listener());
    queue.shutdown();

    nuvtest::captureLogErrors();
    const auto jobId = queue.submit ("render", 0ms, succeed);
    const auto err = nuvtest::takeLogErrors();

    EXPECT_EQ (jobId, "");
    EXPECT_EQ (err, "[BackgroundJobQueue] submit() rejected — queue is shutting down\n");
    EXPECT_EQ (threads.started->load(), 0);
    EXPECT_EQ (published.jobCount(), 0u);
    EXPECT_TRUE (queue.list().empty());
}

TEST (BackgroundJobQueueThreadTest, ThrowingListenersAreLoggedAndTheNextOnesStillCalled)
{
    Publications published;
    BackgroundJobQueue queue;
    // Listener ids count up from 0 in order of registration, and removeListener below takes these
    // same numbers.
    EXPECT_EQ (queue.addListener ([] (const JobSnapshot&) { throw std::runtime_error ("no socket"); }), 0);
    EXPECT_EQ (queue.addListener ([] (const JobSnapshot&) { throw 7; }), 1);
    EXPECT_EQ (queue.addListener (published.listener()), 2);

    nuvtest::captureLogErrors();
    const auto first = queue.submit ("render", 0ms, succeed);
    // The recorder is registered last, so once it holds the final snapshot both throwing listeners
    // have already been called for it and their log lines are in the captured text.
    ASSERT_TRUE (published.waitForEnd (first).has_value());
    const auto err = nuvtest::takeLogErrors();

    EXPECT_EQ (published.statusesOf (first), (std::vector<JobStatus> { JobStatus::queued, JobStatus::running, JobStatus::done }));
    const std::string threwStd = "[BackgroundJobQueue] Listener threw: no socket\n";
    const std::string threwOther = "[BackgroundJobQueue] Listener threw (non-std)\n";
    // Three publications times two throwing listeners make six lines, alternating because each
    // publication goes through the listeners in order.
    EXPECT_EQ (err, threwStd + threwOther + threwStd + threwOther + threwStd + threwOther);

    queue.removeListener (0);
    queue.removeListener (1);
    queue.removeListener (99); // unknown ids are ignored
    nuvtest::captureLogErrors();
    const auto second = queue.submit ("render", 0ms, succeed);
    ASSERT_TRUE (published.waitForEnd (second).has_value());
    EXPECT_EQ (nuvtest::takeLogErrors(), "");
}

TEST (BackgroundJobQueueThreadTest, RunningJobShowsLiveProgressAndMessage)
{
    Publications published;
    BackgroundJobQueue queue;
    queue.addListener (published.listener());
    Turns turns;

    // The worker moves to the odd steps after reporting and the test to the even ones after
    // checking. Each report therefore stays in place while the test reads it, and only the last
    // one, after step 4, runs on to the end.
    const auto jobId = queue.submit ("render", 0ms, [&turns] (JobContext& context, std::string&)
    {
        context.reportProgress (0.4, "bar 3 of 8");
        turns.advanceTo (1);
        turns.waitFor (2);
        // Out-of-range progress is clamped: -1.0 is seen as 0.0 here, and 2.5 further down as 1.0.
        context.reportProgress (-1.0, "rewound");
        turns.advanceTo (3);
        turns.waitFor (4);
        context.reportProgress (2.5, "overshot");
        // Ends in failure so that the final 1.0 can come only from the clamped 2.5; a successful
        // job would show 1.0 whatever it had reported.
        return false;
    });

    // Checks both ways of reading a running job, getStatus and list, since each must show the live
    // progress rather than the state stored at the start.
    const auto expectLive = [&] (double progress, const std::string& message)
    {
        JobSnapshot snapshot;
        ASSERT_TRUE (queue.getStatus (jobId, snapshot));
        EXPECT_EQ (snapshot.status, JobStatus::running);
        EXPECT_DOUBLE_EQ (snapshot.progress, progress);
        EXPECT_EQ (snapshot.progressMessage, message);
        const auto listed = queue.list();
        // Must stop here on a wrong size, as the next lines index the first element. Within a
        // lambda the assertion leaves only the lambda, not the test.
        ASSERT_EQ (listed.size(), 1u);
        EXPECT_DOUBLE_EQ (listed[0].progress, progress);
        EXPECT_EQ (listed[0].progressMessage, message);
    };

    ASSERT_TRUE (turns.waitFor (1));
    expectLive (0.4, "bar 3 of 8");
    turns.advanceTo (2);
    ASSERT_TRUE (turns.waitFor (3));
    expectLive (0.0, "rewound");
    turns.advanceTo (4);

    const auto final = published.waitForEnd (jobId);
    ASSERT_TRUE (final.has_value());
    EXPECT_EQ (final->status, JobStatus::error);
    EXPECT_DOUBLE_EQ (final->progress, 1.0);
    EXPECT_EQ (final->progressMessage, "overshot");
}

// An ended thread that is never joined keeps its stack mapped (about 8 MiB),
// so the address space grows with every job unless threads are reaped.
std::int64_t virtualMemoryKiB()
{
    std::ifstream status ("/proc/self/status");
    std::string key;
    // Reads the first word of each line as its key. For a line such as "VmSize: 123456 kB" the
    // number after the key, 123456, is returned.
    while (status >> key)
    {
        if (key == "VmSize:")
        {
            std::int64_t kib = 0;
            status >> kib;
            return kib;
        }
        // Skips the rest of a line that is not wanted, so the next read starts at a key again.
        status.ignore (1 << 16, '\n');
    }
    // Reached when the file cannot be opened, as on systems without /proc, or has no such key; the
    // caller rejects it by requiring a positive value.
    return -1;
}

TEST (BackgroundJobQueueThreadTest, FinishedThreadsAreReapedSoAddressSpaceStaysBounded)
{
    constexpr int jobCount = 5000;
    constexpr int warmUp = 100;
    Publications published;
    BackgroundJobQueue queue;
    queue.addListener (published.listener());

    std::int64_t before = 0;
    for (int i = 1; i <= jobCount; ++i)
    {
        const auto jobId = queue.submit ("render", 0ms, succeed);
        // Waiting for each job before submitting the next keeps live threads few, so growth points
        // to ended threads that were not joined.
        ASSERT_TRUE (published.waitForEnd (jobId).has_value()) << jobId;
        // The baseline is taken after 100 jobs, so memory that is mapped once during the first
        // jobs does not count as growth.
        if (i == warmUp)
            before = virtualMemoryKiB();
    }
    // Both readings are in KiB, so the limit of 512 * 1024 is 512 MiB. With stacks of 8 MiB, 64
    // unjoined threads would already reach it, against the 4900 jobs run since the baseline.
    const auto after = virtualMemoryKiB();
    ASSERT_GT (before, 0);
    // Unreaped, the jobs after the warm-up would map more than 38 GiB.
    EXPECT_LT (after - before, 512 * 1024) << "VmSize grew from " << before << " KiB to " << after << " KiB";

    // Reaping concerns threads only: the snapshots of all 5000 jobs must still be listed.
    const auto listed = queue.list();
    EXPECT_EQ (listed.size(), std::size_t (jobCount));
    for (const auto& snapshot : listed)
        ASSERT_EQ (snapshot.status, JobStatus::done) << snapshot.jobId;
}

TEST (BackgroundJobQueueThreadTest, ThreadStartThatFailsEndsTheJobInError)
{
    const std::system_error refusal (std::make_error_code (std::errc::resource_unavailable_try_again), "thread");
    // Built from the exception's own text, because the wording of a system error differs between
    // platforms.
    const auto expectedMessage = std::string ("Failed to start job thread: ") + refusal.what();
    // Which calls of the starter fail, counted from 1.
    std::set<int> failingStarts { 1, 3 };
    std::atomic<int> starts = 0;
    Publications published;
    BackgroundJobQueue queue ([&] (std::function<void()> body)
    {
        // The counter goes up before the check, so refused starts are numbered too: 1 is refused,
        // 2 passes, 3 is refused and 4 passes.
        if (failingStarts.count (++starts) > 0)
            throw refusal;
        return std::thread (std::move (body));
    });
    queue.addListener (published.listener());
    std::atomic<int> workerCalls = 0;
    const auto counted = [&workerCalls] (JobContext&, std::string&)
    {
        ++workerCalls;
        return true;
    };

    nuvtest::captureLogErrors();
    // Start 1 fails: the job thread itself.
    const auto noThread = queue.submit ("render", 0ms, counted);
    // Start 2 runs the job, start 3 (its watchdog) fails.
    const auto noWatchdog = queue.submit ("project.load", 30000ms, counted);
    // The wait fixes the numbering: the watchdog of this job has taken start 3 before the next
    // submit can ask for a thread, which then gets start 4.
    ASSERT_TRUE (published.waitForEnd (noWatchdog).has_value());
    // Start 4 works again.
    const auto fine = queue.submit ("render", 0ms, counted);
    ASSERT_TRUE (published.waitForEnd (fine).has_value());
    const auto err = nuvtest::takeLogErrors();

    EXPECT_EQ (noThread, "job-1");
    // No running status here, since the job never got a thread; the job without a watchdog below
    // did run its thread and so published running before the error.
    EXPECT_EQ (published.statusesOf (noThread), (std::vector<JobStatus> { JobStatus::queued, JobStatus::error }));
    EXPECT_EQ (published.statusesOf (noWatchdog), (std::vector<JobStatus> { JobStatus::queued, JobStatus::running, JobStatus::error }));
    EXPECT_EQ (published.statusesOf (fine), (std::vector<JobStatus> { JobStatus::queued, JobStatus::running, JobStatus::done }));
    for (const auto& jobId : { noThread, noWatchdog })
    {
        JobSnapshot snapshot;
        ASSERT_TRUE (queue.getStatus (jobId, snapshot));
        EXPECT_EQ (snapshot.status, JobStatus::error) << jobId;
        EXPECT_EQ (snapshot.errorMessage, expectedMessage) << jobId;
        // Searches instead of comparing the whole text, because the captured log holds a line for
        // each of the two failed jobs.
        EXPECT_NE (err.find ("[BackgroundJobQueue] " + jobId + ": " + expectedMessage + "\n"), std::string::npos) << err;
    }
    EXPECT_EQ (workerCalls.load(), 1) << "only the job with a thread and, where asked, a watchdog runs its worker";
}

// ---------------------------------------------------------------------------

TEST (JobStatusText, EveryStatusAndAnUnknownValue)
{
    // The last row casts a number that matches no enumerator, to pin down the fallback text.
    const std::vector<std::pair<JobStatus, std::string>> cases = {
        { JobStatus::queued, "queued" }, { JobStatus::running, "running" },
        { JobStatus::done, "done" }, { JobStatus::error, "error" },
        { JobStatus::cancelled, "cancelled" }, { JobStatus::timed_out, "timed_out" },
        { static_cast<JobStatus> (42), "unknown" },
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ (jobStatusToString (status), text);
}

TEST (JobSnapshotJson, KeysFollowTheSnapshot)
{
    JobSnapshot base;
    base.jobId = "job-7";
    base.kind = "render";
    base.status = JobStatus::done;
    base.progress = 1.0;
    base.progressMessage = "render complete";
    base.submittedAt = base.startedAt = base.finishedAt = std::chrono::system_clock::now();
    // progressMessage appears under the key "message". The time stamps set above have no keys
    // here, and as the comparison is exact, an added key would fail every row.
    const nlohmann::json plain = {
        { "jobId", "job-7" }, { "kind", "render" }, { "message", "render complete" },
        { "progress", 1.0 }, { "status", "done" },
    };

    struct Case
    {
        const char* name;
        std::string errorMessage;
        std::string resultJson;
        nlohmann::json extraKeys;
    };
    // An empty text adds no key. A result that parses goes under "result" as real JSON, scalars
    // included, while one that does not parse is passed on as a plain string under "resultRaw".
    const std::vector<Case> cases = {
        { "no error, no result", "", "", nlohmann::json::object() },
        { "error text", "boom", "", { { "errorMessage", "boom" } } },
        { "result object", "", R"({"frames":10,"path":"/tmp/a.wav"})",
          { { "result", { { "frames", 10 }, { "path", "/tmp/a.wav" } } } } },
        { "result scalar", "", "42", { { "result", 42 } } },
        { "result that is not JSON", "", "not json {", { { "resultRaw", "not json {" } } },
        { "error and result", "FILE_NOT_FOUND", R"({"errorCode":"FILE_NOT_FOUND"})",
          { { "errorMessage", "FILE_NOT_FOUND" }, { "result", { { "errorCode", "FILE_NOT_FOUND" } } } } },
    };
    for (const auto& row : cases)
    {
        auto snapshot = base;
        snapshot.errorMessage = row.errorMessage;
        snapshot.resultJson = row.resultJson;
        auto expected = plain;
        // Merges the row's keys into a copy of the common ones: the "error text" row expects the
        // five plain keys plus errorMessage, six in all.
        expected.update (row.extraKeys);
        EXPECT_EQ (jobSnapshotToJson (snapshot), expected) << row.name;
    }
}
} // namespace
