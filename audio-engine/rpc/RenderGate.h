#pragma once

#include <nlohmann/json.hpp>

#include <functional>

class DeckManager;

// An off-thread render holds the Edit while it runs: a method that would
// change the Edit calls this first and is refused with "Render in progress"
// (thrown), leaving everything as it was. Message thread only.
void refuseWhileRendering (DeckManager& decks);

// The handler, refused as above before it reads anything. The deck manager
// must outlive the returned handler.
std::function<nlohmann::json (const nlohmann::json&)>
    refusingWhileRendering (DeckManager& decks, std::function<nlohmann::json (const nlohmann::json&)> handler);
