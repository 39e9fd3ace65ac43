#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvendo {

// One process among all that ran: a pid is reused, but not together with the
// process's start time (clock ticks since boot) within the same boot.
struct ProcessIdentity {
    int32_t pid = 0;
    uint64_t startTicks = 0;
    std::string bootId; // /proc/sys/kernel/random/boot_id

    // This process; a pid of 0 when /proc cannot tell.
    static ProcessIdentity current();
    // Whether the process is still running (a zombie has finished), in this boot.
    bool running() const;
    bool operator==(const ProcessIdentity&) const = default;
};

// What a running take keeps on the disk so that a later start can finish its file
// when the process dies before the take ends.
struct TakeRecord {
    ProcessIdentity owner;
    std::string path;               // absolute, with no symbolic link in it
    uint64_t device = 0;            // st_dev and st_ino of the file at the start
    uint64_t inode = 0;
    std::vector<uint8_t> header;    // as the take wrote it (EncoderWAV::takeHeader)

    std::string text() const;
    // A record read back is outside input: nullopt, with `why`, for anything but
    // what text() writes with values that make sense.
    static std::optional<TakeRecord> parse(std::string_view text, std::string& why);
};

// Where the records are: $XDG_STATE_HOME/Tarvendo, or ~/.local/state/Tarvendo.
std::string takeRecordFolder();

// The record of the take that runs now. It is written whole (a temporary file
// renamed over, both synced) and holds a lock while the take runs, which the kernel
// drops when the process dies; end() removes it.
class TakeRecordFile {
public:
    TakeRecordFile() = default;
    ~TakeRecordFile() { end(); }
    TakeRecordFile(const TakeRecordFile&) = delete;
    TakeRecordFile& operator=(const TakeRecordFile&) = delete;

    // Writes the record of a take of this process into `folder` (made when missing).
    // False, with lastError(), when it could not: the take then runs without one.
    bool begin(const std::string& folder, const std::string& outputPath, std::vector<uint8_t> header);
    // Removes the record; nothing when there is none.
    void end();
    bool active() const { return m_fd >= 0; }
    const std::string& lastError() const { return m_lastError; }

    // Test seam: writes `record` as it stands and leaves it as a crash leaves one.
    static bool plant(const std::string& folder, const TakeRecord& record);

private:
    bool write(const std::string& folder, const TakeRecord& record);

    int m_dirFd = -1;
    int m_fd = -1;
    std::string m_name;
    std::string m_lastError;
};

} // namespace tarvendo
