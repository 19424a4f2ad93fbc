#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

class DeckManager;

// An off-thread render holds the Edit while it runs: every method that would
// change the Edit is refused with "Render in progress" (thrown, so -32603),
// leaving everything as it was. Which methods those are is the list in
// RenderGate.cpp, the one place that says so; the server applies the gate to
// each of them as it registers it, so handlers never call it themselves.
//
// The list is constant and may be read on any thread; the gated handlers run
// on the message thread, like every handler.

// A method the gate refuses while a render holds the Edit.
struct RenderGatedMethod
{
    const char* name;
    // Null: the gate comes first, before the handler reads anything.
    // Otherwise the parameters this reads and checks come first: it throws
    // what the handler would for them, so a bad request gets the same reply
    // whether or not a render runs. It changes nothing.
    void (*readBeforeGate) (const nlohmann::json& params) = nullptr;
};

// The method's entry in the list, or null when the gate does not refuse it.
const RenderGatedMethod* findRenderGatedMethod (const std::string& name);

// Every name in the list, in the order of the method table.
std::vector<std::string> getRenderGatedMethodNames();

// The handler behind the method's gate. The deck manager must outlive the
// returned handler.
std::function<nlohmann::json (const nlohmann::json&)>
    withRenderGate (DeckManager& decks, const RenderGatedMethod& method,
                    std::function<nlohmann::json (const nlohmann::json&)> handler);
