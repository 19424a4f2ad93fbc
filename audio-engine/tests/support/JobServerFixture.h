#pragma once

// An in-process server in a private HOME (renders write to its cache) for
// the job and project method tests, with the server's log lines kept for the
// test instead of printed. The test's thread is the message thread.

#include "support/Log.h"
#include "tests/support/InProcessMethodTest.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nuvtest
{
class JobServerTest : public InProcessMethodTest
{
protected:
    using Clock = std::chrono::steady_clock;

    JobServerTest() : InProcessMethodTest (Home::privateFolder)
    {
        savedSink = serverlog::setSink ([this] (serverlog::Stream, const std::string& text) {
            std::lock_guard guard (logMutex);
            log += text;
        });
    }

    ~JobServerTest() override { serverlog::setSink (savedSink); }

    // Sends the requests in one segment and returns every message up to the
    // last reply, in arrival order.
    std::vector<nlohmann::json> sendTogether (const std::vector<std::pair<std::string, nlohmann::json>>& requests)
    {
        std::string segment;
        std::vector<int> ids;
        for (const auto& [method, params] : requests)
        {
            const int id = 9000 + static_cast<int> (ids.size()) + 100 * ++segmentCount;
            ids.push_back (id);
            segment += nlohmann::json { { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", params } }
                           .dump()
                       + "\n";
        }
        client->sendRaw (segment);

        std::vector<nlohmann::json> messages;
        std::size_t replies = 0;
        const auto deadline = Clock::now() + std::chrono::seconds (60);
        while (replies < ids.size() && Clock::now() < deadline)
        {
            app.pump (1ms);
            while (auto line = client->readLine (0ms))
            {
                auto message = nlohmann::json::parse (*line, nullptr, false);
                if (message.contains ("id"))
                    ++replies;
                messages.push_back (std::move (message));
            }
        }
        EXPECT_EQ (replies, ids.size()) << "not every request was answered";
        return messages;
    }

    // Runs the server until the job has ended; its final snapshot.
    nlohmann::json waitForJob (const std::string& jobId, std::chrono::seconds limit = std::chrono::seconds (120))
    {
        const auto deadline = Clock::now() + limit;
        for (;;)
        {
            auto status = call ("jobs.status", { { "jobId", jobId } });
            const auto state = status.value ("status", "");
            if ((state != "queued" && state != "running") || Clock::now() > deadline)
            {
                EXPECT_NE (state, "running") << jobId << " did not end";
                return status;
            }
            app.pump (10ms);
        }
    }

    std::string logText()
    {
        std::lock_guard guard (logMutex);
        return log;
    }

    // A scene holding the Edit's first track with a tone generator on it.
    std::string makeToneScene (const std::string& name, double frequency = 440.0)
    {
        const std::string scene = call ("scene.create", { { "name", name } });
        const auto track = app.tracks().getTrackList().front().id;
        call ("scene.addTrack", { { "trackId", track }, { "sceneId", scene } });
        EXPECT_TRUE (app.plugins().loadToneGenerator (track, frequency, 0.5));
        return scene;
    }

    serverlog::Sink savedSink;
    std::mutex logMutex;
    std::string log;
    int segmentCount = 0;
};
} // namespace nuvtest
