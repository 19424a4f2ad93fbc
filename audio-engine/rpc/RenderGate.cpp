#include "rpc/RenderGate.h"

#include "decks/DeckManager.h"

#include <stdexcept>

void refuseWhileRendering (DeckManager& decks)
{
    if (auto* renderer = decks.getSceneRenderer(); renderer != nullptr && renderer->isRenderHoldingEdit())
        throw std::runtime_error ("Render in progress");
}

std::function<nlohmann::json (const nlohmann::json&)>
    refusingWhileRendering (DeckManager& decks, std::function<nlohmann::json (const nlohmann::json&)> handler)
{
    return [&decks, handler = std::move (handler)] (const nlohmann::json& params) {
        refuseWhileRendering (decks);
        return handler (params);
    };
}
