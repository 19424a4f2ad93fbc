#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The settings of one offline scene render, read from a request's "options"
// object. Each field's JSON key is its name; a missing key keeps the default.
struct RenderOptions
{
    double sampleRate = 44100.0;
    int bitDepth = 24;
    int blockSize = 2048;
    bool usePlugins = true;
    bool useMasterPlugins = false;
    double loopBars = 4.0;         // bars of four beats
    double bpm = 120.0;
    int initDelayMs = 0;           // only a value above 0 pauses
    bool pumpMessageLoop = false;
    int messageLoopMs = 100;
    bool restorePluginState = false;
    bool realTimeRender = false;
    bool normaliseByRMS = true;
    float normaliseToLevelDb = -14.0f;
    double endAllowanceSeconds = 0.0;
    bool peakLimitEnabled = true;
    float peakLimitCeilingDb = -0.3f;
    std::vector<std::string> trackIds;   // empty: every track of the scene

    // Throws the JSON reader's type error for options that are not an object
    // (callers pass {} when there are none), a key of the wrong kind, or a
    // number outside the range of its field. No other range is checked here.
    // The strings of a "trackIds" array are kept, other elements skipped.
    static RenderOptions fromJson (const nlohmann::json& options);
};

// What a render produced, sent back to the controller.
struct RenderResult
{
    bool success = false;           // a file exists at the output path
    std::string outputPath;
    std::string errorMessage;       // empty on success
    double durationSeconds = 0.0;   // the nominal length, not measured from the file
    std::int64_t fileSizeBytes = 0;
    float peakDb = -100.0f;         // -100: no peak-limit pass measured it
    float rmsDb = -100.0f;
    int clippedSamplesBefore = 0;   // samples above the ceiling before the clamp
    bool peakLimitApplied = false;

    nlohmann::json toJson() const;
};
