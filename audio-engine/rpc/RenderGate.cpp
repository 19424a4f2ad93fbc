#include "rpc/RenderGate.h"

#include "decks/DeckManager.h"

#include <stdexcept>

void refuseWhileRendering (DeckManager& decks)
{
    if (auto* renderer = decks.getSceneRenderer(); renderer != nullptr && renderer->isRenderHoldingEdit())
        throw std::runtime_error ("Render in progress");
}
