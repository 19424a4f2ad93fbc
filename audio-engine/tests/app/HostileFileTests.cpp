// Black-box tests of files that lie about their size, block when opened or
// hold text no reply can carry, through every method that takes a path: the
// real server on a free port with the virtual device.

#include "tests/support/HostileFiles.h"
#include "tests/support/MethodCalls.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/TestWav.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace nuvtest;
using namespace nuvtest::hostile;

namespace
{
// No test here creates this track, so a freshly started server must already have it under this id.
const std::string firstTrack = "1001";

// Reads the VmRSS line of the process's status file, which Linux gives in kB, hence the 1024.
// stoull skips the padding before the number and stops at the unit. Resident size counts pages
// really touched, so a buffer that is filled to match a header's claim shows up here. Returns 0
// when the file or the line is not there.
std::size_t residentBytes (pid_t pid)
{
    std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::stoull (line.substr (6)) * 1024;
    return 0;
}

// GoogleTest builds a new fixture object per test, so each test gets its own server process and
// folder, and nothing loaded in one test carries over to the next.
struct HostileFileServer : public ::testing::Test, public MethodCalls
{
    ServerProcess server;
    TemporaryFolder folder;

    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
    // that did not come up.
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.stderrText(); }

    std::string pathOf (const std::string& name) const { return (folder.path() / name).string(); }

    // Hands back the whole response, so a caller can tell a result from an error. The 20 second
    // limit turns a method stuck on a blocking file into a recorded failure; the test then goes on
    // with a null response.
    json request (const std::string& method, const json& params) override
    {
        auto response = server.client().call (method, params, 20000ms);
        EXPECT_FALSE (response.is_null()) << method << " " << params.dump() << " got no reply";
        return response;
    }

    // What each method that opens an audio file answers for `path`: the
    // players' duration, or the failure they report.
    struct Outcome
    {
        bool loaded = false;
        double durationSeconds = 0.0;
    };

    // A field the reply lacks reads as false or 0.0, so a refusal without a duration gives the
    // same outcome as a file of no length.
    Outcome loadInPlayer (const std::string& method, const std::string& path)
    {
        const auto result = call (method, { { "filePath", path } });
        return { result.value ("success", false), result.value ("durationSeconds", 0.0) };
    }

    bool queueLoop (const std::string& path)
    {
        return call ("performanceDeck.queueLoop", { { "filePath", path }, { "bpm", 120 }, { "barCount", 1 } })
            .value ("success", false);
    }

    // The clip's length, or nothing when the server refused the file.
    std::optional<double> addClip (const std::string& path)
    {
        // Goes through request() because a refusal is an expected answer here, seen as a response
        // without "result". The length is read back from the track before the clip is cleared, and
        // clearing leaves the track empty for the next file.
        const auto response = request ("audio.addClip", { { "trackId", firstTrack }, { "filePath", path }, { "position", 0 } });
        if (! response.contains ("result"))
            return std::nullopt;
        const auto info = call ("track.diagnose", { { "trackId", firstTrack } });
        call ("audio.clearClips", { { "trackId", firstTrack } });
        return info.value ("clipEndTime", 0.0) - info.value ("clipStartTime", 0.0);
    }

    // Called after the hostile requests: a server can reply to one of them and still crash or hang
    // right after, which this ping brings to light.
    void expectStillAnswering()
    {
        EXPECT_EQ (call ("system.ping"), json ({ { "pong", true } }));
    }
};

TEST_F (HostileFileServer, HeadersClaimingMoreThanTheFileHoldsAreSizedByWhatItHolds)
{
    // A file that claims frames and holds none is refused by every method.
    struct Case
    {
        std::string name;
        std::function<void (const std::string&)> write;
        double seconds;   // what the file really holds
    };
    // Arguments after the path are the claimed data bytes, the frames really written, the channels
    // and the bits per sample. In the first case 0xFFFFFFF0 bytes at 4 bytes a frame claim
    // 1073741820 frames, over six hours at 44100 Hz, while 44100 frames are there: 1.0 second. In
    // the four-bit case two channels share one byte per frame, and 1000 frames last about 0.023
    // seconds.
    const std::vector<Case> cases = {
        { "one-second.wav", [] (const std::string& p) { writeLyingWav (p, 0xFFFFFFF0, 44100, 2, 16); }, 1.0 },
        { "four-bit.wav", [] (const std::string& p) { writeLyingWav (p, 0x7FFFFFF0, 1000, 2, 4); }, 1000.0 / 44100 },
        // The data chunk's header is the file's last eight bytes.
        { "no-data.wav", [] (const std::string& p) { writeLyingWav (p, 0xFFFFFFF0, 0, 2, 16); }, 0.0 },
        { "one-second.aiff", [] (const std::string& p) { writeLyingAiff (p, 0x3FFFFFF0, 44100, 2); }, 1.0 },
        { "hollow-64m.flac", [] (const std::string& p) { writeLyingFlac (p, 64ull << 20); }, 0.0 },
        { "hollow-2g.flac", [] (const std::string& p) { writeLyingFlac (p, 2ull << 30); }, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = pathOf (c.name);
        c.write (path);
        // Durations may differ by one sample, about 23 microseconds, which leaves room for
        // rounding but not for a length taken from the header.
        const double frame = 1.0 / 44100;

        for (const std::string method : { "performanceDeck.loadFile", "preview.loadFile" })
        {
            SCOPED_TRACE (method);
            const auto outcome = loadInPlayer (method, path);
            // Zero seconds doubles as the mark of a file that must be refused. A refused file is
            // expected to give the duration 0.0 too, so the next check holds for both kinds.
            EXPECT_EQ (outcome.loaded, c.seconds > 0);
            EXPECT_NEAR (outcome.durationSeconds, c.seconds, frame);
        }
        EXPECT_EQ (queueLoop (path), c.seconds > 0);
        // Drops the loop just accepted, so the next case starts with nothing queued.
        call ("performanceDeck.clearQueue");

        const auto clipLength = addClip (path);
        EXPECT_EQ (clipLength.has_value(), c.seconds > 0);
        // A refused clip has no length and counts as 0.0, matching the zero of the hollow files.
        EXPECT_NEAR (clipLength.value_or (0.0), c.seconds, frame);
    }

    // Every file above is a few hundred kilobytes at most; their claims
    // add up to tens of gigabytes.
    EXPECT_LT (residentBytes (server.pid()), std::size_t (1) << 30);
    expectStillAnswering();
}

TEST_F (HostileFileServer, PathsThatNameNoRegularFileOrHoldANulGetTheFileError)
{
    // A valid file must exist under this name: if the path with the NUL were cut at the NUL, it
    // would name this file and load, and the test would notice.
    const auto wav = pathOf ("real.wav");
    writeSineWav (wav, 44100, 0.5);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // prompt refusal shows that the server did not wait on it.
    const auto fifo = pathOf ("pipe.wav");
    ASSERT_EQ (::mkfifo (fifo.c_str(), 0600), 0);
    // The link itself is no FIFO but leads to one, so the kind of file has to be judged by the
    // link's target.
    const auto link = pathOf ("link.wav");
    ASSERT_EQ (::symlink (fifo.c_str(), link.c_str()), 0);
    const auto directory = pathOf ("folder.wav");
    std::filesystem::create_directory (directory);

    // The NUL is added as a one-character string because a literal holding it would end there when
    // appended.
    for (const auto& path : { fifo, link, directory, wav + std::string (1, '\0') + "x" })
    {
        // Dumped as JSON, the NUL appears as an escape, so the trace shows the path in full.
        SCOPED_TRACE (json (path).dump());
        EXPECT_FALSE (loadInPlayer ("performanceDeck.loadFile", path).loaded);
        EXPECT_FALSE (loadInPlayer ("preview.loadFile", path).loaded);
        EXPECT_FALSE (queueLoop (path));
        EXPECT_FALSE (addClip (path).has_value());
    }
    expectStillAnswering();

    // The same file without the NUL's tail is fine: only the cut path was refused.
    EXPECT_TRUE (loadInPlayer ("preview.loadFile", wav).loaded);
}

TEST_F (HostileFileServer, PlayersRefuseMoreThan64Channels)
{
    // The last accepted count, the first refused one, and the largest a 16-bit channel field can
    // hold.
    for (const int channels : { 64, 65, 65535 })
    {
        SCOPED_TRACE (channels);
        const auto path = pathOf (std::to_string (channels) + ".wav");
        // The claim is honest this time: 2 bytes per sample times 100 frames, so 12800 bytes for
        // 64 channels. The channel count is then the one thing left to refuse the file for.
        writeLyingWav (path, std::uint32_t (channels) * 2 * 100, 100, static_cast<std::uint16_t> (channels), 16);
        const bool accepted = channels <= 64;

        EXPECT_EQ (loadInPlayer ("performanceDeck.loadFile", path).loaded, accepted);
        EXPECT_EQ (loadInPlayer ("preview.loadFile", path).loaded, accepted);
        EXPECT_EQ (queueLoop (path), accepted);
        call ("performanceDeck.clearQueue");
        EXPECT_EQ (addClip (path).has_value(), accepted);
    }
    expectStillAnswering();
}

// Project files: a clip source that blocks, nesting that would overflow the
// reader's stack, text that is not Unicode, a path with a NUL.
struct HostileProjectServer : public HostileFileServer
{
    // A saved project whose track is named `trackName` and holds a clip of
    // `clipSource` (written as a sine first, so the clip is placed).
    std::string saveProject (const std::string& name, const std::string& trackName, const std::string& clipSource)
    {
        // The source stays on disk after the save, so a test can replace it before loading the
        // project.
        writeSineWav (clipSource, 44100, 0.5);
        EXPECT_EQ (call ("track.setName", { { "trackId", firstTrack }, { "name", trackName } }).value ("success", false), true);
        call ("audio.addClip", { { "trackId", firstTrack }, { "filePath", clipSource }, { "position", 0 } });
        const auto path = pathOf (name);
        EXPECT_EQ (call ("project.save", { { "filePath", path } }), json ({ { "success", true } }));
        return path;
    }

    static std::string textOf (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Polls every 10 ms, for 20 seconds or more, until the job is neither queued nor running, and
    // returns that last status. On a timeout it returns null, on which the callers' value()
    // throws, so the test fails rather than passing unnoticed.
    json loadAsync (const std::string& path)
    {
        const std::string jobId = call ("project.loadAsync", { { "filePath", path } }).value ("jobId", "");
        for (int i = 0; i < 2000; ++i)
        {
            auto status = call ("jobs.status", { { "jobId", jobId } });
            const auto state = status.value ("status", "");
            if (state != "queued" && state != "running")
                return status;
            std::this_thread::sleep_for (10ms);
        }
        return {};
    }
};

TEST_F (HostileProjectServer, AClipSourceThatIsAFifoPlaysSilence)
{
    const auto source = pathOf ("loop.wav");
    const auto project = saveProject ("fifo.edit", "Drums", source);
    // The sine file has to go first, since mkfifo fails on a name that exists. The FIFO then
    // stands at the very path the clip was added from.
    std::filesystem::remove (source);
    ASSERT_EQ (::mkfifo (source.c_str(), 0600), 0);

    EXPECT_EQ (call ("project.load", { { "filePath", project } }), json ({ { "success", true } }));
    // Loading alone might not read the clip, so the transport runs while the ping checks that
    // nothing is stuck on the FIFO.
    call ("transport.play");
    expectStillAnswering();
    call ("transport.stop");
    EXPECT_EQ (loadAsync (project).value ("status", ""), "done");
    expectStillAnswering();
}

TEST_F (HostileProjectServer, DeepNestingIsRefusedBeforeItIsParsed)
{
    // EDIT itself is the first level, which is why the loops start at 1: a depth of 1000 writes
    // 999 nested elements inside it.
    const auto nested = [this] (int depth) {
        std::string text = "<?xml version=\"1.0\"?>\n<EDIT>";
        for (int i = 1; i < depth; ++i)
            text += "<a x=\"1 > 0\">";   // a '>' inside a value does not end the tag
        for (int i = 1; i < depth; ++i)
            text += "</a>";
        text += "<!-- <b><b><b> --><c/></EDIT>\n";
        const auto path = pathOf (std::to_string (depth) + ".edit");
        std::ofstream (path, std::ios::binary) << text;
        return path;
    };

    const json refused = { { "errorCode", "INVALID_FORMAT" }, { "success", false } };
    const auto deep = nested (50000);
    EXPECT_EQ (call ("project.load", { { "filePath", deep } }), refused);
    // 1001 and 1000 pin the limit from both sides: a thousand levels still load, one more is
    // refused with the same reply as 50000.
    EXPECT_EQ (call ("project.load", { { "filePath", nested (1001) } }), refused);
    EXPECT_EQ (loadAsync (deep).value ("status", ""), "error");
    EXPECT_EQ (call ("project.load", { { "filePath", nested (1000) } }), json ({ { "success", true } }));
    expectStillAnswering();
}

TEST_F (HostileProjectServer, TextThatIsNotUnicodeReadsAsReplacementCharacters)
{
    // The letters around the mark stay in place, so the result shows that the bad reference was
    // replaced where it stood and the rest of the name kept.
    const auto saved = textOf (saveProject ("plain.edit", "A_MARK_B", pathOf ("clip.wav")));
    ASSERT_NE (saved.find ("A_MARK_B"), std::string::npos);

    // In order: the first surrogate, the last one in lower-case hex, 0xDC00 written in decimal,
    // one past the highest code point 0x10FFFF, and a number too large for 32 bits.
    for (const std::string reference : { "&#xD800;", "&#xdfff;", "&#56320;", "&#x110000;", "&#99999999999;" })
    {
        SCOPED_TRACE (reference);
        const auto path = pathOf ("bad.edit");
        auto text = saved;
        // Replaces the mark wherever the project holds it. The search resumes at the inserted
        // reference, which does not contain the mark, so the loop ends.
        for (auto at = text.find ("_MARK_"); at != std::string::npos; at = text.find ("_MARK_", at))
            text.replace (at, 6, reference);
        std::ofstream (path, std::ios::binary) << text;

        EXPECT_EQ (call ("project.load", { { "filePath", path } }), json ({ { "success", true } }));
        const auto tracks = call ("track.list");
        ASSERT_FALSE (tracks.empty());
        // EF BF BD is U+FFFD in UTF-8. The literal is split because B is a hex digit and would
        // otherwise be read as part of the last escape.
        EXPECT_EQ (tracks[0].value ("name", ""), "A\xEF\xBF\xBD" "B");
        EXPECT_EQ (call ("track.info", { { "trackId", tracks[0].value ("id", "") } }).value ("name", ""), "A\xEF\xBF\xBD" "B");
    }
}

TEST_F (HostileProjectServer, AProjectPathWithANulIsNotFound)
{
    const auto path = saveProject ("song.edit", "Bass", pathOf ("clip.wav"));
    const auto cut = path + std::string (1, '\0') + "x";
    EXPECT_EQ (call ("project.load", { { "filePath", cut } }), json ({ { "errorCode", "FILE_NOT_FOUND" }, { "success", false } }));
    EXPECT_EQ (loadAsync (cut).value ("status", ""), "error");
    EXPECT_EQ (call ("project.save", { { "filePath", cut } }), json ({ { "success", false } }));
    // The uncut path loads after the refused save, so the project file is still usable and the NUL
    // was the reason for the refusals above.
    EXPECT_EQ (call ("project.load", { { "filePath", path } }), json ({ { "success", true } }));
}
} // namespace
