#pragma once

#include <nlohmann/json.hpp>

namespace engine
{
class Edit;
}

// Play, stop, position, tempo and loop of the one Edit, for the transport
// methods and the entry point. The Edit lives for the whole run, so the
// pointer given at construction stays valid. Message thread only.
class Transport
{
public:
    explicit Transport (engine::Edit* edit);

    bool play();
    bool stop();

    double getPosition() const;
    bool setPosition (double seconds);

    double getBPM() const;
    // Clamped to 20..960; the tempo itself holds at most 300.
    bool setBPM (double bpm);

    bool isPlaying() const;
    bool isRecording() const;
    nlohmann::json getState() const;

    // Stored as given: neither ordered nor clamped.
    bool setLoopRange (double startSeconds, double endSeconds);
    bool setLooping (bool shouldLoop);
    bool isLooping() const;

    // Makes sure a playback graph exists, so that play starts at once.
    bool prepare();
    bool isGraphReady() const;

private:
    engine::Edit* m_edit = nullptr;
};
