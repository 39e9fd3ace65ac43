// A take cut off by a crash or a power cut, mended to the whole blocks on the disk;
// and the data of a running take put on the disk every few seconds.
#include "Noise.h"
#include "EncoderWAV.h"
#include "TempDir.h"
#include "WavRepair.h"
#include "acm/FormatCatalogue.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarvendo {
namespace {

using test::parseWav;
using test::readAll;
using testing::TempDir;

using testing::noise;

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                    std::streamsize(bytes.size()));
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

uint64_t inodeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A catalogue entry by family and detail text; PCM at the take's rate when the family is empty.
std::vector<uint8_t> formatBlock(int32_t rate, int16_t channels, const std::string& tag, const std::string& id)
{
    for (const auto& f : platform::formatsFor(rate, channels)) {
        if (f.formatTag == tag && f.formatId == id)
            return f.block;
    }
    ADD_FAILURE() << "not offered: " << tag << " " << id;
    return {};
}

struct CutTakeFiles {
    std::vector<uint8_t> takeHeader; // as the take wrote it
    std::vector<uint8_t> cut;        // what the process left: the file mid-take and a torn last write
    std::vector<uint8_t> finished;   // the same take, ended cleanly
};

// A take of `seconds` through the real encoder, in buffers of a tenth of a second:
// `cut` is the file as a process killed at that moment leaves it (the header
// refreshed only once a second), with `tornBytes` of a write that did not finish.
CutTakeFiles cutTake(const std::string& dir, int32_t rate, int16_t channels, const std::vector<uint8_t>& block,
                     double seconds, size_t tornBytes)
{
    CutTakeFiles files;
    EncoderWAV enc;
    if (!block.empty())
        enc.SetFormat(block.data(), int32_t(block.size()), "test", "test");
    else
        enc.SetPCMFormat(rate, channels, "", "");
    const std::string path = dir + "/take.wav";
    EXPECT_EQ(enc.Encoder_EncoderInit(rate, channels, path), EncoderWAV::kOk) << enc.LastError();
    files.takeHeader = enc.takeHeader();
    const auto samples = noise(size_t(seconds * rate) * size_t(channels), 11);
    const size_t buffer = size_t(rate / 10) * size_t(channels);
    for (size_t at = 0; at < samples.size(); at += buffer) {
        int32_t used = 0;
        const size_t count = std::min(buffer, samples.size() - at);
        EXPECT_EQ(enc.Encoder_Encode(samples.data() + at, int32_t(count * 2), used), EncoderWAV::kOk);
    }
    files.cut = readAll(path);
    for (size_t i = 0; i < tornBytes; ++i)
        files.cut.push_back(uint8_t(0xA5 ^ i));
    EXPECT_EQ(enc.Encoder_EncoderClose(), EncoderWAV::kOk);
    files.finished = readAll(path);
    return files;
}

TEST(WavRepair, ACutTakeIsMendedToEveryWholeBlockOnTheDisk)
{
    struct Case {
        const char* name;
        int32_t rate;
        int16_t channels;
        const char* tag; // empty: PCM
        const char* id;
        size_t tornBytes;
    } cases[] = {
        {"PCM, stale sizes only", 44100, 2, "", "", 0},
        {"PCM, a torn frame", 44100, 2, "", "", 3},
        {"PCM mono, a torn sample", 8000, 1, "", "", 1},
        {"IMA ADPCM, a torn block", 44100, 2, "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo", 1000},
        {"GSM 6.10 (odd blocks), a torn block", 8000, 1, "GSM 6.10", "8.000 kHz, Mono", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("tarvendo-repair");
        const auto block = *c.tag ? formatBlock(c.rate, c.channels, c.tag, c.id) : std::vector<uint8_t>{};
        const CutTakeFiles take = cutTake(dir.path(), c.rate, c.channels, block, 2.55, c.tornBytes);
        const size_t headerBytes = take.takeHeader.size();
        ASSERT_GT(take.cut.size(), headerBytes);
        const std::string path = dir.file("cut.wav");
        writeBytes(path, take.cut);
        const uint32_t staleData = get32(take.cut, headerBytes - 4);

        const WaveRepair r = repairWave(path, take.takeHeader);
        ASSERT_EQ(r.outcome, RepairOutcome::Repaired) << r.reason;
        const auto v = parseWav(path);
        ASSERT_TRUE(v.valid);
        const size_t onDisk = take.cut.size() - headerBytes - c.tornBytes;
        EXPECT_EQ(v.dataSize, onDisk) << "every whole block, not the " << staleData << " bytes of the last refresh";
        EXPECT_LT(staleData, onDisk);
        EXPECT_EQ(v.riffSize, v.bytes.size() - 8);
        EXPECT_EQ(v.bytes.size(), headerBytes + onDisk) << "the torn write is cut off";
        EXPECT_EQ(r.cutBytes, int64_t(c.tornBytes));
        EXPECT_EQ(r.dataBytes, int64_t(onDisk));
        platform::WaveFormatEx f;
        ASSERT_TRUE(platform::WaveFormatEx::parse(v.formatBlock, f));
        EXPECT_EQ(onDisk % f.nBlockAlign, 0u);
        // The blocks are the take's: the cleanly ended file begins with the same ones.
        ASSERT_GE(take.finished.size(), v.bytes.size());
        EXPECT_TRUE(std::equal(v.bytes.begin() + long(headerBytes), v.bytes.end(),
                               take.finished.begin() + long(headerBytes)));
        EXPECT_TRUE(std::equal(v.bytes.begin(), v.bytes.begin() + 4, take.finished.begin()));
        // 2.55 s were written; a codec holds back less than a block (46 ms at most here).
        EXPECT_LE(r.durationMs, 2550);
        EXPECT_GE(r.durationMs, *c.tag ? 2500 : 2550);

        // Mended once: a second look finds nothing to do and writes nothing.
        const auto before = readAll(path);
        const WaveRepair again = repairWave(path, take.takeHeader);
        EXPECT_EQ(again.outcome, RepairOutcome::AlreadyWhole);
        EXPECT_EQ(again.dataBytes, r.dataBytes);
        EXPECT_EQ(readAll(path), before);
    }
}

// What another program made of the file since the take: nothing of it is touched.
TEST(WavRepair, AFileThatIsNoLongerTheTakesIsLeftAlone)
{
    TempDir dir("tarvendo-repair");
    const CutTakeFiles take = cutTake(dir.path(), 44100, 2, {}, 1.5, 2);
    std::vector<uint8_t> newerFormat = take.cut; // same length, another rate in the format chunk
    put32(newerFormat, 24, 22050);
    put32(newerFormat, 28, 22050 * 4);
    std::vector<uint8_t> shorter(take.cut.begin(), take.cut.begin() + 30);
    const std::string text = "not a sound file at all, long enough to hold a header and more of it";

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        RepairOutcome outcome;
        const char* reason; // a part of it
    } cases[] = {
        {"rewritten with another format", newerFormat, RepairOutcome::Changed, "其他程序"},
        {"cut shorter than its header", shorter, RepairOutcome::Changed, "文件头"},
        {"replaced by text", std::vector<uint8_t>(text.begin(), text.end()), RepairOutcome::Changed, "其他程序"},
        {"empty: nothing had reached the disk", {}, RepairOutcome::NotWave, "空"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("changed.wav");
        writeBytes(path, c.bytes);
        const WaveRepair r = repairWave(path, take.takeHeader);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_EQ(readAll(path), c.bytes);
    }

    // Names that are no regular file are never opened, let alone written.
    const std::string target = dir.file("target.wav");
    writeBytes(target, take.cut);
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.wav").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    for (const char* name : {"link.wav", "fifo.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        const WaveRepair r = repairWave(dir.file(name), take.takeHeader);
        EXPECT_EQ(r.outcome, std::string(name) == "missing.wav" ? RepairOutcome::Missing : RepairOutcome::NotWave);
    }
    EXPECT_EQ(readAll(target), take.cut);
}

// Without a take's header (tarvendo-rec --repair): the file's own header is read.
TEST(WavRepair, AFileOnRequestIsMendedFromItsOwnHeader)
{
    TempDir dir("tarvendo-repair");
    // A foreign layout: a 16-byte format chunk, a fact chunk, the audio last.
    auto pcmWithFact = [](uint32_t audioBytes) {
        std::vector<uint8_t> b(56 + audioBytes, 0);
        std::memcpy(&b[0], "RIFF", 4);
        put32(b, 4, 1234); // stale
        std::memcpy(&b[8], "WAVEfmt ", 8);
        put32(b, 16, 16);
        const uint8_t fmt[16] = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
        std::memcpy(&b[20], fmt, 16);
        std::memcpy(&b[36], "fact", 4);
        put32(b, 40, 4);
        put32(b, 44, 7); // stale
        std::memcpy(&b[48], "data", 4);
        put32(b, 52, 8); // stale
        for (uint32_t i = 0; i < audioBytes; ++i)
            b[56 + i] = uint8_t(i * 7);
        return b;
    };
    {
        SCOPED_TRACE("PCM with a fact chunk, a torn frame");
        const std::string path = dir.file("fact.wav");
        writeBytes(path, pcmWithFact(4003));
        const WaveRepair r = repairWave(path);
        ASSERT_EQ(r.outcome, RepairOutcome::Repaired) << r.reason;
        const auto b = readAll(path);
        ASSERT_EQ(b.size(), 56u + 4000);
        EXPECT_EQ(get32(b, 4), b.size() - 8);
        EXPECT_EQ(get32(b, 44), 1000u) << "the fact chunk counts the frames";
        EXPECT_EQ(get32(b, 52), 4000u);
        EXPECT_EQ(r.durationMs, 23); // 1000 frames at 44.1 kHz
    }
    {
        SCOPED_TRACE("a complete file with a chunk after the audio");
        auto b = pcmWithFact(400);
        put32(b, 44, 100);
        put32(b, 52, 400);
        const uint8_t list[12] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
        b.insert(b.end(), list, list + 12);
        put32(b, 4, uint32_t(b.size() - 8));
        const std::string path = dir.file("complete.wav");
        writeBytes(path, b);
        const WaveRepair r = repairWave(path);
        EXPECT_EQ(r.outcome, RepairOutcome::AlreadyWhole) << r.reason;
        EXPECT_EQ(r.dataBytes, 400);
        EXPECT_EQ(readAll(path), b);
    }
    {
        SCOPED_TRACE("our own cut take, IMA ADPCM");
        const auto block = formatBlock(44100, 2, "IMA ADPCM", "44.100 kHz, 4 Bit, Stereo");
        const CutTakeFiles take = cutTake(dir.path(), 44100, 2, block, 1.5, 5);
        const std::string path = dir.file("ima.wav");
        writeBytes(path, take.cut);
        const WaveRepair r = repairWave(path);
        ASSERT_EQ(r.outcome, RepairOutcome::Repaired) << r.reason;
        EXPECT_EQ(r.cutBytes, 5);
        EXPECT_EQ(parseWav(path).dataSize % 2048, 0u);
    }
    const std::string text = "RIFF but nothing more that makes a WAVE file";
    writeBytes(dir.file("text.wav"), std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(repairWave(dir.file("text.wav")).outcome, RepairOutcome::NotWave);
    EXPECT_EQ(readAll(dir.file("text.wav")), std::vector<uint8_t>(text.begin(), text.end()));
}

// The disk gets the take's data every interval while it runs, from another thread,
// never after the closing; a failed sync ends the take as a failed write does.
TEST(DataSync, ARunningTakeIsPutOnTheDiskEveryInterval)
{
    TempDir dir("tarvendo-sync");
    const std::string path = dir.file("take.wav");
    std::mutex lock;
    std::vector<std::pair<uint64_t, int64_t>> syncs; // inode and size of the file each sync saw
    std::atomic<bool> onWriterThread{false};
    const auto writer = std::this_thread::get_id();
    EncoderWAV enc;
    enc.setDataSync(
        [&](int fd) {
            struct stat st {};
            ::fstat(fd, &st);
            onWriterThread = onWriterThread || std::this_thread::get_id() == writer;
            const std::lock_guard<std::mutex> hold(lock);
            syncs.emplace_back(st.st_ino, st.st_size);
            return 0;
        },
        std::chrono::milliseconds(20));
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, path), EncoderWAV::kOk);
    const auto samples = noise(4410 * 2, 3);
    auto syncCount = [&] {
        const std::lock_guard<std::mutex> hold(lock);
        return syncs.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (syncCount() < 5 && std::chrono::steady_clock::now() < deadline) {
        int32_t used = 0;
        ASSERT_EQ(enc.Encoder_Encode(samples.data(), int32_t(samples.size() * 2), used), EncoderWAV::kOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(syncCount(), 5u) << "no sync within 10 s";
    ASSERT_EQ(enc.Encoder_EncoderClose(), EncoderWAV::kOk);
    const size_t afterClose = syncCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // five intervals: none may come
    EXPECT_EQ(syncCount(), afterClose) << "no sync after the closing";
    EXPECT_FALSE(onWriterThread) << "the writer never waits for the disk";
    const std::lock_guard<std::mutex> hold(lock);
    for (size_t i = 0; i < syncs.size(); ++i) {
        EXPECT_EQ(syncs[i].first, inodeOf(path)) << "sync " << i << " was of the take's file";
        if (i > 0) {
            EXPECT_GE(syncs[i].second, syncs[i - 1].second);
        }
    }
    EXPECT_GT(syncs.back().second, 44) << "audio had reached the file";

    // The default is fdatasync every few seconds.
    EXPECT_LE(EncoderWAV::kDataSyncInterval, std::chrono::seconds(5));
}

TEST(DataSync, AFailedSyncEndsTheTakeAsAFailedWrite)
{
    TempDir dir("tarvendo-sync");
    EncoderWAV enc;
    enc.setDataSync([](int) { return EIO; }, std::chrono::milliseconds(10));
    ASSERT_EQ(enc.Encoder_EncoderInit(44100, 2, dir.file("take.wav")), EncoderWAV::kOk);
    const auto samples = noise(441 * 2, 5);
    int32_t result = EncoderWAV::kOk;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (result == EncoderWAV::kOk && std::chrono::steady_clock::now() < deadline) {
        int32_t used = 0;
        result = enc.Encoder_Encode(samples.data(), int32_t(samples.size() * 2), used);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(result, EncoderWAV::kWriteFailed) << "the failure was not reported within 10 s";
    EXPECT_NE(enc.LastError().find("fdatasync"), std::string::npos) << enc.LastError();
    EXPECT_EQ(enc.Encoder_EncoderClose(), EncoderWAV::kWriteFailed);
    EXPECT_NE(enc.LastError().find("fdatasync"), std::string::npos) << enc.LastError();
}

} // namespace
} // namespace tarvendo
