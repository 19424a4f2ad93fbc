#include "meters/MeterManager.h"

MeterManager::MeterManager (engine::Edit* editToUse, engine::Engine& engineToUse, DeckManager& deckManagerToUse)
    : edit (editToUse), engine (engineToUse), deckManager (deckManagerToUse)
{
}
