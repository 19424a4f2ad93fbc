#pragma once

// A render of one scene on a thread of its own that holds the Edit until
// release() (or its destruction): it waits in an initialisation delay far
// longer than any test, and ends when released. The test's thread, which is
// the in-process server's message thread, owns it; the render runs on its
// own thread.
//
//   HeldRender held (app, "Verse", (folder.path() / "held.wav").string());
//   ASSERT_TRUE (held.waitUntilHolding()) << held.why();
//   ...   // requests while the Edit is held
//   held.release();

#include "decks/DeckManager.h"
#include "renders/RenderOptions.h"
#include "renders/SceneRenderer.h"
#include "tests/support/InProcessServer.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace nuvtest
{
class HeldRender
{
public:
    HeldRender (InProcessServer& s, const std::string& sceneId, std::string outputPath)
        : app (s), renderer (*s.decks().getSceneRenderer()),
          thread ([this, sceneId, path = std::move (outputPath)] {
              // Ten minutes: the render ends through release().
              const auto options = RenderOptions::fromJson ({ { "initDelayMs", 600000 } });
              outcome = renderer.renderSceneToFile (app.getEdit(), sceneId, path, options,
                                                    [this] { return released.load(); });
              finished = true;
          })
    {
    }

    ~HeldRender() { release(); }

    HeldRender (const HeldRender&) = delete;
    HeldRender& operator= (const HeldRender&) = delete;

    // Runs the message loop (the render prepares the Edit there) until the
    // render holds the Edit; false if it ended first or a minute passed.
    bool waitUntilHolding()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (! finished && ! renderer.isRenderHoldingEdit() && std::chrono::steady_clock::now() < deadline)
            app.pump (std::chrono::milliseconds (2));
        return ! finished && renderer.isRenderHoldingEdit();
    }

    // Why the render is not holding the Edit: its error once it has ended.
    std::string why() const { return finished ? outcome.errorMessage : "the render is still preparing"; }

    // What the render answered, once release() has returned.
    const RenderResult& result() const { return outcome; }

    // Ends the render and runs the message loop until its thread is done.
    void release()
    {
        released = true;
        while (! finished)
            app.pump (std::chrono::milliseconds (5));
        if (thread.joinable())
            thread.join();
        app.pump (std::chrono::milliseconds (20));
    }

private:
    InProcessServer& app;
    SceneRenderer& renderer;
    std::atomic<bool> released { false }, finished { false };
    RenderResult outcome;
    std::thread thread;
};
} // namespace nuvtest
