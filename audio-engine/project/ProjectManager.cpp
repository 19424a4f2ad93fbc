#include "project/ProjectManager.h"
#include "support/Log.h"
#include "support/MessagePump.h"
#include "support/WriteAll.h"

#include "engine/DeviceManager.h"
#include "engine/Engine.h"
#include "engine/TempoSequence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace
{
constexpr serverlog::Logger logger ("ProjectManager");

// The XML reader recurses once per element, so a file nested deep enough
// overflows the stack; nesting is counted on the text before it is parsed.
constexpr int maxElementDepth = 1000;

bool nestsDeeperThan (const std::string& xml, int limit)
{
    const auto skipPast = [&xml] (std::size_t from, const char* end) {
        const auto at = xml.find (end, from);
        return at == std::string::npos ? xml.size() : at + std::strlen (end);
    };

    int depth = 0;
    std::size_t i = 0;
    while ((i = xml.find ('<', i)) != std::string::npos)
    {
        const auto rest = std::string_view (xml).substr (i);
        if (rest.rfind ("<!--", 0) == 0)
            i = skipPast (i, "-->");
        else if (rest.rfind ("<![CDATA[", 0) == 0)
            i = skipPast (i, "]]>");
        else if (rest.rfind ("<?", 0) == 0)
            i = skipPast (i, "?>");
        else if (rest.rfind ("<!", 0) == 0)
            i = skipPast (i, ">");
        else if (rest.rfind ("</", 0) == 0)
        {
            --depth;
            i = skipPast (i, ">");
        }
        else
        {
            // A start tag; a '>' inside a quoted attribute value does not end it.
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < xml.size(); ++j)
            {
                const char c = xml[j];
                if (quote != 0)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
            }
            const bool selfClosing = j < xml.size() && xml[j - 1] == '/';
            if (! selfClosing && ++depth > limit)
                return true;
            i = j;
        }
    }
    return false;
}

bool isUnicodeScalar (juce::juce_wchar c)
{
    return c <= 0x10FFFF && ! (c >= 0xD800 && c <= 0xDFFF);
}

// A character reference (or a byte sequence) may name a surrogate or a code
// point beyond Unicode; such text could never be sent in a reply, so it is
// read as U+FFFD.
juce::String withValidCharacters (const juce::String& text)
{
    bool valid = true;
    for (auto p = text.getCharPointer(); valid && ! p.isEmpty();)
        valid = isUnicodeScalar (p.getAndAdvance());
    if (valid)
        return text;

    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8() + 8);
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        result += isUnicodeScalar (c) ? c : juce::juce_wchar (0xFFFD);
    }
    return result;
}

void replaceInvalidCharacters (juce::ValueTree tree)
{
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        const auto& value = tree.getProperty (name);
        if (value.isString())
        {
            const auto text = value.toString();
            const auto valid = withValidCharacters (text);
            if (valid != text)
                tree.setProperty (name, valid, nullptr);
        }
    }
    for (auto child : tree)
        replaceInvalidCharacters (child);
}

// An empty file counts as a successful read with empty content; load then rejects it at the parse
// step. Binary mode keeps the bytes exactly as stored.
bool readWholeFile (const std::string& path, std::string& content)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    return ! in.bad();
}

// Takes an exclusive lock without waiting; returns the descriptor, or -1
// with errno set.
int openAndLock (const std::string& path)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close (fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A save killed between writing its temporary file and the rename leaves
// that file behind; the next save of the same project removes it, so killed
// saves do not pile up. Only names of the save's own pattern are touched.
void removeLeftoverTemporaryFiles (const std::filesystem::path& folder, const std::string& prefix)
{
    constexpr std::size_t randomPartLength = 6;   // mkostemp's XXXXXX
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator (folder.empty() ? "." : folder, ec))
    {
        const auto name = entry.path().filename().string();
        std::error_code typeError;
        if (name.size() == prefix.size() + randomPartLength && name.rfind (prefix, 0) == 0
            && entry.is_regular_file (typeError) && ! entry.is_symlink (typeError))
            std::filesystem::remove (entry.path(), typeError);
    }
}

// Where a save to the path must write: through a symbolic link to the file
// it names, so the link stays a link and its target gets the new content.
std::string resolveSaveTarget (const std::string& path)
{
    std::error_code ec;
    if (! std::filesystem::is_symlink (path, ec))
        return path;
    const auto resolved = std::filesystem::canonical (path, ec);
    if (! ec)
        return resolved.string();
    // A link to a file that does not exist yet.
    const auto link = std::filesystem::read_symlink (path, ec);
    if (ec)
        return path;
    return (link.is_absolute() ? link : std::filesystem::path (path).parent_path() / link).string();
}
} // namespace

//==============================================================================
nlohmann::json ProjectInfo::toJson() const
{
    return {
        { "bpm", bpm },
        { "filePath", filePath.empty() ? nlohmann::json (nullptr) : nlohmann::json (filePath) },
        { "modified", modified },
        { "name", name },
        { "sampleRate", sampleRate },
        { "trackCount", trackCount },
    };
}

//==============================================================================
ProjectManager::ProjectManager (engine::Engine& engineToUse) : engine (engineToUse)
{
    logger.info ("Initialized with Tracktion Engine");

    // A failed creation leaves edit null. The public methods that use it test for that, so the
    // manager can still be asked for its info.
    try
    {
        edit = engine::Edit::createSingleTrackEdit (engine, engine::Edit::forEditing);
    }
    catch (const std::exception& e)
    {
        logger.error (std::string ("Failed to create Edit: ") + e.what());
    }
}

ProjectManager::~ProjectManager()
{
    releaseProjectFileLock();
}

//==============================================================================
bool ProjectManager::acquireProjectFileLock (const std::string& path)
{
    releaseProjectFileLock();
    return lockFile (path, lockFd);
}

// Locks the file on a descriptor of its own, which is left in fd (-1 when
// the file cannot be opened or flock fails for another reason than a
// holder: the load goes on without a lock). False only when another
// process holds it.
bool ProjectManager::lockFile (const std::string& path, int& fd)
{
    fd = -1;
    const int opened = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0)
        return true;   // nothing to lock; the load reports the real problem

    if (::flock (opened, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close (opened);

        if (error == EWOULDBLOCK)
        {
            lastError = "PROJECT_LOCKED";
            logger.error ("Project file already locked by another instance: " + path);
            return false;
        }

        logger.error ("flock() failed (errno=" + std::to_string (error) + "); proceeding without cross-process lock");
        return true;
    }

    fd = opened;
    return true;
}

void ProjectManager::releaseProjectFileLock()
{
    // Makes repeated calls harmless, for example close followed by the destructor.
    if (lockFd < 0)
        return;

    ::flock (lockFd, LOCK_UN);
    ::close (lockFd);
    lockFd = -1;
}

// True when the held lock is on the file that the path names now.
bool ProjectManager::lockGuardsFile (const std::string& path) const
{
    if (lockFd < 0)
        return false;

    // A path can name a different file after a rename, so the device and inode numbers are
    // compared rather than the names.
    struct stat locked {}, current {};
    if (::fstat (lockFd, &locked) != 0 || ::stat (path.c_str(), &current) != 0)
        return false;

    return locked.st_dev == current.st_dev && locked.st_ino == current.st_ino;
}

//==============================================================================
void ProjectManager::deleteAllAudioTracks()
{
    // Uses edit without a test, so callers must have checked it for null. With three tracks i runs
    // 2, 1, 0; with none the body is skipped.
    auto tracks = engine::getAudioTracks (*edit);
    for (int i = tracks.size(); --i >= 0;)
        edit->deleteTrack (tracks.getObjectPointer (i));
}

bool ProjectManager::createNew (const std::string& name)
{
    if (edit == nullptr)
    {
        logger.error ("No edit to reset");
        return false;
    }

    deleteAllAudioTracks();
    projectName = name;
    filePath.clear();
    // Comes after the deletions, which would otherwise count as unsaved changes of the new
    // project.
    edit->resetChangedStatus();

    logger.info ("Created new project (cleared existing Edit): " + name);
    return true;
}

bool ProjectManager::load (const std::string& path)
{
    lastError.clear();

    // A path cut at a NUL would name another file than the one asked for.
    std::error_code ignored;
    if (path.empty() || path.find ('\0') != std::string::npos || ! std::filesystem::is_regular_file (path, ignored))
    {
        logger.error ("File not found: " + path);
        lastError = "FILE_NOT_FOUND";
        return false;
    }

    if (edit == nullptr)
    {
        logger.error ("No edit to load into");
        lastError = "NO_EDIT";
        return false;
    }

    // The new file is locked on its own descriptor, and the old lock is let
    // go only once the load has worked: a failed load leaves the open
    // project guarded. The file already held keeps its descriptor (a second
    // flock on it would conflict with this process's own lock).
    const bool alreadyHeld = lockGuardsFile (path);
    int newLockFd = -1;
    if (! alreadyHeld && ! lockFile (path, newLockFd))
        return false;

    auto failLoad = [this, &newLockFd] (const std::string& message) {
        logger.error (message);
        lastError = "INVALID_FORMAT";
        if (newLockFd >= 0)
        {
            ::flock (newLockFd, LOCK_UN);
            ::close (newLockFd);
            newLockFd = -1;
        }
        return false;
    };

    try
    {
        std::string text;
        if (! readWholeFile (path, text))
            return failLoad ("Failed to parse XML from file");
        if (nestsDeeperThan (text, maxElementDepth))
            return failLoad ("Failed to parse XML from file: elements nested deeper than "
                             + std::to_string (maxElementDepth));

        auto xml = juce::parseXML (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
        if (xml == nullptr)
            return failLoad ("Failed to parse XML from file");

        const auto loaded = juce::ValueTree::fromXml (*xml);
        if (! loaded.isValid())
            return failLoad ("Invalid state in file");
        replaceInvalidCharacters (loaded);

        auto& transport = edit->getTransport();
        if (transport.isPlaying())
        {
            logger.info ("Stopping transport before project switch");
            transport.stop (false, false, true);
        }

        logger.info ("Freeing playback context for clean switch");
        transport.freePlaybackContext();
        pumpMessages (100);

        deleteAllAudioTracks();

        auto& state = edit->state;
        state.removeAllChildren (nullptr);
        for (int i = 0; i < loaded.getNumChildren(); ++i)
            state.appendChild (loaded.getChild (i).createCopy(), nullptr);
        for (int i = 0; i < loaded.getNumProperties(); ++i)
        {
            const auto name = loaded.getPropertyName (i);
            state.setProperty (name, loaded.getProperty (name), nullptr);
        }

        if (! alreadyHeld)
        {
            releaseProjectFileLock();
            lockFd = newLockFd;
            newLockFd = -1;
        }
        filePath = path;
        projectName = std::filesystem::path (path).stem().string();
        edit->resetNextItemID();

        logger.info ("Re-allocating playback context for new project");
        transport.ensureContextAllocated (false);
        edit->resetChangedStatus();

        logger.info ("Loaded project into existing Edit: " + path);
        return true;
    }
    catch (const std::exception& e)
    {
        return failLoad (std::string ("Failed to load project: ") + e.what());
    }
}

//==============================================================================
// Writes beside the target and renames into place, so the target is either
// the old file or the whole new one. When the held lock is on the target,
// the new file is locked before it replaces the old one, so the path stays
// guarded across the save.
bool ProjectManager::writeProjectFile (const std::string& target, const std::string& text)
{
    const auto targetPath = std::filesystem::path (target);
    const auto tempPrefix = "." + targetPath.filename().string() + ".";
    removeLeftoverTemporaryFiles (targetPath.parent_path(), tempPrefix);
    auto tempName = (targetPath.parent_path() / (tempPrefix + "XXXXXX")).string();
    std::vector<char> tempTemplate (tempName.begin(), tempName.end());
    tempTemplate.push_back ('\0');

    const int fd = ::mkostemp (tempTemplate.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string tempPath (tempTemplate.data());

    struct stat existing {};
    ::fchmod (fd, ::stat (target.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644);

    const bool written = writeAll (fd, text.data(), text.size()) && ::fsync (fd) == 0;
    const bool closed = ::close (fd) == 0;
    if (! written || ! closed)
    {
        ::unlink (tempPath.c_str());
        return false;
    }

    const bool moveLock = lockGuardsFile (target);
    const int newLockFd = moveLock ? openAndLock (tempPath) : -1;

    if (::rename (tempPath.c_str(), target.c_str()) != 0)
    {
        if (newLockFd >= 0)
            ::close (newLockFd);
        ::unlink (tempPath.c_str());
        return false;
    }

    if (moveLock)
    {
        if (newLockFd >= 0)
        {
            releaseProjectFileLock();
            lockFd = newLockFd;
        }
        else
        {
            acquireProjectFileLock (target);
        }
    }

    return true;
}

bool ProjectManager::save (const std::string& path)
{
    if (edit == nullptr)
    {
        logger.error ("No project to save");
        return false;
    }

    const std::string target = path.empty() ? filePath : path;
    if (target.empty())
    {
        logger.error ("No file path specified for save");
        return false;
    }
    if (target.find ('\0') != std::string::npos)
    {
        logger.error ("File path holds a NUL character");
        return false;
    }

    try
    {
        for (auto* track : engine::getAudioTracks (*edit))
            for (auto* plugin : track->getPluginList().getPlugins())
                plugin->flushPluginStateToValueTree();

        auto xml = edit->state.createXml();
        const bool ok = xml != nullptr && writeProjectFile (resolveSaveTarget (target), xml->toString().toStdString());

        if (! ok)
        {
            logger.error ("Failed to write file: " + target);
            return false;
        }

        filePath = target;
        edit->resetChangedStatus();
        logger.info ("Saved project: " + target);
        return true;
    }
    catch (const std::exception& e)
    {
        logger.error (std::string ("Failed to save project: ") + e.what());
        return false;
    }
}

//==============================================================================
ProjectInfo ProjectManager::getInfo() const
{
    ProjectInfo info;

    if (edit == nullptr)
    {
        info.name = "No Project";
        return info;
    }

    info.name = projectName;
    info.filePath = filePath;
    info.modified = edit->hasChangedSinceSaved();

    // Without a tempo entry the default of 120 from ProjectInfo stays.
    if (auto* tempo = edit->getTempoSequence().getTempo (0))
        info.bpm = tempo->getBpm();

    // A rate of 0 is reported as 44100, so callers never get zero.
    const int rate = static_cast<int> (engine.getDeviceManager().getSampleRate());
    info.sampleRate = rate == 0 ? 44100 : rate;
    info.trackCount = engine::getAudioTracks (*edit).size();
    return info;
}

bool ProjectManager::close (bool saveChanges)
{
    if (edit == nullptr)
        return true;

    // A requested save that fails keeps the project open (content, path
    // and lock), so the changes are not lost.
    if (saveChanges && edit->hasChangedSinceSaved() && ! filePath.empty() && ! save (filePath))
        return false;

    deleteAllAudioTracks();
    edit->resetChangedStatus();

    filePath.clear();
    projectName = "Untitled";
    releaseProjectFileLock();
    logger.info ("Closed project");
    return true;
}

// Pointers obtained from getCurrentEdit dangle after this, so their holders must have let go
// first.
void ProjectManager::releaseEdit()
{
    edit.reset();
    releaseProjectFileLock();
}
