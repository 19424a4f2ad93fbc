/*
 * Keeps broadcast event names as compile-time constants for senders to pass to
 * IPCServer::broadcastEvent, and gathers them in one array for code that needs to walk or check
 * the set.
 */
#pragma once

#include <array>
#include <string_view>

// The name of every event the server broadcasts ("event." + name on the
// wire). Each broadcastEvent call names one of these, so this list is the
// whole set a controller can receive. Any thread: constants only.
namespace events
{
// A plain const char* converts implicitly to the std::string parameter of broadcastEvent; a
// std::string_view would not.
inline constexpr const char* transportStateChanged = "transportStateChanged";
inline constexpr const char* trackStateChanged = "trackStateChanged";
inline constexpr const char* sceneCreated = "sceneCreated";
inline constexpr const char* sceneStateChanged = "sceneStateChanged";
inline constexpr const char* sceneDeleted = "sceneDeleted";
inline constexpr const char* scenesCleared = "scenesCleared";
inline constexpr const char* sceneDuplicated = "sceneDuplicated";
inline constexpr const char* sceneTrackAdded = "sceneTrackAdded";
inline constexpr const char* sceneTrackRemoved = "sceneTrackRemoved";
inline constexpr const char* sceneActivated = "sceneActivated";
inline constexpr const char* projectLoaded = "projectLoaded";
// Carries the full list of wave outputs rather than a difference, so a client can replace what it
// holds.
inline constexpr const char* audioDevicesChanged = "audioDevicesChanged";
inline constexpr const char* deckStateChanged = "deckStateChanged";
inline constexpr const char* allDecksStopped = "allDecksStopped";
inline constexpr const char* trackAssignedToDeck = "trackAssignedToDeck";
inline constexpr const char* sceneAssignedToDeck = "sceneAssignedToDeck";
inline constexpr const char* sceneClonedToDeck = "sceneClonedToDeck";
inline constexpr const char* transitionClonedToDeck = "transitionClonedToDeck";
inline constexpr const char* clonedSceneDeleted = "clonedSceneDeleted";
inline constexpr const char* performanceDeckLoaded = "performanceDeckLoaded";
inline constexpr const char* performanceDeckStateChanged = "performanceDeckStateChanged";
inline constexpr const char* deckBoundary = "deckBoundary";
// Can be raised from a job's own thread, where the broadcast waits for the server lock; the queued
// state goes out before the submitting call's reply.
inline constexpr const char* jobProgress = "jobProgress";

// A new constant must also be added here by hand, as the compiler does not notice a missing one.
// The size must rise with it: a 24th entry under size 23 fails to compile, while size 24 with 23
// entries leaves an empty name at the end.
inline constexpr std::array<std::string_view, 23> all {
    transportStateChanged,
    trackStateChanged,
    sceneCreated,
    sceneStateChanged,
    sceneDeleted,
    scenesCleared,
    sceneDuplicated,
    sceneTrackAdded,
    sceneTrackRemoved,
    sceneActivated,
    projectLoaded,
    audioDevicesChanged,
    deckStateChanged,
    allDecksStopped,
    trackAssignedToDeck,
    sceneAssignedToDeck,
    sceneClonedToDeck,
    transitionClonedToDeck,
    clonedSceneDeleted,
    performanceDeckLoaded,
    performanceDeckStateChanged,
    deckBoundary,
    jobProgress,
};
} // namespace events
