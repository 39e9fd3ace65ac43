#pragma once
#include <cstdint>
#include <string>

namespace tarvendo::platform {

// A file opened for writing through POSIX calls. -1 stands for "no file",
// as the callers above expect from a failed open.
class File {
public:
    enum class Origin { Begin, Current, End };

    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Creates or truncates `path` for writing. Others may read it meanwhile;
    // the permissions are 0666 less the process umask. False on failure.
    bool createForWriting(const std::string& path);
    void close();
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

private:
    int m_fd = -1;
};

// Size in bytes of the file at `path`, or -1 when it cannot be read.
int64_t fileSizeAt(const std::string& path);

} // namespace tarvendo::platform
