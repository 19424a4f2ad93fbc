#pragma once

#include <string>

namespace engine
{
class AudioTrack;
class Clip;
class Edit;
class FolderTrack;
} // namespace engine

class ClipLauncherAdapter;
class Deck;
class DeckRegistry;

// Scenes (folders) on the decks: routing a scene's tracks to the deck whose
// folder holds it, the "perf_" clones of scenes and transitions inside a
// deck's folder, and the project clean-ups of those clones and of surplus
// clip slots. Failures are logged and reported by the result.
//
// Message thread only. The clean-ups and the replacement of old clones pump
// the message loop, so other message-thread work (the deck tick among it)
// runs in the middle of them; no registry lock is held while pumping.
class DeckScenes
{
public:
    // The adapter may be null (no Edit); the registry outlives this object.
    DeckScenes (engine::Edit* edit, DeckRegistry& registry, ClipLauncherAdapter* clipLauncher);

    DeckScenes (const DeckScenes&) = delete;
    DeckScenes& operator= (const DeckScenes&) = delete;

    bool addTrackToSceneDeck (const std::string& trackId, const std::string& sceneIdOrName);
    bool assignSceneToDeck (engine::FolderTrack* scene, const std::string& deckId);
    // The clone's folder id, or "" (the reason is logged).
    std::string cloneSceneToDeck (const std::string& sceneIdOrName, const std::string& deckId, int loopBars);
    std::string cloneTransitionToDeck (const std::string& sceneIdOrName, const std::string& deckId);
    bool deleteClonedScene (const std::string& cloneId);
    int cleanupClonedTracks();
    int cleanupExcessClipSlots();

private:
    struct CloneKind;
    struct CloneTarget;
    std::string cloneToDeck (const CloneKind&, const std::string& sceneIdOrName, const std::string& deckId,
                             double loopBeats, int loopBars);
    // The steps of a clone, in their order.
    Deck* findDeckToCloneTo (const CloneKind&, const std::string& deckId);
    void stopDeckBeforeClone (const CloneKind&, const std::string& deckId);
    void deleteOldClones (const CloneKind&, const Deck&, const std::string& deckId);
    engine::FolderTrack* makeCloneFolder (const CloneKind&, const engine::FolderTrack& source,
                                          engine::FolderTrack& deckFolder);
    bool cloneTrack (const CloneKind&, const CloneTarget&, engine::AudioTrack& sourceTrack);
    void cloneClips (const CloneKind&, const CloneTarget&, engine::AudioTrack& sourceTrack, engine::AudioTrack& copy);
    void clonePlugins (engine::AudioTrack& sourceTrack, engine::AudioTrack& copy);

    engine::Edit* edit;
    DeckRegistry& registry;
    ClipLauncherAdapter* clipLauncher;
};
