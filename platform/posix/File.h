#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarvendo::platform {

// What a path names; its last component is not followed when it is a symbolic link.
enum class PathKind { Missing, Regular, Directory, Fifo, Socket, CharDevice, BlockDevice, Symlink, Other, Unknown };

// The kind at `path` (lstat). Unknown when it cannot be looked at: `error` holds the errno then.
PathKind pathKindAt(const std::string& path, int& error);

// 0 when a new file could be made in `directory`: it exists, is a folder (or a link to
// one) and may be written and searched; else the errno that says why not. Touches nothing.
int canCreateFileIn(const std::string& directory);
// 0 when the existing file at `path` may be opened for writing, else the errno. Touches nothing.
int canWriteFile(const std::string& path);

// The errno's text as the system gives it (strerror), safe from any thread.
std::string systemErrorText(int error);

// A file opened for writing through POSIX calls. -1 stands for "no file",
// as the callers above expect from a failed open.
class File {
public:
    enum class Origin { Begin, Current, End };

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Creates `path`, or truncates it when it is a regular file, for writing. Others may
    // read it meanwhile; the permissions are 0666 less the process umask. Anything that
    // is not a regular file or a new name (a folder, a FIFO, a device, a socket, a
    // symbolic link) is refused without ever blocking: false, with refusedKind() saying
    // what it was. False on any failure, with lastErrno().
    bool createForWriting(const std::string& path);
    // Writes to a copy of the process's standard output (a pipe, a terminal or a file
    // that is not ours to truncate or seek). False when it is closed.
    bool openStandardOutput();
    // Closes the descriptor; false when close(2) reported an error (the descriptor is gone anyway).
    bool close();
    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }

    // Bytes written (all of them unless the disk refused), or -1 on an error before any byte.
    int64_t write(const void* data, int64_t byteCount);
    // Writes at an absolute offset without moving the file position; true when all bytes went.
    bool writeAt(int64_t offset, const void* data, int64_t byteCount);
    // New position, or -1 on failure.
    int64_t seek(int64_t distance, Origin origin);
    // Current size in bytes, or -1 on failure.
    int64_t size() const;
    // Cuts the file to `bytes` bytes; the position stays where it was.
    bool truncate(int64_t bytes);
    // Waits until the data and the sizes are on the disk (fsync).
    bool sync();

    // errno of the last failed call of this file; 0 after a successful open.
    int lastErrno() const { return m_errno; }
    // What createForWriting() found at the path when it refused it for not being a regular file.
    std::optional<PathKind> refusedKind() const { return m_refusedKind; }

    // Test seam: writes whose end would pass `fileBytes` bytes of file are cut there and
    // fail with ENOSPC, as on a full disk. A negative value turns it off (the default).
    // Kept across openings.
    void simulateDiskFullAt(int64_t fileBytes) { m_diskFullAt = fileBytes; }
    // Test seam: called before each write(2) or pwrite(2), and before each fsync(2), on
    // the calling thread (a test blocks in them to stall the disk). Kept across openings.
    void setFaultHooks(std::function<void()> beforeWrite, std::function<void()> beforeSync)
    {
        m_beforeWrite = std::move(beforeWrite);
        m_beforeSync = std::move(beforeSync);
    }

private:
    // Bytes of a write of `byteCount` at `offset` that the simulated disk still takes.
    int64_t roomAt(int64_t offset, int64_t byteCount) const;
    bool fail(int error);

    int m_fd = -1;
    int m_errno = 0;
    std::optional<PathKind> m_refusedKind;
    int64_t m_diskFullAt = -1;
    std::function<void()> m_beforeWrite;
    std::function<void()> m_beforeSync;
};

// Size in bytes of the file at `path`, or -1 when it cannot be read.
int64_t fileSizeAt(const std::string& path);

} // namespace tarvendo::platform
