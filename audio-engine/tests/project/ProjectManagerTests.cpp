// ProjectManager on a real engine::Edit: project files, load in place and
// the cross-process file lock (exercised with a second process as well).

#include "project/ProjectManager.h"
#include "project/TrackManager.h"
#include "project/Transport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryFolder.h"

#include "engine/DeviceManager.h"
#include "engine/Edit.h"
#include "engine/Engine.h"
#include "engine/Identifiers.h"

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>

// posix_spawn takes the child's environment as an explicit argument; LockHolderProcess passes this
// one, so the helper sees the same variables as the test process.
extern char** environ;

namespace fs = std::filesystem;

namespace
{
// True when a separate open of the file cannot take the lock, i.e. someone
// (this process included) holds it on the file the path names now.
bool isLocked (const fs::path& path)
{
    // A flock lock belongs to one open of the file, not to the process. This fresh open therefore
    // collides even with a lock held by a manager in this very test, and after a rename it probes
    // the file that now has the name.
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as unlocked, so a false result alone does not show that
    // the file exists.
    if (fd < 0)
        return false;
    // LOCK_NB makes the call return at once instead of waiting for the holder. Only EWOULDBLOCK
    // means that somebody else has the lock; other errors read as unlocked.
    const bool locked = ::flock (fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    // On a free file the probe has just taken the lock itself. It gives it up here, because a load
    // later in the same test must find the file free.
    if (! locked)
        ::flock (fd, LOCK_UN);
    ::close (fd);
    return locked;
}

std::string readFile (const fs::path& path)
{
    // Binary mode keeps the bytes as they are, since some tests compare two readings for equality.
    // A file that cannot be opened reads as an empty string.
    std::ifstream in (path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile (const fs::path& path, const std::string& text)
{
    // Existing content is replaced. The unnamed stream is destroyed at the end of the statement,
    // so the text is flushed before the caller goes on to load or list the file.
    std::ofstream (path, std::ios::binary) << text;
}

// gtest builds a new fixture for each test, so each starts with its own folder and a new manager.
// Members are destroyed in reverse order: the manager goes first, while the folder, the engine and
// the JUCE runtime it works with still exist. Keep projects declared last.
struct ProjectManagerTest : public ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    engine::Engine engine { "ProjectManagerTests" };
    nuvtest::TemporaryFolder dir { "nuv-projects" };
    std::unique_ptr<ProjectManager> projects;

    ProjectManagerTest()
    {
        // The channel names are in place before the ProjectManager is built; a member initialiser
        // for projects would run ahead of this line.
        engine.getDeviceManager().setChannelNamesForTesting ({ "Out 1", "Out 2", "Out 3", "Out 4" });
        projects = std::make_unique<ProjectManager> (engine);
    }

    // Dereferences without a check, so it must not be called after releaseEdit(), when
    // getCurrentEdit() returns null. Since load and createNew keep the same Edit object, the
    // reference stays valid across them.
    engine::Edit& edit() { return *projects->getCurrentEdit(); }

    engine::AudioTrack::Ptr addTopLevelTrack (const juce::String& name)
    {
        auto tracks = engine::getAudioTracks (edit());
        // The last audio track is given as the predecessor, so new tracks line up in the order
        // they were added, which the comparisons with trackNames() depend on. With no audio track
        // there is no predecessor and null is passed.
        auto track = edit().insertNewAudioTrack ({ nullptr, tracks.isEmpty() ? nullptr : tracks.getLast().get() },
                                                 nullptr, true);
        track->setName (name);
        return track;
    }

    juce::StringArray trackNames()
    {
        juce::StringArray names;
        for (auto* t : engine::getAudioTracks (edit()))
            names.add (t->getName());
        return names;
    }

    // A saved project with two named tracks at 90 BPM.
    fs::path saveSampleProject (const std::string& fileName)
    {
        // A new manager already has one track, which becomes "Kick"; after createNew or close
        // there is none, so it is added. Either way the result is Kick, Bass. Called again while
        // those two are open, it renames the first and appends another, giving Kick, Bass, Bass.
        auto tracks = engine::getAudioTracks (edit());
        if (tracks.isEmpty())
            addTopLevelTrack ("Kick");
        else
            tracks.getFirst()->setName ("Kick");
        addTopLevelTrack ("Bass");
        // 90 differs from the default of 120, so a test can tell a restored tempo from one that
        // was merely reset.
        edit().getTempoSequence().getTempo (0)->setBpm (90.0);
        const auto path = dir.path() / fileName;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns a path. Saving records the path but takes no lock, so
        // tests about locking call load afterwards.
        EXPECT_TRUE (projects->save (path.string()));
        return path;
    }
};

//==============================================================================
TEST_F (ProjectManagerTest, StartsWithOneUntitledTrackAndNoFile)
{
    ASSERT_NE (projects->getCurrentEdit(), nullptr);
    const auto info = projects->getInfo();
    EXPECT_EQ (info.name, "Untitled");
    EXPECT_EQ (info.trackCount, 1);
    EXPECT_DOUBLE_EQ (info.bpm, 120.0);
    // No audio device: the rate reads 0 and is reported as 44100.
    EXPECT_EQ (info.sampleRate, 44100);

    const auto json = info.toJson();
    // getInfo() gives an empty string when there is no file; the JSON form turns that into null.
    EXPECT_TRUE (json["filePath"].is_null());
    // nlohmann::json writes object keys in sorted order, so the whole text can be compared. The
    // modified flag is taken from info because this test does not fix its value.
    EXPECT_EQ (json.dump(), R"({"bpm":120.0,"filePath":null,"modified":)" + std::string (info.modified ? "true" : "false")
                                + R"(,"name":"Untitled","sampleRate":44100,"trackCount":1})");
}

TEST_F (ProjectManagerTest, SaveThenLoadRestoresTheContentIntoTheSameEdit)
{
    // Transport and TrackManager keep working through this pointer after the load. Were load to
    // put a new Edit in its place, both would be left with a dangling pointer, so the address is
    // compared below.
    auto* editBefore = projects->getCurrentEdit();
    Transport transport (editBefore);
    TrackManager tracks (editBefore);

    const auto path = saveSampleProject ("song.edit");
    EXPECT_EQ (projects->getInfo().name, "Untitled") << "saving does not rename";
    EXPECT_EQ (projects->getInfo().filePath, path.string());
    EXPECT_FALSE (projects->getInfo().modified);

    auto xml = juce::parseXML (juce::String (readFile (path)));
    ASSERT_NE (xml, nullptr) << "the file is the state tree as XML";

    // Clears the tracks and sets another tempo, so that Kick, Bass and 90 BPM can only come from
    // the file and not from what was still in memory.
    ASSERT_TRUE (projects->createNew ("Scratch"));
    EXPECT_EQ (projects->getInfo().trackCount, 0);
    transport.setBPM (150.0);

    nuvtest::captureLogOutput();
    ASSERT_TRUE (projects->load (path.string()));
    const auto out = nuvtest::takeLogOutput();

    EXPECT_EQ (projects->getCurrentEdit(), editBefore);
    EXPECT_EQ (projects->getLastError(), "");
    EXPECT_EQ (trackNames(), juce::StringArray ({ "Kick", "Bass" }));

    const auto info = projects->getInfo();
    // Loading names the project after the file without its extension, "song.edit" becoming "song",
    // whereas the save above left "Untitled".
    EXPECT_EQ (info.name, "song");
    EXPECT_EQ (info.filePath, path.string());
    EXPECT_DOUBLE_EQ (info.bpm, 90.0);
    EXPECT_FALSE (info.modified);

    // Managers that held the Edit before still work on the loaded content.
    EXPECT_DOUBLE_EQ (transport.getBPM(), 90.0);
    ASSERT_EQ (tracks.getTrackList().size(), 2u);
    EXPECT_EQ (tracks.getTrackList()[1].name, "Bass");
    EXPECT_TRUE (transport.isGraphReady());

    // New ids continue after the largest loaded one.
    const auto newId = tracks.createTrack ("After load", -1);
    // Takes the largest id among all tracks, folders included, but leaves out the new track, which
    // would otherwise be compared with itself. If loading did not advance the id counter, a new
    // track could get an id that the file already uses.
    std::uint64_t largest = 0;
    for (auto* t : engine::getAllTracks (edit()))
        if (t->itemID.toString().toStdString() != newId)
            largest = std::max (largest, t->itemID.getRawID());
    EXPECT_GT (std::stoull (newId), largest);

    // The three messages are searched for as one string, so they must follow each other directly
    // and in this order: the context is freed before the content is switched and allocated again
    // before the load is reported. Other output may come before or after.
    EXPECT_NE (out.find ("[ProjectManager] Freeing playback context for clean switch\n"
                         "[ProjectManager] Re-allocating playback context for new project\n"
                         "[ProjectManager] Loaded project into existing Edit: " + path.string() + "\n"),
               std::string::npos)
        << out;
    EXPECT_NE (edit().getCurrentPlaybackContext(), nullptr);
}

TEST_F (ProjectManagerTest, LoadTakesRootPropertiesAndChildrenWhateverTheRootName)
{
    const auto path = dir.path() / "odd.xml";
    writeFile (path, R"(<?xml version="1.0" encoding="UTF-8"?>
<SomethingElse custom="kept">
  <AudioTrack id="5000" name="From file"/>
  <UnknownNode answer="42"/>
</SomethingElse>)");

    ASSERT_TRUE (projects->load (path.string()));
    EXPECT_EQ (trackNames(), juce::StringArray ({ "From file" }));
    EXPECT_EQ (edit().state.getProperty ("custom").toString(), "kept");
    EXPECT_EQ (projects->getInfo().name, "odd");

    // Unknown nodes survive a save.
    ASSERT_TRUE (projects->save (""));
    // The empty path given to save stands for the file just loaded, so this reads back what the
    // manager wrote after taking the node through its own state.
    EXPECT_NE (readFile (path).find ("UnknownNode"), std::string::npos);
}

TEST_F (ProjectManagerTest, LoadWhilePlayingStopsTheTransportFirst)
{
    const auto path = saveSampleProject ("playing.edit");
    Transport transport (&edit());
    transport.play();
    // Without this check the test would also pass with a transport that had never started.
    ASSERT_TRUE (transport.isPlaying());

    nuvtest::captureLogOutput();
    ASSERT_TRUE (projects->load (path.string()));
    const auto out = nuvtest::takeLogOutput();

    EXPECT_FALSE (transport.isPlaying());
    EXPECT_NE (out.find ("[ProjectManager] Stopping transport before project switch\n"), std::string::npos);
}

TEST_F (ProjectManagerTest, FailedLoadsReportTheirCodeAndTheLockFollowsTheRules)
{
    const auto good = saveSampleProject ("good.edit");
    // The load is what takes the lock; the save inside saveSampleProject does not. The failure
    // cases below all need a project that is open and locked.
    ASSERT_TRUE (projects->load (good.string()));
    ASSERT_TRUE (isLocked (good));

    // A missing file fails before the lock step: the old lock stays.
    nuvtest::captureLogErrors();
    EXPECT_FALSE (projects->load ((dir.path() / "missing.edit").string()));
    EXPECT_EQ (nuvtest::takeLogErrors(),
               "[ProjectManager] File not found: " + (dir.path() / "missing.edit").string() + "\n");
    EXPECT_EQ (projects->getLastError(), "FILE_NOT_FOUND");
    EXPECT_TRUE (isLocked (good));

    // All three files exist, so they get past the check for a missing file and fail in the parser:
    // plain text, zero bytes and a closing tag that does not match.
    const struct
    {
        const char* fileName;
        const char* content;
        const char* log;
    } badFiles[] = {
        { "notes.txt", "just some words, not markup\n", "[ProjectManager] Failed to parse XML from file\n" },
        { "empty.edit", "", "[ProjectManager] Failed to parse XML from file\n" },
        { "broken.edit", "<Edit><AudioTrack></Edit>", "[ProjectManager] Failed to parse XML from file\n" },
    };

    for (const auto& bad : badFiles)
    {
        const auto path = dir.path() / bad.fileName;
        writeFile (path, bad.content);

        // Capturing starts anew for each file and the whole text is compared, so an additional
        // error line would fail the test too.
        nuvtest::captureLogErrors();
        EXPECT_FALSE (projects->load (path.string())) << bad.fileName;
        EXPECT_EQ (nuvtest::takeLogErrors(), bad.log) << bad.fileName;
        EXPECT_EQ (projects->getLastError(), "INVALID_FORMAT") << bad.fileName;

        // The lock taken for the attempt is released; the previous content
        // stays loaded and stays locked.
        EXPECT_FALSE (isLocked (path)) << bad.fileName;
        EXPECT_TRUE (isLocked (good)) << bad.fileName;
        EXPECT_EQ (trackNames(), juce::StringArray ({ "Kick", "Bass" })) << bad.fileName;
    }

    // A directory is not a project file.
    EXPECT_FALSE (projects->load (dir.path().string()));
    // The directory exists, yet it gets the code of a missing file and not INVALID_FORMAT: it is
    // turned down before any parsing.
    EXPECT_EQ (projects->getLastError(), "FILE_NOT_FOUND");

    ASSERT_TRUE (projects->load (good.string()));
    EXPECT_EQ (projects->getLastError(), "") << "a successful load clears the code";
}

TEST_F (ProjectManagerTest, TheSecondManagerCannotLoadAFileTheFirstHolds)
{
    const auto path = saveSampleProject ("shared.edit");
    ASSERT_TRUE (projects->load (path.string()));

    // Both managers live in one process and still exclude each other, because each opens the file
    // for itself and the lock goes with the open.
    ProjectManager other (engine);
    nuvtest::captureLogErrors();
    EXPECT_FALSE (other.load (path.string()));
    EXPECT_EQ (nuvtest::takeLogErrors(),
               "[ProjectManager] Project file already locked by another instance: " + path.string() + "\n");
    EXPECT_EQ (other.getLastError(), "PROJECT_LOCKED");
    EXPECT_EQ (engine::getAudioTracks (*other.getCurrentEdit()).size(), 1) << "its content is unchanged";

    // Reloading the file this manager holds works: the lock is released and
    // taken again.
    EXPECT_TRUE (projects->load (path.string()));
    EXPECT_TRUE (isLocked (path));

    // Releasing the Edit drops the file lock as well, which is why the other manager's load
    // succeeds at the end although this manager still exists.
    projects->releaseEdit();
    EXPECT_EQ (projects->getCurrentEdit(), nullptr);
    EXPECT_FALSE (isLocked (path));
    EXPECT_TRUE (other.load (path.string()));
}

TEST_F (ProjectManagerTest, SavingOverTheLockedFileKeepsItLocked)
{
    const auto path = saveSampleProject ("locked.edit");
    ASSERT_TRUE (projects->load (path.string()));

    addTopLevelTrack ("Added later");
    ASSERT_TRUE (projects->save (""));
    EXPECT_NE (readFile (path).find ("Added later"), std::string::npos);
    // A save renames a new file onto the path, while a lock stays with the file it was taken on. A
    // manager that kept only its old lock would guard a file that no longer has a name, and the
    // other manager's load below would succeed.
    EXPECT_TRUE (isLocked (path)) << "the replaced file must carry the lock";

    ProjectManager other (engine);
    EXPECT_FALSE (other.load (path.string()));
    EXPECT_EQ (other.getLastError(), "PROJECT_LOCKED");

    // Saving elsewhere moves the path, not the name or the lock.
    const auto copy = dir.path() / "copy.edit";
    // From here on the project's path and its locked file differ: the path is copy.edit, the lock
    // is still on locked.edit.
    ASSERT_TRUE (projects->save (copy.string()));
    EXPECT_EQ (projects->getInfo().filePath, copy.string());
    EXPECT_EQ (projects->getInfo().name, "locked");
    EXPECT_TRUE (isLocked (path));
    EXPECT_FALSE (isLocked (copy));
}

TEST_F (ProjectManagerTest, SaveFailuresLeaveNoFileBehind)
{
    nuvtest::captureLogErrors();
    // An empty argument means the project's current path. A new project has none, so there is
    // nowhere to write.
    EXPECT_FALSE (projects->save (""));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[ProjectManager] No file path specified for save\n");

    const auto unreachable = dir.path() / "no-such-dir" / "x.edit";
    nuvtest::captureLogErrors();
    EXPECT_FALSE (projects->save (unreachable.string()));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[ProjectManager] Failed to write file: " + unreachable.string() + "\n");
    // The path is taken over only when the write succeeds; otherwise a later save with an empty
    // path would aim at the unreachable file.
    EXPECT_EQ (projects->getInfo().filePath, "");

    // A successful save leaves exactly the target in the directory: the
    // temporary file it was written to has been renamed into place.
    const auto path = dir.path() / "only.edit";
    writeFile (path, "old content");
    ASSERT_TRUE (projects->save (path.string()));
    std::vector<std::string> names;
    // The listing is compared as a whole, so a temporary file left beside the target would show up
    // as a second name.
    for (const auto& entry : fs::directory_iterator (dir.path()))
        names.push_back (entry.path().filename().string());
    EXPECT_EQ (names, std::vector<std::string> { "only.edit" });
    EXPECT_NE (readFile (path).find ("<?xml"), std::string::npos);

    projects->releaseEdit();
    nuvtest::captureLogErrors();
    // The path given is writable, so the missing Edit is the only reason for this save to fail.
    EXPECT_FALSE (projects->save (path.string()));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[ProjectManager] No project to save\n");
}

TEST_F (ProjectManagerTest, SavingThroughALinkReplacesItsTargetAndKeepsTheLink)
{
    const auto target = saveSampleProject ("real.edit");
    const auto link = dir.path() / "link.edit";
    fs::create_symlink (target, link);
    ASSERT_TRUE (projects->load (link.string()));

    addTopLevelTrack ("Through the link");
    ASSERT_TRUE (projects->save (""));
    // Renaming the new file onto the link itself would turn link.edit into a regular file and
    // leave real.edit with its old content. The save has to replace the file the link points to,
    // while the project keeps the link as its path.
    EXPECT_TRUE (fs::is_symlink (link));
    EXPECT_NE (readFile (target).find ("Through the link"), std::string::npos);
    EXPECT_EQ (projects->getInfo().filePath, link.string());
    EXPECT_TRUE (isLocked (target)) << "the replaced target carries the lock";
}

TEST_F (ProjectManagerTest, ASaveRemovesTemporaryFilesThatKilledSavesLeft)
{
    const auto path = saveSampleProject ("song.edit");
    // What a save killed before its rename leaves, and files it must not touch.
    writeFile (dir.path() / ".song.edit.a1B2c3", "half a project");
    writeFile (dir.path() / ".song.edit.keep", "not of the save's pattern");
    writeFile (dir.path() / ".other.edit.x9Y8z7", "another project's");

    ASSERT_TRUE (projects->save (path.string()));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator (dir.path()))
        names.insert (entry.path().filename().string());
    // Only ".song.edit.a1B2c3" goes. ".song.edit.keep" has the same beginning but a four-letter
    // ending, and ".other.edit.x9Y8z7" has the right kind of ending but another project's name. A
    // set is used because directory iteration has no defined order.
    EXPECT_EQ (names, (std::set<std::string> { "song.edit", ".song.edit.keep", ".other.edit.x9Y8z7" }));
}

TEST_F (ProjectManagerTest, FailedLoadKeepsTheOpenProjectLockedAndAFailedSaveKeepsCloseFromClosing)
{
    const auto path = saveSampleProject ("open.edit");
    ASSERT_TRUE (projects->load (path.string()));

    // Another manager cannot take a file this one holds, and keeps its own.
    const auto theirs = saveSampleProject ("theirs.edit");
    ProjectManager other (engine);
    // Saving theirs.edit moved the first manager's path there but left its lock on open.edit. So
    // this file is free for the second manager, while open.edit is not.
    ASSERT_TRUE (other.load (theirs.string()));
    EXPECT_FALSE (other.load (path.string()));
    EXPECT_TRUE (isLocked (theirs)) << "a failed load leaves the open project locked";
    other.close (false);

    // A requested save that fails keeps the project open.
    addTopLevelTrack ("Unsaved");
    const auto folder = dir.path() / "songs";
    fs::create_directory (folder);
    const auto inFolder = folder / "song.edit";
    ASSERT_TRUE (projects->save (inFolder.string()));
    // Makes the Edit differ from the saved file again, so that close (true) has changes to write.
    addTopLevelTrack ("Later");
    // With the folder moved away and a regular file under its name, song.edit can no longer be
    // created at the recorded path. Taking away write permission would not do this reliably, as
    // root ignores it.
    fs::rename (folder, dir.path() / "moved");
    writeFile (folder, "a file where the folder was");
    // Closing after a failed save would lose the changes, so close returns false and the path
    // stays. close (false) gives them up and goes through.
    EXPECT_FALSE (projects->close (true));
    EXPECT_EQ (projects->getInfo().filePath, inFolder.string());
    EXPECT_TRUE (projects->close (false));
    EXPECT_EQ (projects->getInfo().filePath, "");
}

TEST_F (ProjectManagerTest, CreateNewKeepsFoldersAndTempoAndTheLock)
{
    const auto path = saveSampleProject ("keep.edit");
    ASSERT_TRUE (projects->load (path.string()));
    auto folder = edit().insertNewFolderTrack ({ nullptr, nullptr }, nullptr, false);
    folder->setName ("Deck: Deck A");

    nuvtest::captureLogOutput();
    ASSERT_TRUE (projects->createNew ("Fresh"));
    EXPECT_EQ (nuvtest::takeLogOutput(),
               "[ProjectManager] Created new project (cleared existing Edit): Fresh\n");

    // createNew removes the audio tracks only. The folder and the 90 BPM from the file stay, and
    // though the path is cleared, the lock on keep.edit is held on.
    EXPECT_EQ (engine::getAudioTracks (edit()).size(), 0);
    EXPECT_EQ (engine::getAllTracks (edit()).size(), 1) << "folders stay";
    EXPECT_DOUBLE_EQ (projects->getInfo().bpm, 90.0);
    EXPECT_EQ (projects->getInfo().name, "Fresh");
    EXPECT_EQ (projects->getInfo().filePath, "");
    EXPECT_TRUE (isLocked (path));
}

TEST_F (ProjectManagerTest, CloseSavesOnlyWhenAskedChangedAndSaved)
{
    // Modified but never saved: nothing to save to, still closes.
    addTopLevelTrack ("Unsaved");
    // Makes sure that there are changes, so that close finds nothing to save to rather than
    // nothing to save.
    ASSERT_TRUE (edit().hasChangedSinceSaved());
    EXPECT_TRUE (projects->close (true));
    EXPECT_EQ (projects->getInfo().trackCount, 0);
    EXPECT_EQ (projects->getInfo().name, "Untitled");
    EXPECT_TRUE (fs::is_empty (dir.path()));

    // Loaded, modified, closed with saveChanges: written back.
    const auto path = saveSampleProject ("close.edit");
    ASSERT_TRUE (projects->load (path.string()));
    addTopLevelTrack ("Late addition");
    EXPECT_TRUE (projects->close (true));
    EXPECT_NE (readFile (path).find ("Late addition"), std::string::npos);
    EXPECT_FALSE (isLocked (path));
    EXPECT_EQ (projects->getInfo().filePath, "");

    // Without saveChanges the file stays as it was.
    ASSERT_TRUE (projects->load (path.string()));
    // Read after the load and before the change, so the final comparison shows byte for byte that
    // closing wrote nothing.
    const auto before = readFile (path);
    addTopLevelTrack ("Discarded");
    nuvtest::captureLogOutput();
    EXPECT_TRUE (projects->close (false));
    EXPECT_EQ (nuvtest::takeLogOutput(), "[ProjectManager] Closed project\n");
    EXPECT_EQ (readFile (path), before);
}

TEST_F (ProjectManagerTest, WithoutAnEditEveryOperationFailsQuietly)
{
    projects->releaseEdit();

    nuvtest::captureLogErrors();
    EXPECT_FALSE (projects->createNew ("x"));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[ProjectManager] No edit to reset\n");

    const auto path = dir.path() / "exists.edit";
    // The file exists and is well-formed XML, which rules out FILE_NOT_FOUND and INVALID_FORMAT
    // and leaves the missing Edit as the cause.
    writeFile (path, "<Edit/>");
    nuvtest::captureLogErrors();
    EXPECT_FALSE (projects->load (path.string()));
    EXPECT_EQ (nuvtest::takeLogErrors(), "[ProjectManager] No edit to load into\n");
    EXPECT_EQ (projects->getLastError(), "NO_EDIT");

    // Closing is the exception here: with nothing open it counts as done and returns true.
    EXPECT_TRUE (projects->close (true));

    const auto info = projects->getInfo();
    EXPECT_EQ (info.name, "No Project");
    EXPECT_EQ (info.filePath, "");
    EXPECT_FALSE (info.modified);
    EXPECT_DOUBLE_EQ (info.bpm, 120.0);
    EXPECT_EQ (info.sampleRate, 44100);
    EXPECT_EQ (info.trackCount, 0);
}

//==============================================================================
// Two server processes: the lock is between processes, so the holder runs as
// a child process (the helper program nuv-project-lock-holder).
class LockHolderProcess
{
public:
    // Reports no error itself. If the pipes or the process cannot be made, pid stays -1,
    // waitForReport() returns "" and release() returns -1, which is where a test notices it.
    LockHolderProcess (const fs::path& project, bool saveAfterLoad)
    {
        // In each pair, index 0 is the end to read from and index 1 the end to write to. The child
        // gets the read end of toChild as its stdin and the write end of fromChild as its stdout.
        int toChild[2], fromChild[2];
        if (::pipe (toChild) != 0 || ::pipe (fromChild) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, fromChild[1], 1);
        // The child must not keep the writing end of its own stdin. With that copy open it would
        // never see end of file when release() closes the parent's end, and would not exit.
        posix_spawn_file_actions_addclose (&actions, toChild[1]);
        posix_spawn_file_actions_addclose (&actions, fromChild[0]);

        std::string program = NUV_PROJECT_LOCK_HOLDER;
        std::string file = project.string();
        std::string save = saveAfterLoad ? "1" : "0";
        // argv needs writable char pointers, which data() supplies; the three strings outlive the
        // spawn call that reads them.
        char* argv[] = { program.data(), file.data(), save.data(), nullptr };

        if (posix_spawn (&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);

        ::close (toChild[0]);
        ::close (fromChild[1]);
        stdinFd = toChild[1];
        stdoutFd = fromChild[0];
    }

    ~LockHolderProcess()
    {
        // Ends the holder even if the test returned early on a failed ASSERT. After an explicit
        // release() this second call finds pid at -1 and returns without waiting.
        release();
        if (stdoutFd >= 0)
            ::close (stdoutFd);
    }

    // The holder's report line ("HOLDER load=1 save=1"), or "" on timeout.
    std::string waitForReport (std::chrono::milliseconds timeout = std::chrono::seconds (30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // The report may arrive in pieces and with other output ahead of it, so the text is
            // collected and searched on each pass. Nothing is returned until the newline is there,
            // and the newline itself is left out.
            if (const auto at = output.find ("HOLDER "); at != std::string::npos)
                if (const auto end = output.find ('\n', at); end != std::string::npos)
                    return output.substr (at, end - at);

            pollfd p { stdoutFd, POLLIN, 0 };
            // Waits 100 ms at most, so the deadline is checked again even when the holder stays
            // silent.
            if (::poll (&p, 1, 100) > 0)
            {
                char chunk[1024];
                const auto n = ::read (stdoutFd, chunk, sizeof (chunk));
                // Zero bytes means that the holder's stdout is closed, so no report can follow;
                // giving up here saves waiting out the full timeout.
                if (n <= 0)
                    return {};
                output.append (chunk, static_cast<std::size_t> (n));
            }
        }
        return {};
    }

    // Closes the holder's stdin, which ends it, and waits for its exit.
    int release()
    {
        // The helper's read on its stdin then returns 0, which ends its loop, and main returns 0.
        if (stdinFd >= 0)
        {
            ::close (stdinFd);
            stdinFd = -1;
        }
        if (pid <= 0)
            return -1;

        int status = 0;
        // 200 polls with 50 ms between them give the holder about ten seconds to leave by itself
        // before it is killed.
        for (int i = 0; i < 200; ++i)
        {
            if (::waitpid (pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                // Death by a signal gives -1, so a result of 0 means that the helper returned from
                // main normally. The pid is reset once the child is reaped, as the system may then
                // give that number to another process.
                return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            }
            ::usleep (50000);
        }
        ::kill (pid, SIGKILL);
        ::waitpid (pid, &status, 0);
        pid = -1;
        return -1;
    }

private:
    pid_t pid = -1;
    int stdinFd = -1, stdoutFd = -1;
    std::string output;
};

TEST_F (ProjectManagerTest, AFileHeldByAnotherProcessCannotBeLoaded)
{
    for (const bool holderSaves : { false, true })
    {
        const auto path = saveSampleProject (holderSaves ? "saved-by-holder.edit" : "held.edit");
        // Empties the Edit, so a single track of its own shows whether the refused load touched
        // the content. This manager holds no lock at this point: the first round has loaded
        // nothing yet, and the second follows a close.
        ASSERT_TRUE (projects->createNew ("Mine"));
        addTopLevelTrack ("Mine 1");

        LockHolderProcess holder (path, holderSaves);
        // The helper prints its line after loading and, if asked, saving. Waiting for it ensures
        // that the lock is in place before this process tries the file.
        ASSERT_EQ (holder.waitForReport(), holderSaves ? "HOLDER load=1 save=1" : "HOLDER load=1 save=0");

        // After the holder's save replaced the file, the new file is locked too.
        EXPECT_FALSE (projects->load (path.string())) << "holder saved: " << holderSaves;
        EXPECT_EQ (projects->getLastError(), "PROJECT_LOCKED");
        EXPECT_EQ (trackNames(), juce::StringArray ({ "Mine 1" })) << "the current content stays";

        EXPECT_EQ (holder.release(), 0);
        EXPECT_TRUE (projects->load (path.string())) << "free once the holder has gone";
        EXPECT_EQ (trackNames(), juce::StringArray ({ "Kick", "Bass" }));
        // Releases the lock and removes the tracks, so the next round builds its sample project
        // from an empty Edit.
        projects->close (false);
    }
}
} // namespace
