/*
 * Parses the start of a RIFF WAVE file into a layout and rewrites its size fields in place to
 * match the length on disk. repairWave takes the layout from the caller's header bytes or else
 * from the file itself, rounds the audio down to whole blocks and compares the result with what
 * the header says. Where they differ it truncates, writes the fields and syncs, in that order.
 * Every check comes before the first change, so a file is altered only when the outcome is
 * Repaired or, after a step that went wrong midway, Failed.
 */
#include "WavRepair.h"

#include "WavFile.h"
#include "posix/File.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvendo {
namespace {

using platform::readLe16;
using platform::readLe32;

// Far more than any header a take writes; a data chunk further in is not looked for.
constexpr int64_t kLongestHead = 65536;

// Needs four readable bytes at `at`. The compare is exact, so the format chunk must be asked for
// as "fmt " with its trailing space.
bool idIs(const uint8_t* at, const char* id)
{
    return std::memcmp(at, id, 4) == 0;
}

// One block holds one frame of these: the audio length is their frame count.
bool blockIsFrame(uint16_t tag)
{
    return tag == platform::WAVE_FORMAT_PCM || tag == 0x0003 /* IEEE float */ || tag == platform::WAVE_FORMAT_ALAW ||
           tag == platform::WAVE_FORMAT_MULAW || tag == 0xFFFE /* extensible */;
}

// Frames in `dataBytes` of whole blocks; -1 when the format does not say.
int64_t framesIn(const WaveLayout& layout, int64_t dataBytes)
{
    // The divisor is not 0: every layout that reaches this point went through readWaveLayout,
    // which refuses a format with nBlockAlign 0.
    const int64_t blocks = dataBytes / layout.format.nBlockAlign;
    if (blockIsFrame(layout.format.wFormatTag))
        return blocks;
    if (layout.samplesPerBlock > 0)
        return blocks * layout.samplesPerBlock;
    // Callers take -1 as unknown: durationMsOf falls back to the byte rate and repairWave leaves
    // the fact chunk alone.
    return -1;
}

// Prefers the exact frame count and falls back to the average byte rate; 0 when neither is usable.
// Adding half the divisor rounds to the nearest millisecond: 12 frames at 8000 Hz are (12000 +
// 4000) / 8000 = 2 ms, for an exact 1.5.
int64_t durationMsOf(const WaveLayout& layout, int64_t dataBytes)
{
    const int64_t frames = framesIn(layout, dataBytes);
    if (frames >= 0 && layout.format.nSamplesPerSec > 0)
        return (frames * 1000 + layout.format.nSamplesPerSec / 2) / layout.format.nSamplesPerSec;
    if (layout.format.nAvgBytesPerSec > 0)
        return (dataBytes * 1000 + layout.format.nAvgBytesPerSec / 2) / layout.format.nAvgBytesPerSec;
    return 0;
}

// The byte counts and the duration stay 0 unless the caller fills them in afterwards.
WaveRepair outcome(RepairOutcome what, std::string reason = {})
{
    WaveRepair r;
    r.outcome = what;
    r.reason = std::move(reason);
    return r;
}

std::string systemError(const std::string& what, int error)
{
    return what + "：" + platform::systemErrorText(error);
}

// All of `bytes` at `offset` through pread or pwrite, whatever they take per call;
// a file that ends first fails with EIO.
template <typename Transfer>
bool wholeAt(Transfer transfer, int fd, int64_t offset, uint8_t* bytesAt, int64_t bytes)
{
    int64_t done = 0;
    while (done < bytes) {
        const ssize_t n = transfer(fd, bytesAt + done, static_cast<size_t>(bytes - done), offset + done);
        // A signal came in before any byte moved, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A transfer of 0 bytes does not set errno. EIO gives the callers something definite
            // to put in their error text.
            errno = n == 0 ? EIO : errno;
            return false;
        }
        done += n;
    }
    return true;
}

bool readAt(int fd, int64_t offset, uint8_t* into, int64_t bytes)
{
    return wholeAt(::pread, fd, offset, into, bytes);
}

bool writeAt(int fd, int64_t offset, uint32_t value)
{
    uint8_t field[4];
    put32(field, value);
    return wholeAt([](int to, const uint8_t* from, size_t count, off_t at) { return ::pwrite(to, from, count, at); },
                   fd, offset, field, 4);
}

// The same bytes, the RIFF size and the data size aside.
bool sameHeader(std::span<const uint8_t> file, std::span<const uint8_t> take)
{
    // Passing this check also tells repairWave that `file` holds at least take.size() bytes, which
    // its later reads of the size fields rely on.
    if (file.size() < take.size())
        return false;
    // A take's header ends right where the audio starts, so its last four bytes are the data size.
    // With a 44-byte header, bytes 4 to 7 and 40 to 43 are not compared.
    const size_t dataSizeAt = take.size() - 4;
    for (size_t i = 0; i < take.size(); ++i) {
        const bool sizeField = (i >= 4 && i < 8) || i >= dataSizeAt;
        if (!sizeField && file[i] != take[i])
            return false;
    }
    return true;
}

// Owns the file descriptor, so each early return in repairWave closes it. A negative value stands
// for a failed open and is not closed; copying is disabled because two owners would close the same
// number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// Walks the chunks from byte 12 and stops at the data chunk, so a format chunk must come before
// it. In a plain header the format chunk at 12 has 16 bytes, the data chunk follows at 12 + 8 + 16
// = 36, and the audio starts at 44.
std::optional<WaveLayout> readWaveLayout(std::span<const uint8_t> head, std::string& why)
{
    if (head.size() < 12 || !idIs(head.data(), "RIFF") || !idIs(head.data() + 8, "WAVE")) {
        why = "不是 RIFF WAVE 文件";
        return std::nullopt;
    }
    WaveLayout layout;
    layout.riffSize = readLe32(head.data() + 4);
    bool haveFormat = false;
    size_t at = 12;
    while (at + 8 <= head.size()) {
        const uint8_t* chunk = head.data() + at;
        const uint32_t size = readLe32(chunk + 4);
        if (idIs(chunk, "data")) {
            if (!haveFormat) {
                why = "数据块之前没有格式块 (fmt)";
                return std::nullopt;
            }
            layout.dataOffset = static_cast<int64_t>(at) + 8;
            // Taken as written, without comparing it to the bytes present: `head` need not contain
            // the audio, and after an interrupted take the number may be stale.
            layout.dataSize = size;
            return layout;
        }
        if (idIs(chunk, "fmt ")) {
            if (size < 16 || at + 8 + size > head.size()) {
                why = "格式块 (fmt) 不完整";
                return std::nullopt;
            }
            // A 16-byte block (no cbSize) reads as one with cbSize 0.
            uint8_t block[platform::kWaveFormatExBytes] = {};
            // Copies no more than the buffer holds. Longer format blocks lose their extra bytes
            // here, so samplesPerBlock is read from the chunk itself further down.
            std::memcpy(block, chunk + 8, std::min<size_t>(size, sizeof block));
            platform::WaveFormatEx::parse(block, layout.format);
            if (size < platform::kWaveFormatExBytes)
                layout.format.cbSize = 0;
            const bool perBlock = layout.format.wFormatTag == platform::WAVE_FORMAT_ADPCM ||
                                  layout.format.wFormatTag == platform::WAVE_FORMAT_IMA_ADPCM ||
                                  layout.format.wFormatTag == platform::WAVE_FORMAT_GSM610;
            // The count is the first two extra bytes, which needs 18 + 2 = 20 bytes of chunk. If
            // they are absent samplesPerBlock stays 0 and framesIn answers -1.
            if (perBlock && layout.format.cbSize >= 2 && size >= 20)
                layout.samplesPerBlock = readLe16(chunk + 8 + platform::kWaveFormatExBytes);
            if (layout.format.nBlockAlign == 0) {
                why = "格式块 (fmt) 的块大小 (nBlockAlign) 为 0";
                return std::nullopt;
            }
            haveFormat = true;
        } else if (idIs(chunk, "fact") && size >= 4) {
            layout.factOffset = static_cast<int64_t>(at) + 8;
        }
        at += 8 + size + (size & 1);
    }
    why = "文件开头找不到数据块 (data)";
    return std::nullopt;
}

WaveRepair repairWave(const std::string& path, std::span<const uint8_t> takeHeader)
{
    // Not even opened when it is plainly no regular file: opening a device can have effects.
    int error = 0;
    switch (platform::pathKindAt(path, error)) {
    case platform::PathKind::Regular:
        break;
    case platform::PathKind::Missing:
        return outcome(RepairOutcome::Missing, "文件不存在");
    case platform::PathKind::Unknown:
        return outcome(RepairOutcome::Failed, systemError("无法查看文件", error));
    default:
        return outcome(RepairOutcome::NotWave, "不是普通文件");
    }
    // The path may have changed since the check above. O_NOFOLLOW makes the open fail on a
    // symbolic link, and O_NONBLOCK keeps it from waiting on a device.
    const Descriptor file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return errno == ENOENT ? outcome(RepairOutcome::Missing, "文件不存在")
                               : outcome(RepairOutcome::Failed, systemError("无法打开文件", errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return outcome(RepairOutcome::Failed, systemError("无法查看文件", errno));
    // Repeats the file type check on the opened descriptor, which can no longer be swapped for
    // something else.
    if (!S_ISREG(st.st_mode))
        return outcome(RepairOutcome::NotWave, "不是普通文件");
    // Measured once, and all sizes below derive from it. Audio appended by a writer after this
    // point would not be counted.
    const int64_t length = st.st_size;

    std::vector<uint8_t> head(static_cast<size_t>(std::min(length, kLongestHead)));
    if (!readAt(file.get(), 0, head.data(), static_cast<int64_t>(head.size())))
        return outcome(RepairOutcome::Failed, systemError("无法读取文件头", errno));

    std::string why;
    std::optional<WaveLayout> layout;
    if (!takeHeader.empty()) {
        // A power cut soon after the start can leave the new file empty: nothing to mend.
        if (length == 0)
            return outcome(RepairOutcome::NotWave, "文件是空的：录音的数据没有来得及写到磁盘上");
        if (!sameHeader(head, takeHeader))
            return outcome(RepairOutcome::Changed, length < int64_t(takeHeader.size())
                                                       ? "文件比录音写入的文件头还短"
                                                       : "文件头已不是这次录音写入的（文件被其他程序改写过）");
        layout = readWaveLayout(takeHeader, why);
        // The header must end exactly at its data chunk; otherwise the four bytes sameHeader
        // skipped at the end would not be the data size.
        if (!layout || layout->dataOffset != int64_t(takeHeader.size()))
            return outcome(RepairOutcome::Failed, "录音记录中的文件头无效");
        // The file's own sizes, to tell whether they need mending.
        layout->riffSize = readLe32(head.data() + 4);
        layout->dataSize = readLe32(head.data() + layout->dataOffset - 4);
    } else {
        layout = readWaveLayout(head, why);
        if (!layout)
            return outcome(RepairOutcome::NotWave, why);
        // A file that describes itself (a finished take, or other chunks after the audio) stays as it is.
        if (int64_t(layout->riffSize) + 8 == length && layout->dataOffset + int64_t(layout->dataSize) <= length) {
            WaveRepair fine = outcome(RepairOutcome::AlreadyWhole);
            fine.dataBytes = layout->dataSize;
            fine.durationMs = durationMsOf(*layout, fine.dataBytes);
            return fine;
        }
    }
    if (length < layout->dataOffset)
        return outcome(RepairOutcome::NotWave, "文件在数据块之前就结束了");

    const int64_t block = layout->format.nBlockAlign;
    const int64_t onDisk = length - layout->dataOffset;
    // Integer division drops the partial block: 1003 bytes in blocks of 4 give 1000, and the other
    // 3 become cutBytes.
    const int64_t whole = onDisk / block * block;
    // This one test covers both casts below, because the data size is smaller than the RIFF size.
    if (layout->dataOffset + whole - 8 > int64_t(UINT32_MAX))
        return outcome(RepairOutcome::Failed, "文件超过了 WAV 格式的 4 GiB 上限");
    const auto riff = static_cast<uint32_t>(layout->dataOffset + whole - 8);
    const auto data = static_cast<uint32_t>(whole);
    const int64_t frames = framesIn(*layout, whole);
    const bool mendFact = layout->factOffset >= 0 && frames >= 0 && frames <= int64_t(UINT32_MAX);

    WaveRepair result;
    result.dataBytes = whole;
    result.cutBytes = onDisk - whole;
    result.durationMs = durationMsOf(*layout, whole);
    // The short circuit matters: factOffset may be -1 when mendFact is false.
    const bool factRight = !mendFact || readLe32(head.data() + layout->factOffset) == uint32_t(frames);
    if (result.cutBytes == 0 && layout->riffSize == riff && layout->dataSize == data && factRight) {
        result.outcome = RepairOutcome::AlreadyWhole;
        return result;
    }

    // Cut before the sizes are written, so that the new header is not put on a file that still has
    // the partial block.
    if (result.cutBytes > 0 && ::ftruncate(file.get(), layout->dataOffset + whole) != 0)
        return outcome(RepairOutcome::Failed, systemError("无法截去不完整的块", errno));
    // The fields go out one by one, and a failure leaves the earlier ones written. The file
    // length, from which a later run works out the sizes again, is already final.
    if (!writeAt(file.get(), 4, riff) || !writeAt(file.get(), layout->dataOffset - 4, data) ||
        (mendFact && !writeAt(file.get(), layout->factOffset, uint32_t(frames))))
        return outcome(RepairOutcome::Failed, systemError("无法写入文件头", errno));
    // Repaired is reported only once the kernel confirms the data reached the disk; closing the
    // file would not promise that.
    if (::fsync(file.get()) != 0)
        return outcome(RepairOutcome::Failed, systemError("无法把修复同步到磁盘 (fsync)", errno));
    result.outcome = RepairOutcome::Repaired;
    return result;
}

} // namespace tarvendo
