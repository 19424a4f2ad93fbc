#pragma once

class DeckManager;

// An off-thread render holds the Edit while it runs: a method that would
// change the Edit calls this first and is refused with "Render in progress"
// (thrown), leaving everything as it was. Message thread only.
void refuseWhileRendering (DeckManager& decks);
