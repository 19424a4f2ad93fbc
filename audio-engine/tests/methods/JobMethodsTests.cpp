// The job methods against an in-process server: renders on job threads,
// asynchronous project loads posted to the message thread, and what clients
// see of them. The suites cross threads and run under ThreadSanitizer too.

#include "renders/SceneRenderer.h"
#include "tests/support/JobServerFixture.h"

#include "engine/Edit.h"
#include "engine/TransportControl.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using nlohmann::json;
using namespace nuvtest;

namespace
{
// Adds nothing to JobServerTest; it gives the tests of render jobs and of the general job methods
// a suite name of their own, so they can be run by filter.
class JobMethodsThreadTest : public JobServerTest
{
};

TEST_F (JobMethodsThreadTest, BadRequestsAreRefusedAndSubmitNothing)
{
    // An empty error text means that only the codes are compared, not the message. 4294967296.0 is
    // 2 to the power 32, one more than an unsigned 32-bit integer can hold, so a bit depth cut
    // down to 32 bits without a range check could pass as 0.
    const struct
    {
        const char* method;
        json params;
        const char* error;   // "" where the reader's own type error is expected
    } cases[] = {
        { "jobs.status", json::object(), "jobId is required" },
        { "jobs.cancel", { { "jobId", "" } }, "jobId is required" },
        { "render.start", json::object(), "sceneId is required" },
        { "render.start", { { "sceneId", "" } }, "sceneId is required" },
        { "project.loadAsync", json::object(), "filePath is required" },
        { "render.start", { { "sceneId", "Verse" }, { "options", "fast" } }, "" },
        { "render.start", { { "sceneId", "Verse" }, { "options", json::array() } }, "" },
        { "render.start", { { "sceneId", "Verse" }, { "options", { { "bitDepth", 4294967296.0 } } } }, "" },
        { "render.start", { { "sceneId", "Verse" }, { "options", { { "initDelayMs", "long" } } } }, "" },
        { "render.start", { { "sceneId", 7 } }, "" },
    };
    for (const auto& c : cases)
    {
        // Uses app.call, which gives the whole reply, because the error object itself is compared
        // here.
        const auto reply = app.call (*client, c.method, c.params);
        ASSERT_TRUE (reply.contains ("error")) << c.method << " " << c.params.dump() << ": " << reply.dump();
        EXPECT_EQ (reply["error"]["code"], -32603);
        EXPECT_EQ (reply["error"]["data"]["errorCode"], "INTERNAL_ERROR");
        // Looks at the first character, since comparing the pointer with "" would not compare the
        // text.
        if (*c.error != '\0')
        {
            EXPECT_EQ (reply["error"]["message"], c.error) << c.params.dump();
        }
    }
    // A handler that submitted the job before checking its parameters would still answer with an
    // error, but would leave an entry in this list or a progress event behind.
    EXPECT_EQ (call ("jobs.list"), json ({ { "jobs", json::array() } }));
    for (const auto& event : client->events())
        EXPECT_NE (event.value ("method", ""), "event.jobProgress") << event.dump();
}

TEST_F (JobMethodsThreadTest, UnknownIdsAreAnswered)
{
    // An unknown id is an ordinary result, not an error reply: "found" or "cancelled" is false and
    // no other field is present.
    EXPECT_EQ (call ("jobs.status", { { "jobId", "job-99" } }), json ({ { "found", false } }));
    EXPECT_EQ (call ("jobs.cancel", { { "jobId", "job-99" } }), json ({ { "cancelled", false } }));
}

TEST_F (JobMethodsThreadTest, AQueueThatIsShuttingDownIsASuccessReplyWithItsCodeAndNoEvent)
{
    // Only the queue is shut down. The server keeps answering, so the refusal can be read as a
    // normal reply.
    app.server().getJobQueue().shutdown();
    client->events().clear();
    const json refused = { { "errorCode", "ENGINE_SHUTTING_DOWN" }, { "success", false } };
    // Neither the scene nor the file exists, and neither needs to: the refusal comes at
    // submission, before a job could look for them.
    EXPECT_EQ (call ("render.start", { { "sceneId", "Verse" } }), refused);
    EXPECT_EQ (call ("project.loadAsync", { { "filePath", "/nowhere.edit" } }), refused);
    app.pump (20ms);
    // Reads whatever arrived during the pump without waiting, so that an event sent after the
    // replies would also be counted below.
    while (auto line = client->readLine (0ms))
        client->events().push_back (json::parse (*line));
    EXPECT_TRUE (client->events().empty()) << json (client->events()).dump();
    EXPECT_EQ (call ("jobs.list"), json ({ { "jobs", json::array() } }));
}

TEST_F (JobMethodsThreadTest, RenderJobIsQueuedBeforeItsReplyAndEndsDoneWithTheRenderResult)
{
    const auto scene = makeToneScene ("Verse");
    client->events().clear();

    // The messages are kept in the order they arrived, which is what the next checks are about.
    const auto messages = sendTogether ({ { "render.start", { { "sceneId", scene }, { "options", { { "loopBars", 1 } } } } } });
    // Exactly the queued event, then the reply; "running" can only follow it.
    ASSERT_GE (messages.size(), 2u);
    EXPECT_EQ (messages[0]["method"], "event.jobProgress");
    EXPECT_EQ (messages[0]["params"]["status"], "queued");
    EXPECT_EQ (messages[0]["params"]["kind"], "render");
    ASSERT_TRUE (messages[1].contains ("result")) << messages[1].dump();
    const std::string jobId = messages[1]["result"]["jobId"];
    // Ids count up from 1, so this holds only while nothing earlier in the test submits a job.
    EXPECT_EQ (jobId, "job-1");
    EXPECT_EQ (messages[1]["result"], json ({ { "jobId", jobId }, { "success", true } }));
    // A "running" event may already have arrived with the reply. It is put back among the client's
    // events, or the count of states below would miss it.
    for (std::size_t i = 2; i < messages.size(); ++i)
        client->events().push_back (messages[i]);

    const auto final = waitForJob (jobId);
    EXPECT_EQ (final["status"], "done") << final.dump();
    EXPECT_EQ (final["progress"], 1.0);
    EXPECT_EQ (final["message"], "render complete");
    EXPECT_EQ (final["found"], true);
    ASSERT_TRUE (final.contains ("result")) << final.dump();
    EXPECT_EQ (final["result"]["success"], true);
    const std::string outputPath = final["result"]["outputPath"];
    EXPECT_TRUE (std::filesystem::is_regular_file (outputPath)) << outputPath;

    // The relay told the client about all three states.
    std::vector<std::string> states;
    // Waits up to 200 rounds of 5 ms, about a second, because the final event may arrive after the
    // status already reads "done". The list is rebuilt in each round, since events() keeps the old
    // entries and appending would count them twice.
    for (int i = 0; i < 200 && states.size() < 2; ++i)
    {
        app.pump (5ms);
        while (auto line = client->readLine (0ms))
            client->events().push_back (json::parse (*line));
        states.clear();
        for (const auto& event : client->events())
            if (event.value ("method", "") == "event.jobProgress")
                states.push_back (event["params"]["status"]);
    }
    // "queued" is absent because it was taken from messages[0] above and not put back. The
    // comparison is exact, so a repeated or swapped state fails.
    EXPECT_EQ (states, (std::vector<std::string> { "running", "done" }));

    // A job that has ended can't be cancelled, but it stays in the list with its id.
    EXPECT_EQ (call ("jobs.cancel", { { "jobId", jobId } }), json ({ { "cancelled", false } }));
    const auto list = call ("jobs.list")["jobs"];
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0]["jobId"], jobId);
}

// A plain cancel does not stop a running render: the job ends cancelled
// once the render is done, with its result kept.
TEST_F (JobMethodsThreadTest, ACancelledRenderRunsOnAndKeepsItsResult)
{
    const auto scene = makeToneScene ("Verse");
    const std::string jobId =
        call ("render.start", { { "sceneId", scene }, { "options", { { "loopBars", 1 }, { "initDelayMs", 500 } } } })["jobId"];
    // Cancelled once the render holds the Edit, past the worker's own check
    // for a cancel before it starts.
    const auto deadline = Clock::now() + 60s;
    // Pumping goes on while waiting, so the message thread stays free to serve the render. The
    // loop also ends at the deadline, and the assertion after it tells the two endings apart.
    while (! app.decks().getSceneRenderer()->isRenderHoldingEdit() && Clock::now() < deadline)
        app.pump (5ms);
    ASSERT_TRUE (app.decks().getSceneRenderer()->isRenderHoldingEdit());
    // True means that the request was taken, not that the render has stopped.
    EXPECT_EQ (call ("jobs.cancel", { { "jobId", jobId } }), json ({ { "cancelled", true } }));

    const auto final = waitForJob (jobId);
    // The status comes from the cancel, while message and result come from the render that ran to
    // its end. A client therefore has to look at the result to learn that a file was written.
    EXPECT_EQ (final["status"], "cancelled") << final.dump();
    EXPECT_EQ (final["message"], "render complete") << final.dump();
    ASSERT_TRUE (final.contains ("result")) << final.dump();
    EXPECT_EQ (final["result"]["success"], true);
    EXPECT_TRUE (std::filesystem::is_regular_file (final["result"]["outputPath"].get<std::string>())) << final.dump();
}

TEST_F (JobMethodsThreadTest, RendersThatCannotRunEndInErrorWithTheRenderersReason)
{
    // The scene is valid, so in all cases but the first the options alone make the render fail.
    const auto scene = makeToneScene ("Verse");
    const struct
    {
        json params;
        // Only the start of the message is fixed; for bad options the reason that follows differs
        // from case to case.
        const char* errorStart;
    } cases[] = {
        { { { "sceneId", "No such scene" } }, "No tracks found for scene: No such scene" },
        { { { "sceneId", scene }, { "options", { { "bpm", 0 } } } }, "Invalid render options: " },
        { { { "sceneId", scene }, { "options", { { "loopBars", -1 } } } }, "Invalid render options: " },
        { { { "sceneId", scene }, { "options", { { "blockSize", 0 } } } }, "Invalid render options: " },
        { { { "sceneId", scene }, { "options", { { "sampleRate", 0 } } } }, "Invalid render options: " },
        { { { "sceneId", scene }, { "options", { { "loopBars", 1e9 } } } }, "Invalid render options: " },
    };
    // Held as a copy, so the mute state from before the failed renders is still there to compare
    // at the end.
    const auto trackBefore = app.tracks().getTrackList().front();
    for (const auto& c : cases)
    {
        // These requests have the right types, so "render.start" accepts them and returns an id.
        // The bad values only come to light when the job runs, unlike the wrong types in
        // BadRequestsAreRefusedAndSubmitNothing.
        const std::string jobId = call ("render.start", c.params)["jobId"];
        const auto final = waitForJob (jobId);
        EXPECT_EQ (final["status"], "error") << c.params.dump();
        // rfind with position 0 can match only at the very start, so 0 means "begins with". A
        // missing message becomes "" and fails, as npos is not 0.
        EXPECT_EQ (final.value ("errorMessage", "").rfind (c.errorStart, 0), 0u) << final.dump();
        EXPECT_FALSE (final.contains ("result")) << "a failed render stores no result";
    }
    // A render that gives up must not leave the scene's track muted or unmuted behind it.
    EXPECT_EQ (app.tracks().getTrackList().front().muted, trackBefore.muted);
}

// A client that floods the server with renders gets every reply, each after
// its job's "queued" event, every job ends, and another client is answered
// while they run.
TEST_F (JobMethodsThreadTest, FloodOfRendersIsAnsweredInFullWhileOthersAreServed)
{
    const auto scene = makeToneScene ("Verse");
    client->events().clear();
    // Keeps each render short: in 4/4, 0.25 bars is one beat, which lasts 0.25 s at 240 bpm.
    const json params = { { "sceneId", scene }, { "options", { { "loopBars", 0.25 }, { "bpm", 240 } } } };

    // All hundred requests go out as one string, one JSON object per line, so the server receives
    // them without the client waiting for any reply.
    std::string segment;
    for (int i = 1; i <= 100; ++i)
        segment += json { { "jsonrpc", "2.0" }, { "id", i }, { "method", "render.start" }, { "params", params } }.dump()
                   + "\n";
    client->sendRaw (segment);

    auto other = app.connect();
    // Filled as messages are read in order, so an id already present when its reply is read proves
    // that the event came first.
    std::map<std::string, int> queuedAt;   // job id -> position of its queued event
    std::vector<std::string> jobIds;
    bool otherAnswered = false;
    int position = 0;
    const auto deadline = Clock::now() + std::chrono::seconds (120);
    while (jobIds.size() < 100 && Clock::now() < deadline)
    {
        app.pump (1ms);
        while (auto line = client->readLine (0ms))
        {
            const auto message = json::parse (*line);
            ++position;
            // Other progress events, such as "running", carry no "id" and match neither branch;
            // they only advance the position.
            if (message.value ("method", "") == "event.jobProgress" && message["params"]["status"] == "queued")
                queuedAt[message["params"]["jobId"]] = position;
            else if (message.contains ("id"))
            {
                const std::string jobId = message["result"]["jobId"];
                EXPECT_EQ (queuedAt.count (jobId), 1u) << jobId << " replied before its queued event";
                jobIds.push_back (jobId);
            }
        }
        // Asked once the last reply has been read, when jobs may still be waiting or running.
        if (! otherAnswered && jobIds.size() == 100)
            otherAnswered = app.call (*other, "ping")["result"] == "pong";
    }
    ASSERT_EQ (jobIds.size(), 100u);
    EXPECT_TRUE (otherAnswered || app.call (*other, "ping")["result"] == "pong");

    // Being answered is not enough: each accepted job must also finish as "done", so none may be
    // dropped from a long queue.
    for (const auto& jobId : jobIds)
        {
            const auto final = waitForJob (jobId);
            EXPECT_EQ (final["status"], "done") << final.dump();
        }
}

//==============================================================================
class ProjectLoadJobThreadTest : public JobServerTest
{
protected:
    // A saved project with two named tracks; the open project is then a new,
    // empty one again.
    std::string saveSong (const std::string& fileName)
    {
        call ("scene.create", { { "name", "Song" } });
        call ("track.create", { { "name", "Kick" }, { "sceneId", "Song" } });
        call ("track.create", { { "name", "Bass" }, { "sceneId", "Song" } });
        const auto path = (homePath() / fileName).string();
        // Read before the project is closed, as closing replaces the content. The count is taken
        // from the server and not assumed to be 2, so any further tracks in the project are
        // included.
        savedTrackCount = call ("project.info")["trackCount"];
        EXPECT_EQ (call ("project.save", { { "filePath", path } }), json ({ { "success", true } }));
        EXPECT_EQ (call ("project.close"), json ({ { "success", true } }));
        return path;
    }

    // Set by saveSong, and 0 until then; compared with the count after the load.
    int savedTrackCount = 0;
};

TEST_F (ProjectLoadJobThreadTest, LoadJobLoadsReconnectsTheDecksAndSendsNoLoadEvents)
{
    const auto path = saveSong ("song.edit");
    // Drops the events caused by building, saving and closing the song, so that the check at the
    // end concerns the load alone.
    client->events().clear();

    const std::string jobId = call ("project.loadAsync", { { "filePath", path } })["jobId"];
    const auto final = waitForJob (jobId);
    EXPECT_EQ (final["status"], "done") << final.dump();
    EXPECT_EQ (final["kind"], "project.load");
    EXPECT_EQ (final["message"], "load complete");
    EXPECT_EQ (final["result"], json ({ { "filePath", path } }));

    const auto info = call ("project.info");
    EXPECT_EQ (info["filePath"], path);
    EXPECT_EQ (info["trackCount"], savedTrackCount);

    // The decks point into the loaded content: muting a deck reaches it,
    // and deck A lists the loaded file's tracks.
    EXPECT_EQ (call ("deck.mute", { { "deckId", "loop-a" } })["success"], true);
    // The ids from "track.list" belong to the loaded content. A deck still tied to the earlier
    // content would list ids that are missing from that set.
    std::set<std::string> loadedTracks, deckTracks;
    for (const auto& t : call ("track.list"))
        loadedTracks.insert (t["id"].get<std::string>());
    const auto decks = call ("deck.list");
    for (const auto& deck : decks["decks"])
        if (deck["id"] == "loop-a")
            for (const auto& id : deck["trackIds"])
                deckTracks.insert (id.get<std::string>());
    EXPECT_EQ (deckTracks.size(), 2u) << "Kick and Bass, in the song's scene on deck A";
    for (const auto& id : deckTracks)
        EXPECT_EQ (loadedTracks.count (id), 1u) << id;

    app.pump (50ms);
    for (const auto& event : client->events())
    {
        EXPECT_NE (event.value ("method", ""), "event.projectLoaded");
        EXPECT_NE (event["params"].value ("property", ""), "graphReady");
    }
}

TEST_F (ProjectLoadJobThreadTest, FailedLoadJobCarriesTheCodeAndChangesNothing)
{
    const auto missing = (homePath() / "missing.edit").string();
    const auto notXml = homePath() / "notes.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load opens the file.
    std::ofstream (notXml) << "just words\n";

    const struct
    {
        std::string path;
        const char* code;
    } cases[] = { { missing, "FILE_NOT_FOUND" }, { notXml.string(), "INVALID_FORMAT" } };
    for (const auto& c : cases)
    {
        const std::string jobId = call ("project.loadAsync", { { "filePath", c.path } })["jobId"];
        const auto final = waitForJob (jobId);
        EXPECT_EQ (final["status"], "error");
        EXPECT_EQ (final["errorMessage"], c.code);
        // A failed load does store a result, holding the code, whereas a failed render stores
        // none.
        EXPECT_EQ (final["result"], json ({ { "errorCode", c.code } }));
        // Still the empty project's name, so the failure came before the open content was
        // replaced.
        EXPECT_EQ (call ("project.info")["name"], "Untitled");
    }
}

TEST_F (ProjectLoadJobThreadTest, LoadCancelledInTheSameSegmentNeverLoads)
{
    const auto path = saveSong ("song.edit");
    // Taken after saveSong, so it describes the empty project that must still be open at the end.
    const auto before = call ("project.info");

    // The cancel names the id the load will be given.
    const auto messages = sendTogether ({ { "project.loadAsync", { { "filePath", path } } },
                                          { "jobs.cancel", { { "jobId", "job-1" } } } });
    std::string jobId;
    // Events and both replies are mixed here. The cancel's reply has no "jobId", so only the
    // load's reply can set the id.
    for (const auto& m : messages)
        if (m.contains ("result") && m["result"].contains ("jobId"))
            jobId = m["result"]["jobId"];
    ASSERT_EQ (jobId, "job-1");

    const auto final = waitForJob (jobId);
    EXPECT_EQ (final["status"], "cancelled") << final.dump();
    const std::string why = final.value ("errorMessage", "");
    // Both texts are right: it depends on timing whether the cancel finds the job not yet started
    // or already waiting for its turn on the message thread.
    EXPECT_TRUE (why == "cancelled before start" || why == "cancelled while awaiting message thread") << why;

    // Gives a load that was still posted to the message loop the chance to run, which would change
    // the project info.
    app.pump (200ms);
    EXPECT_EQ (call ("project.info"), before) << "the load must not happen later";
}

// A cancel that comes once the posted load has begun cannot undo it: the job
// ends cancelled, but its result says that the content changed.
TEST_F (ProjectLoadJobThreadTest, CancelDuringTheLoadEndsCancelledWithTheLoadsResult)
{
    const auto path = saveSong ("song.edit");
    const std::string jobId = call ("project.loadAsync", { { "filePath", path } })["jobId"];

    // The load pumps the message loop for a while after this line; the
    // cancel comes from another thread meanwhile.
    std::atomic<bool> cancelled { false };
    // The job id is copied, but the flag is captured by reference, so the thread has to be joined
    // before this function returns.
    std::thread canceller ([this, &cancelled, jobId] {
        const auto deadline = Clock::now() + std::chrono::seconds (60);
        // The log line marks the point where the load has begun. If its wording changes, the
        // cancel is sent only after the 60 s deadline, too late for a load that has ended by then.
        while (logText().find ("[ProjectManager] Freeing playback context for clean switch") == std::string::npos
               && Clock::now() < deadline)
            std::this_thread::sleep_for (1ms);
        // Goes straight to the queue, because the test thread is busy in waitForJob and the client
        // is in use there.
        cancelled = app.server().getJobQueue().cancel (jobId);
    });
    const auto final = waitForJob (jobId);
    // Joined before the first assertion: ASSERT_TRUE returns on failure, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();

    ASSERT_TRUE (cancelled.load());
    EXPECT_EQ (final["status"], "cancelled") << final.dump();
    EXPECT_EQ (final["message"], "load complete");
    EXPECT_EQ (final["result"], json ({ { "filePath", path } }));
    EXPECT_EQ (call ("project.info")["filePath"], path);
}

TEST_F (ProjectLoadJobThreadTest, LoadWaitsUntilAHandlerInTheSameSegmentHasReplied)
{
    const auto path = saveSong ("song.edit");
    const auto messages = sendTogether ({ { "project.loadAsync", { { "filePath", path } } },
                                          { "project.new", { { "name", "Fresh" } } } });
    std::string jobId;
    for (const auto& m : messages)
        if (m.contains ("result") && m["result"].contains ("jobId"))
            jobId = m["result"]["jobId"];
    EXPECT_EQ (waitForJob (jobId)["status"], "done");

    // The load ran after "project.new" had finished, so its content stays.
    const auto text = logText();
    // find gives the first match. saveSong closes the project without calling "project.new", so
    // this is the line of the request sent above.
    const auto newDone = text.find ("[IPCServer] Method completed: project.new");
    const auto loaded = text.find ("[ProjectManager] Loaded project into existing Edit: " + path);
    // Both lines must exist before they are compared. npos is the largest value, so a missing load
    // line would otherwise pass as "later".
    ASSERT_NE (newDone, std::string::npos);
    ASSERT_NE (loaded, std::string::npos);
    EXPECT_LT (newDone, loaded);
    EXPECT_EQ (call ("project.info")["filePath"], path);
}

//==============================================================================
// What a job render writes is what "scene.renderOnly" writes on the message
// thread with the same options (32-bit float: no dither); afterwards the
// device plays the Edit again.
class RenderJobMeasuredThreadTest : public JobServerTest
{
protected:
    static juce::AudioBuffer<float> readWav (const std::string& path)
    {
        juce::WavAudioFormat wav;
        // release() hands the stream over: the reader owns it once created, and the true argument
        // has it deleted if the file can't be opened as WAV.
        std::unique_ptr<juce::AudioFormatReader> reader (
            wav.createReaderFor (juce::File (path).createInputStream().release(), true));
        juce::AudioBuffer<float> audio;
        if (reader == nullptr)
        {
            ADD_FAILURE() << "not a WAV file: " << path;
            return audio;
        }
        // Stored floats are read back without conversion, which is what lets the caller compare
        // samples for equality.
        EXPECT_EQ (reader->bitsPerSample, 32u);
        EXPECT_TRUE (reader->usesFloatingPointData);
        audio.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        return audio;
    }

    // The peak of the first output channel over about half a second.
    float devicePeak()
    {
        // Atomic because the device callback writes them while the test thread polls.
        std::atomic<int> blocks { 0 };
        std::atomic<float> peak { 0.0f };
        app.getDevice().setPostProcessCallback ([&] (float* const* channels, int numChannels, int numSamples) {
            // Once 60 blocks are counted, later ones are ignored, so the peak no longer changes
            // while the test thread is on its way to remove the callback.
            if (numChannels < 1 || blocks.load() >= 60)
                return;
            float p = peak.load();
            for (int i = 0; i < numSamples; ++i)
                p = std::max (p, std::abs (channels[0][i]));
            peak = p;
            ++blocks;
        });
        const auto deadline = Clock::now() + std::chrono::seconds (60);
        while (blocks.load() < 60 && Clock::now() < deadline)
            app.pump (5ms);
        // The callback refers to local variables, so it is removed before they go out of scope,
        // also when the deadline was reached.
        app.getDevice().setPostProcessCallback ({});
        EXPECT_EQ (blocks.load(), 60) << "the device stopped delivering blocks";
        return peak.load();
    }
};

TEST_F (RenderJobMeasuredThreadTest, JobRenderWritesTheSameSamplesAsAMessageThreadRender)
{
    const auto scene = makeToneScene ("Verse", 330.0);
    const json options = { { "bitDepth", 32 }, { "loopBars", 1 } };

    const std::string jobId = call ("render.start", { { "sceneId", scene }, { "options", options } })["jobId"];
    const auto final = waitForJob (jobId);
    ASSERT_EQ (final["status"], "done") << final.dump();
    const std::string jobPath = final["result"]["outputPath"];
    // Both renders write the scene's cache file.
    const auto jobCopy = (homePath() / "job.wav").string();
    // The copy has to come before the direct render, which writes to the same path. Without it,
    // one file would be compared with itself and the test would pass whatever the job had written.
    std::filesystem::copy_file (jobPath, jobCopy);

    const auto direct = call ("scene.renderOnly", { { "sceneId", scene }, { "options", options } });
    ASSERT_EQ (direct["success"], true) << direct.dump();
    EXPECT_EQ (direct["outputPath"], jobPath);

    const auto fromJob = readWav (jobCopy);
    const auto fromMessageThread = readWav (direct["outputPath"]);
    // The loop below uses the first buffer's size for both, so equal shapes are asserted first.
    // Two empty or two silent files would also match, hence the checks on length and peak.
    ASSERT_EQ (fromJob.getNumChannels(), fromMessageThread.getNumChannels());
    ASSERT_EQ (fromJob.getNumSamples(), fromMessageThread.getNumSamples());
    ASSERT_GT (fromJob.getNumSamples(), 0);
    EXPECT_GT (fromJob.getMagnitude (0, fromJob.getNumSamples()), 0.1f) << "the tone is in the render";
    // Counts the differences so that a mismatch gives one failure with a number, not one for each
    // sample.
    int differing = 0;
    for (int c = 0; c < fromJob.getNumChannels(); ++c)
        for (int i = 0; i < fromJob.getNumSamples(); ++i)
            if (fromJob.getSample (c, i) != fromMessageThread.getSample (c, i))
                ++differing;
    EXPECT_EQ (differing, 0);

    // The live context is back, and the tone track plays on the device.
    EXPECT_TRUE (app.getEdit().getTransport().isPlayContextActive());
    // Playback is started only now, after both renders, so the peak measured next comes from the
    // live graph and not from a file.
    call ("transport.play");
    EXPECT_GT (devicePeak(), 0.1f);
}
} // namespace
