// The record a take keeps while it runs, and what the next start makes of the
// records of takes whose process died: each file mended or left alone, each told once.
#include "AlsaTestConfig.h"
#include "FileFedSource.h"
#include "CutTakes.h"
#include "EncoderWAV.h"
#include "KnownSignal.h"
#include "MessageWindow.h"
#include "RecordingSession.h"
#include "TakeRecord.h"
#include "TempDir.h"
#include "WaveInRecorder.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvendo {
namespace {

using test::parseWav;
using test::readAll;
using testing::TempDir;

// Returns an empty string when the file cannot be opened, so a deleted file compares equal to an
// empty expectation, and no error is raised here.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates in place: an existing file keeps its inode, which the cases below rely on when they
// alter a take without replacing it. The temporary stream is closed at the end of the statement,
// so the bytes can be read back straight away.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Names come in whatever order readdir gives, and a folder that does not exist counts as empty.
// Callers look at the count or search by content, never by position.
std::vector<std::string> recordsIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// This process at another time: the same pid, another start.
ProcessIdentity deadOwner()
{
    // The pid belongs to a live process, this one, so a check of the pid alone would take the
    // owner for running. Just the start time, one tick off, says that it is gone.
    ProcessIdentity dead = ProcessIdentity::current();
    dead.startTicks += 1;
    return dead;
}

// The records go to a state folder of the test's own.
class CutTakesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* previous = std::getenv("XDG_STATE_HOME"))
            m_previousState = previous;
        ::setenv("XDG_STATE_HOME", m_dir.file("state").c_str(), 1);
        m_folder = m_dir.file("state/Tarvendo");
        // Stops the test if the variable did not take effect, since the records would otherwise be
        // planted and sought in different folders.
        ASSERT_EQ(takeRecordFolder(), m_folder);
    }
    void TearDown() override
    {
        // A variable that was unset must be unset again; setting it to an empty string would leave
        // a different environment for the tests that follow.
        if (m_previousState)
            ::setenv("XDG_STATE_HOME", m_previousState->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
    }

    // A take of 1.5 s at 44.1 kHz stereo through the real encoder, left as a killed
    // process leaves it (the header refreshed at one second), and its record.
    TakeRecord cutTake(const std::string& name, size_t tornBytes = 0)
    {
        const std::string path = m_dir.file(name);
        EncoderWAV enc;
        enc.SetPCMFormat(44100, 2, "", "");
        EXPECT_EQ(enc.Encoder_EncoderInit(44100, 2, path), EncoderWAV::kOk);
        std::vector<int16_t> buffer(4410 * 2);
        // The product outgrows 16 bits (the last one is 8819 * 37 = 326303) and wraps in the cast;
        // a varying pattern is enough here.
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = int16_t(i * 37);
        // Each pass writes 4410 frames of 4 bytes, 17640 bytes. Fifteen passes make 66150 frames,
        // which is 1.5 s at 44100 Hz, or 264600 bytes of audio.
        for (int i = 0; i < 15; ++i) {
            int32_t used = 0;
            EXPECT_EQ(enc.Encoder_Encode(buffer.data(), int32_t(buffer.size() * 2), used), EncoderWAV::kOk);
        }
        // The bytes are read while the encoder is still open, because closing it may finish the
        // file. With tornBytes = 3 the audio is 264603 bytes long, three bytes past a whole 4-byte
        // frame.
        const std::string cut = contents(path) + std::string(tornBytes, '\x5A');
        TakeRecord record;
        record.owner = deadOwner();
        // Taken before the close as well, so that the record holds the header of a take still
        // running.
        record.header = enc.takeHeader();
        enc.Encoder_EncoderClose();
        // Puts the unfinished bytes back over the closed file. This has to follow the close, or
        // the encoder could still write to the file afterwards.
        writeFile(path, cut);
        record.path = path;
        // The device and inode are read last, from the file as it is left, so a record planted
        // unchanged matches the file on disk.
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        record.device = st.st_dev;
        record.inode = st.st_ino;
        return record;
    }

    TempDir m_dir{"tarvendo-cut"};
    std::string m_folder;
    // Empty when the variable was not set before the test, which is not the same as set to an
    // empty string.
    std::optional<std::string> m_previousState;
};

TEST(TakeRecordText, AValidRecordReadsBackAndAnythingElseIsRefused)
{
    TakeRecord good;
    // The values here are made up, and so are the path, device and inode: parsing judges the text
    // alone and needs no such file or process.
    good.owner = {4242, 123456, "0123abcd-0000-4000-8000-0123456789ab"};
    good.path = "/home/user/录音/a \\ b\nc.wav"; // a name may hold anything but NUL and '/'
    good.device = 2049;
    good.inode = 77;
    // The header comes from a real encoder because the parser also checks that it is a WAV header;
    // a block of zeros is refused in the cases below.
    EncoderWAV enc;
    TempDir dir("tarvendo-record");
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, dir.file("h.wav")), EncoderWAV::kOk);
    good.header = enc.takeHeader();
    enc.Encoder_EncoderClose();
    const std::string text = good.text();
    std::string why;
    const auto back = TakeRecord::parse(text, why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->owner, good.owner);
    EXPECT_EQ(back->path, good.path);
    EXPECT_EQ(back->device, good.device);
    EXPECT_EQ(back->inode, good.inode);
    EXPECT_EQ(back->header, good.header);

    // Changes the first match only. A pattern that is not found fails the test, otherwise the
    // unchanged, valid text would go to the parser and the case would no longer test what it
    // names.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    // Goes through text() so that the path is escaped properly and the record is well formed; the
    // path itself is then the one thing left to refuse.
    auto withPath = [&](const std::string& path) {
        TakeRecord r = good;
        r.path = path;
        return r.text();
    };
    auto withHeader = [&](std::vector<uint8_t> header) {
        TakeRecord r = good;
        r.header = std::move(header);
        return r.text();
    };
    // One byte more than the encoder's header, so its last byte would be the first byte of audio.
    std::vector<uint8_t> longerHeader = good.header;
    longerHeader.push_back(0);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another magic", replaced("tarvendo-take 1", "tarvendo-take 2")},
        {"a relative path", withPath("take.wav")},
        {"a path through ..", withPath("/home/user/../root/take.wav")},
        {"a path with .", withPath("/home/./take.wav")},
        {"a doubled slash", withPath("/home//take.wav")},
        {"a folder path", withPath("/home/")},
        {"an unknown escape", replaced("\\n", "\\t")},
        {"pid 0", replaced("pid 4242", "pid 0")},
        {"pid 1", replaced("pid 4242", "pid 1")},
        {"a negative pid", replaced("pid 4242", "pid -4242")},
        {"a pid past the limit", replaced("pid 4242", "pid 4194305")},
        {"a padded number", replaced("inode 77", "inode 077")},
        {"a bad boot id", replaced("boot 0123abcd", "boot 0123ABCD")},
        {"a missing field", replaced("device 2049\n", "")},
        {"fields swapped", replaced("device 2049\ninode 77", "inode 77\ndevice 2049")},
        {"a field twice", replaced("inode 77\n", "inode 77\ninode 77\n")},
        {"trailing text", text + "more\n"},
        {"no last newline", text.substr(0, text.size() - 1)},
        {"odd hex", replaced("header 5249", "header 524")},
        {"a space in the hex", replaced("header 5249", "header 52 49")},
        {"upper-case hex", replaced("header 5249", "header 5249AB")},
        {"a header that is no WAV", withHeader(std::vector<uint8_t>(44, 0))},
        {"a header running into the audio", withHeader(longerHeader)},
        {"a control character", replaced("pid 4242", "pid 42\t42")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that a reason left by an earlier case cannot pass for this
        // one's.
        std::string reason;
        EXPECT_FALSE(TakeRecord::parse(c.text, reason));
        EXPECT_FALSE(reason.empty());
    }
}

// A record read back from the disk, each case in a fresh folder: what the next
// start does with it, what it says, and that it says so once.
TEST_F(CutTakesTest, EachCutTakeIsMendedOrLeftAloneAndToldOnce)
{
    struct Case {
        const char* what;
        // Called when the case's turn comes, not when the table is built: the cases share one
        // record folder, and each expects to find a single record there.
        std::function<std::string()> plant; // returns the file whose bytes are then checked
        CutTake::Kind kind;
        std::vector<std::string> said; // parts of the line for the user
        bool mended;                   // else the file is as it was planted
    };
    // Set anew by each plant and compared after the recovery for files that must stay as they
    // were.
    std::string plantedBytes;
    auto plantRecord = [&](const TakeRecord& r) {
        EXPECT_TRUE(TakeRecordFile::plant(m_folder, r));
        plantedBytes = contents(r.path);
        return r.path;
    };
    const Case cases[] = {
        {"killed mid-take, a torn frame", [&] { return plantRecord(cutTake("killed.wav", 3)); },
         CutTake::Kind::Mended, {"killed.wav", "已修复", "1.500 秒", "3 字节"}, true},
        {"after a power cut: another boot", [&] {
             // Device and inode count only within one boot. Here the inode is wrong on purpose and
             // the take must still be mended, while the same mismatch under the current boot, in
             // the replaced case below, leaves the file alone.
             TakeRecord r = cutTake("power.wav");
             r.owner.bootId = "00000000-0000-4000-8000-000000000000";
             r.inode += 1; // the disk was mounted again: its numbers may have changed
             return plantRecord(r);
         }, CutTake::Kind::Mended, {"power.wav", "已修复", "1.500 秒"}, true},
        {"rewritten in place by another program", [&] {
             TakeRecord r = cutTake("rewritten.wav");
             std::string bytes = contents(r.path);
             // Byte 24 is the low byte of the sample rate: 44100 is 0xAC44, and this makes it
             // 0xAC22, or 44066. Path, inode and length stay the same, so the difference lies in
             // the header bytes.
             bytes[24] = '\x22'; // another rate in the format chunk
             writeFile(r.path, bytes);
             return plantRecord(r);
         }, CutTake::Kind::LeftAlone, {"rewritten.wav", "未作修改", "其他程序"}, false},
        {"replaced under its name", [&] {
             TakeRecord r = cutTake("replaced.wav");
             const std::string bytes = contents(r.path);
             // The copy has the same bytes, and both files exist at once, so the renamed one is
             // sure to have another inode. Nothing but that number tells it from the recorded
             // file.
             writeFile(r.path + ".new", bytes);
             EXPECT_EQ(::rename((r.path + ".new").c_str(), r.path.c_str()), 0);
             return plantRecord(r);
         }, CutTake::Kind::LeftAlone, {"replaced.wav", "未作修改", "替换"}, false},
        {"deleted since", [&] {
             TakeRecord r = cutTake("deleted.wav");
             // Planted while the file still exists, because plantRecord reads its bytes; the
             // expectation is then cleared to match a missing file.
             plantRecord(r);
             ::unlink(r.path.c_str());
             plantedBytes.clear();
             return r.path;
         }, CutTake::Kind::LeftAlone, {"deleted.wav", "不存在"}, false},
        {"a damaged record", [&] {
             ::mkdir(m_dir.file("state").c_str(), 0700);
             ::mkdir(m_folder.c_str(), 0700);
             // The text stops after the pid, so no path can be read from it and the line for the
             // user names the record file instead. The folders are made by hand since
             // TakeRecordFile::plant is not used; mkdir failing on an existing folder does no
             // harm.
             writeFile(m_folder + "/take-1-2-3.rec", "tarvendo-take 1\npid 99\n");
             plantedBytes.clear();
             return m_dir.file("none"); // no file is made for it
         }, CutTake::Kind::BadRecord, {"take-1-2-3.rec", "无效"}, false},
        {"a record that is a link", [&] {
             const TakeRecord r = cutTake("linked.wav");
             ::mkdir(m_dir.file("state").c_str(), 0700);
             ::mkdir(m_folder.c_str(), 0700);
             // The target is a valid record of a take that could be mended, so the refusal can
             // only come from the link.
             writeFile(m_dir.file("elsewhere.rec"), r.text());
             EXPECT_EQ(::symlink(m_dir.file("elsewhere.rec").c_str(), (m_folder + "/take-5-6-7.rec").c_str()), 0);
             plantedBytes = contents(r.path);
             return r.path;
         }, CutTake::Kind::BadRecord, {"take-5-6-7.rec", "符号链接"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.plant();
        const std::vector<CutTake> found = recoverCutTakes();
        // An assertion, not an expectation, because found[0] is read next. It also shows that the
        // case before left no record behind.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].kind, c.kind);
        const std::string line = describeCutTake(found[0]);
        for (const std::string& part : c.said)
            EXPECT_NE(line.find(part), std::string::npos) << line << "\nlacks " << part;
        if (c.mended) {
            const auto v = parseWav(file);
            ASSERT_TRUE(v.valid);
            // The audio must come out as 264600 bytes, all fifteen buffers and not just those
            // counted at the last header refresh. The next check shows that a torn tail is cut
            // from the file, not merely left out of the sizes.
            EXPECT_EQ(v.dataSize, 15u * 4410 * 4);
            EXPECT_EQ(v.bytes.size(), v.dataOffset + v.dataSize);
            EXPECT_EQ(v.riffSize, v.bytes.size() - 8);
        } else {
            EXPECT_EQ(contents(file), plantedBytes);
        }
        EXPECT_TRUE(recordsIn(m_folder).empty()) << "the record is gone";
        EXPECT_TRUE(recoverCutTakes().empty()) << "told once";
    }
    // The prefix is 15 characters long. Had the target been removed, contents() would give an
    // empty string and the comparison would fail.
    EXPECT_EQ(contents(m_dir.file("elsewhere.rec")).substr(0, 15), "tarvendo-take 1") << "a link's target is not removed";
}

// One file-fed ALSA take through the session, whose record the next start must leave alone.
TEST_F(CutTakesTest, ARunningTakeKeepsARecordThatNoStartTouches)
{
    const testing::KnownSignal signal(0xC07, 2);
    testing::AlsaTestConfig config(m_dir.file("test.conf"));
    ASSERT_TRUE(testing::FileFedSource::install(config, signal, m_dir.file("input.raw"), 441000));
    auto engine = std::make_unique<WaveInRecorder>();
    // The session takes ownership, but the object stays where it is, so this pointer is good for
    // as long as the session lives.
    WaveInRecorder* rec = engine.get();
    RecordingSession session(std::move(engine));
    ASSERT_TRUE(rec->SelectDevice(testing::deviceNamed(*rec, testing::FileFedSource::kName)));

    // A dead take on the same file as the new one: the new take's file must not be touched for it.
    const TakeRecord stale = cutTake("take.wav");
    // Once the old file is unlinked, the same path will name the new take's file. A filesystem may
    // even give that file the freed inode, so device and inode alone need not tell the two apart.
    ASSERT_TRUE(TakeRecordFile::plant(m_folder, stale));
    ::unlink(stale.path.c_str());
    TakeSettings settings;
    settings.outputPath = m_dir.file("take.wav");
    ASSERT_TRUE(session.start(settings).ok());
    // The deadline ends the wait if the device delivers nothing; the assertion after the loop then
    // reports it. The input holds 441000 frames, 10 s at 44.1 kHz, so 1.5 s is well within it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session.recordedMs() < 1500 && std::chrono::steady_clock::now() < deadline)
        win::PumpMessages(std::chrono::milliseconds(20));
    ASSERT_GE(session.recordedMs(), 1500) << "the take did not run";

    // The live take's record names its file; a start now finds only the dead one.
    std::vector<std::string> records = recordsIn(m_folder);
    ASSERT_EQ(records.size(), 2u);
    std::string liveRecord;
    for (const std::string& name : records) {
        std::string why;
        const auto r = TakeRecord::parse(contents(m_folder + "/" + name), why);
        ASSERT_TRUE(r) << why;
        // Both records carry this process's pid, as deadOwner() changes the start time alone, so
        // the whole identity has to be compared.
        if (r->owner == ProcessIdentity::current())
            liveRecord = name;
    }
    ASSERT_FALSE(liveRecord.empty());
    const std::vector<CutTake> found = recoverCutTakes();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, CutTake::Kind::LeftAlone);
    EXPECT_NE(describeCutTake(found[0]).find("新的录音"), std::string::npos) << describeCutTake(found[0]);
    // The dead take's record is gone and the live one is still there, although both name the same
    // path.
    EXPECT_EQ(recordsIn(m_folder), std::vector<std::string>{liveRecord});
    EXPECT_TRUE(recoverCutTakes().empty());
    // Asking for the repair by hand must not get round the protection: the file is still being
    // written, so the request is refused with a reason that says so.
    const WaveRepair asked = repairOnRequest(settings.outputPath);
    EXPECT_EQ(asked.outcome, RepairOutcome::Failed);
    EXPECT_NE(asked.reason.find("正在录音"), std::string::npos) << asked.reason;

    const TakeSummary summary = session.stop();
    EXPECT_TRUE(summary.saved) << summary.reason;
    EXPECT_TRUE(recordsIn(m_folder).empty()) << "a take that ended removes its record";
    const auto v = parseWav(settings.outputPath);
    ASSERT_TRUE(v.valid);
    // With the sizes and the samples below, this shows that neither the recovery nor the refused
    // repair disturbed the file during the take.
    EXPECT_EQ(int64_t(v.dataSize), summary.bytes);
    // The span points into v.bytes, so v has to outlive it. Halving dataSize turns bytes into
    // 16-bit samples.
    std::span<const int16_t> data(reinterpret_cast<const int16_t*>(v.bytes.data() + v.dataOffset), v.dataSize / 2);
    // Every recorded frame must match the signal from its first frame on. The count is capped at
    // 441000 because the input file holds no more than that.
    EXPECT_EQ(signal.matchingFrames(data, 0), std::min<size_t>(size_t(summary.frames), 441000));
}

} // namespace
} // namespace tarvendo
