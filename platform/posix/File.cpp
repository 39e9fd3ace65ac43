#include "posix/File.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvendo::platform {

File::~File()
{
    close();
}

bool File::createForWriting(const std::string& path)
{
    close();
    if (path.empty())
        return false;
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    m_fd = fd;
    return m_fd >= 0;
}

void File::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int64_t File::write(const void* data, int64_t byteCount)
{
    auto* bytes = static_cast<const char*>(data);
    int64_t done = 0;
    while (done < byteCount) {
        ssize_t n = ::write(m_fd, bytes + done, static_cast<size_t>(byteCount - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? done : -1;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

bool File::writeAt(int64_t offset, const void* data, int64_t byteCount)
{
    auto* bytes = static_cast<const char*>(data);
    int64_t done = 0;
    while (done < byteCount) {
        ssize_t n = ::pwrite(m_fd, bytes + done, static_cast<size_t>(byteCount - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

int64_t File::seek(int64_t distance, Origin origin)
{
    const int whence = origin == Origin::Begin ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
    return ::lseek(m_fd, distance, whence);
}

int64_t File::size() const
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return -1;
    return st.st_size;
}

int64_t fileSizeAt(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return st.st_size;
}

} // namespace tarvendo::platform
