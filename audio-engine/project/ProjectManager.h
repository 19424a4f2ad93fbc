#pragma once

#include "engine/Edit.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace engine
{
class Engine;
}

struct ProjectInfo
{
    std::string name;
    std::string filePath;
    bool modified = false;
    double bpm = 120.0;
    int sampleRate = 44100;
    int trackCount = 0;

    // "filePath" is null for a project that was never saved.
    nlohmann::json toJson() const;
};

// Owns the one Edit of the process and the project around it: name, file
// path and an advisory cross-process lock on the file. New, load and close
// change the content of the same Edit object, so every holder of its
// address stays valid until releaseEdit().
//
// Message thread only: a project load run as a background job posts its
// call there.
class ProjectManager
{
public:
    explicit ProjectManager (engine::Engine& engine);
    ~ProjectManager();

    ProjectManager (const ProjectManager&) = delete;
    ProjectManager& operator= (const ProjectManager&) = delete;

    engine::Edit* getCurrentEdit() const { return edit.get(); }
    // Code of the last failed load ("FILE_NOT_FOUND", "NO_EDIT",
    // "PROJECT_LOCKED", "INVALID_FORMAT"); empty after a successful load.
    const std::string& getLastError() const { return lastError; }

    bool createNew (const std::string& name);
    bool load (const std::string& path);
    // An empty path saves to the current file path.
    bool save (const std::string& path);
    ProjectInfo getInfo() const;
    // False, with the project left open, when a requested save failed.
    bool close (bool saveChanges);

    // Shutdown only: destroys the Edit and drops the lock.
    void releaseEdit();

    bool acquireProjectFileLock (const std::string& path);
    void releaseProjectFileLock();

private:
    void deleteAllAudioTracks();
    bool writeProjectFile (const std::string& target, const std::string& text);
    bool lockGuardsFile (const std::string& path) const;
    bool lockFile (const std::string& path, int& fd);

    int lockFd = -1;
    std::string lastError;
    engine::Engine& engine;
    std::unique_ptr<engine::Edit> edit;
    std::string filePath;
    std::string projectName = "Untitled";
};
