// The job family, registered last. The starting methods answer at once with
// the job id; the queue's "queued" event goes out before that reply, and
// "running" and the final state follow from the job's thread.

#include "methods/JobMethods.h"

#include "decks/DeckManager.h"
#include "jobs/BackgroundJobQueue.h"
#include "plugins/PluginManager.h"
#include "project/ProjectManager.h"
#include "project/SceneManager.h"
#include "renders/SceneRenderer.h"
#include "rpc/IPCServer.h"
#include "support/Log.h"
#include "support/MainLoopTurn.h"
#include "support/Params.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");

constexpr std::chrono::milliseconds renderTimeout { 300000 };
constexpr std::chrono::milliseconds loadTimeout { 30000 };

json submitted (const std::string& jobId)
{
    if (jobId.empty())
        return { { "errorCode", "ENGINE_SHUTTING_DOWN" }, { "success", false } };
    return { { "jobId", jobId }, { "success", true } };
}

// A plain cancel or time-out does not stop a render; only shutdown does.
//
// Job renders wait for the renderer's turn inside renderSceneOnly, before
// the scene's cache file is cleared.
BackgroundJobQueue::Worker makeRenderWorker (DeckManager& decks, std::string sceneId, RenderOptions options)
{
    return [&decks, sceneId = std::move (sceneId), options = std::move (options)] (JobContext& context,
                                                                                 std::string& error) {
        context.reportProgress (0.05, "render starting");
        if (context.isCancelled())
        {
            error = "cancelled before start";
            return false;
        }

        const auto result = decks.renderSceneOnly (sceneId, options, [&context] { return context.isShuttingDown(); });
        if (! result.success)
        {
            error = result.errorMessage.empty() ? "render failed" : result.errorMessage;
            return false;
        }

        context.setResultJson (result.toJson().dump());
        context.reportProgress (1.0, "render complete");
        return true;
    };
}

// Shared by the load worker and the call it posts. The call loads only if
// it moves the state from pending to running; the worker gives up only by
// moving it from pending to abandoned. So a load is either never run or
// reported with its real outcome.
struct AsyncLoad
{
    enum class State { pending, running, done, abandoned };

    std::mutex mutex;
    State state = State::pending;
    bool succeeded = false;
    std::string errorCode;
};

void runPostedLoad (const std::shared_ptr<AsyncLoad>& load, ProjectManager& projects, DeckManager& decks,
                    PluginManager& plugins, const std::string& filePath)
{
    {
        std::lock_guard guard (load->mutex);
        if (load->state != AsyncLoad::State::pending)
            return;
        load->state = AsyncLoad::State::running;
    }

    bool ok = false;
    std::string code;
    {
        // The load pumps the message loop: nothing else posted may run inside.
        ScopedMessageThreadWork work;
        ok = projects.load (filePath);
        if (ok)
        {
            // The decks held folders of the old content.
            decks.clearAllDeckTracks();
            decks.reconnectDecksAfterLoad();
            plugins.closeWindowsOfRemovedPlugins();
        }
        else
        {
            code = projects.getLastError();
        }
    }

    std::lock_guard guard (load->mutex);
    load->succeeded = ok;
    load->errorCode = code;
    load->state = AsyncLoad::State::done;
}

BackgroundJobQueue::Worker makeLoadWorker (ProjectManager& projects, DeckManager& decks, PluginManager& plugins,
                                           std::string filePath)
{
    return [&projects, &decks, &plugins, filePath = std::move (filePath)] (JobContext& context, std::string& error) {
        context.reportProgress (0.05, "load starting");
        if (context.isCancelled())
        {
            error = "cancelled before start";
            return false;
        }

        auto load = std::make_shared<AsyncLoad>();
        // Waits for the main loop's own turn, and while a job render holds
        // the Edit.
        auto* renderer = decks.getSceneRenderer();
        postToMainLoopTurn ([load, &projects, &decks, &plugins, filePath] {
            runPostedLoad (load, projects, decks, plugins, filePath);
        }, [renderer] { return renderer == nullptr || ! renderer->isRenderHoldingEdit(); });

        for (;;)
        {
            {
                std::lock_guard guard (load->mutex);
                if (load->state == AsyncLoad::State::done)
                {
                    if (load->succeeded)
                    {
                        // Also when a cancel or time-out came after the load
                        // began: the result says the content changed.
                        context.reportProgress (1.0, "load complete");
                        context.setResultJson (json { { "filePath", filePath } }.dump());
                        return true;
                    }
                    error = load->errorCode.empty() ? "project.load failed" : load->errorCode;
                    context.setResultJson (json { { "errorCode", load->errorCode } }.dump());
                    return false;
                }

                if (load->state == AsyncLoad::State::pending && context.isCancelled())
                {
                    load->state = AsyncLoad::State::abandoned;
                    error = "cancelled while awaiting message thread";
                    return false;
                }
            }
            std::this_thread::sleep_for (10ms);
        }
    };
}
} // namespace

void registerJobMethods (IPCServer& server, BackgroundJobQueue& jobs, DeckManager& decks, ProjectManager& projects,
                         PluginManager& plugins)
{
    server.registerMethod ("jobs.list", [&jobs] (const json&) -> json {
        json list = json::array();
        for (const auto& snapshot : jobs.list())
            list.push_back (jobSnapshotToJson (snapshot));
        return { { "jobs", list } };
    });

    server.registerMethod ("jobs.status", [&jobs] (const json& params) -> json {
        const std::string jobId = readParam (params, "jobId", "");
        requireText (jobId, "jobId");
        JobSnapshot snapshot;
        if (! jobs.getStatus (jobId, snapshot))
            return { { "found", false } };
        auto reply = jobSnapshotToJson (snapshot);
        reply["found"] = true;
        return reply;
    });

    server.registerMethod ("jobs.cancel", [&jobs] (const json& params) -> json {
        const std::string jobId = readParam (params, "jobId", "");
        requireText (jobId, "jobId");
        return { { "cancelled", jobs.cancel (jobId) } };
    });

    server.registerMethod ("render.start", [&jobs, &decks] (const json& params) -> json {
        const std::string sceneText = readParam (params, "sceneId", "");
        requireText (sceneText, "sceneId");
        const auto sceneId = SceneManager::storedName (sceneText);
        // Read before anything is submitted: bad options fail the request.
        const auto options = params.contains ("options") ? RenderOptions::fromJson (params.at ("options"))
                                                         : RenderOptions {};
        return submitted (jobs.submit ("render", renderTimeout, makeRenderWorker (decks, sceneId, options)));
    });

    server.registerMethod ("project.loadAsync", [&jobs, &projects, &decks, &plugins] (const json& params) -> json {
        const std::string filePath = readParam (params, "filePath", "");
        requireText (filePath, "filePath");
        return submitted (jobs.submit ("project.load", loadTimeout, makeLoadWorker (projects, decks, plugins, filePath)));
    });

    logger.info ("Registered job methods (jobs.list/status/cancel, render.start, project.loadAsync)");
}
