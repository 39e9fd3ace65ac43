/*
 * Wraps a POSIX descriptor for writing regular files, with helpers that examine paths and put
 * errno values into Chinese. Creation looks at the path, opens it without truncating, checks the
 * open descriptor and only then empties the file. System calls interrupted by a signal are
 * repeated, except close. Failures are kept in m_errno for the caller, and a simulated disk limit
 * and hooks let the write and sync paths be made to fail on purpose.
 */
#include "posix/File.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tarvendo::platform {
namespace {

PathKind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return PathKind::Regular;
    if (S_ISDIR(mode))
        return PathKind::Directory;
    if (S_ISFIFO(mode))
        return PathKind::Fifo;
    if (S_ISSOCK(mode))
        return PathKind::Socket;
    if (S_ISCHR(mode))
        return PathKind::CharDevice;
    if (S_ISBLK(mode))
        return PathKind::BlockDevice;
    if (S_ISLNK(mode))
        return PathKind::Symlink;
    return PathKind::Other;
}

} // namespace

// Uses lstat, so a symbolic link is reported as such and not as its target. Only ENOENT counts as
// Missing; other errors, such as a parent directory that may not be searched, give Unknown with
// the errno in `error`.
PathKind pathKindAt(const std::string& path, int& error)
{
    error = 0;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return kindOf(st.st_mode);
    error = errno;
    return error == ENOENT ? PathKind::Missing : PathKind::Unknown;
}

// Returns 0 or an errno. A new directory entry needs both write and search permission. The answer
// holds only for the moment of the call, so the creation itself can still fail.
int canCreateFileIn(const std::string& directory)
{
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return ::access(directory.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int canWriteFile(const std::string& path)
{
    return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

std::string systemErrorText(int error)
{
    // The system's texts are English without a Chinese locale; these are the ones a
    // recording meets, worded as the C library's Chinese catalogue words them.
    switch (error) {
    case EPERM: return "不允许的操作";
    case ENOENT: return "没有那个文件或目录";
    case EINTR: return "被中断的系统调用";
    case EIO: return "输入/输出错误";
    case ENXIO: return "没有那个设备或地址";
    case EBADF: return "错误的文件描述符";
    case EAGAIN: return "资源暂时不可用";
    case ENOMEM: return "无法分配内存";
    case EACCES: return "权限不够";
    case EBUSY: return "设备或资源忙";
    case EEXIST: return "文件已存在";
    case ENODEV: return "没有那个设备";
    case ENOTDIR: return "不是目录";
    case EISDIR: return "是一个目录";
    case EINVAL: return "无效的参数";
    case ENFILE: return "系统中打开的文件过多";
    case EMFILE: return "打开的文件过多";
    case EFBIG: return "文件过大";
    case ENOSPC: return "设备上没有空间";
    case ESPIPE: return "非法 seek 操作";
    case EROFS: return "只读文件系统";
    case EPIPE: return "断开的管道";
    case ENAMETOOLONG: return "文件名过长";
    case ELOOP: return "符号连接的层数过多";
    case EDQUOT: return "超出磁盘限额";
    case ESTALE: return "失效的文件句柄";
    case ETIMEDOUT: return "连接超时";
    case ECONNREFUSED: return "拒绝连接";
    // The number is added so that an error without its own wording here can still be identified.
    default: return std::error_code(error, std::generic_category()).message() + "（错误 " + std::to_string(error) + "）";
    }
}

// An error from this close has nowhere to go; call close() beforehand to learn of it.
File::~File()
{
    close();
}

// Returns false so that callers can record the error and leave in one statement.
bool File::fail(int error)
{
    m_errno = error;
    return false;
}

bool File::createForWriting(const std::string& path)
{
    close();
    m_refusedKind.reset();
    m_errno = 0;
    if (path.empty())
        return fail(ENOENT);
    // Not even opened when it is plainly no regular file: opening a device can have effects.
    int error = 0;
    const PathKind before = pathKindAt(path, error);
    // An Unknown kind goes on to open(), whose errno then tells the reason. A symbolic link is
    // refused here, even one that leads to a regular file.
    if (before != PathKind::Regular && before != PathKind::Missing && before != PathKind::Unknown) {
        m_refusedKind = before;
        return fail(before == PathKind::Directory ? EISDIR : EINVAL);
    }
    // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for one.
    // No O_TRUNC before fstat has shown a regular file.
    int fd;
    do {
        // O_NOFOLLOW makes the opening fail if a link has taken the name since the look above. The
        // umask narrows the 0666.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved first, because the lstat in pathKindAt() may change errno.
        const int openError = errno;
        // Swapped for something else since the look: say what it became.
        const PathKind now = pathKindAt(path, error);
        if (now != PathKind::Regular && now != PathKind::Missing && now != PathKind::Unknown)
            m_refusedKind = now;
        return fail(openError);
    }
    // The open descriptor decides: whatever the name meant a moment ago does not matter.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int statError = errno;
        ::close(fd);
        return fail(statError);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        m_refusedKind = kindOf(st.st_mode);
        return fail(EINVAL);
    }
    // O_NONBLOCK served only the opening, and the write loops below treat EAGAIN as a failure. The
    // old contents go here, once the descriptor is known to be a regular file.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0 || ::ftruncate(fd, 0) != 0) {
        const int setError = errno;
        ::close(fd);
        return fail(setError);
    }
    // Stored only after all checks, so a failed creation leaves the object closed.
    m_fd = fd;
    return true;
}

bool File::openStandardOutput()
{
    close();
    m_refusedKind.reset();
    m_errno = 0;
    // A duplicate, so that close() does not close the process's own standard output.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail(errno);
    m_fd = fd;
    return true;
}

bool File::close()
{
    if (m_fd < 0)
        return true;
    // Linux frees the descriptor even when close reports an error: never close it twice.
    const int rc = ::close(m_fd);
    m_fd = -1;
    // EINTR counts as success, since the descriptor is gone by then.
    if (rc != 0 && errno != EINTR)
        return fail(errno);
    return true;
}

// How many of the bytes fit below the simulated limit: with a limit of 4096, 200 bytes at offset
// 4000 get 96, and at 4096 or beyond none. A negative limit is off.
int64_t File::roomAt(int64_t offset, int64_t byteCount) const
{
    if (m_diskFullAt < 0 || offset + byteCount <= m_diskFullAt)
        return byteCount;
    return offset >= m_diskFullAt ? 0 : m_diskFullAt - offset;
}

// May return fewer bytes than asked, with the reason in m_errno, or -1 if an error came before the
// first byte. Callers have to compare the result with byteCount.
int64_t File::write(const void* data, int64_t byteCount)
{
    auto* bytes = static_cast<const char*>(data);
    int64_t wanted = byteCount;
    if (m_diskFullAt >= 0) {
        // A pipe has no position, so lseek fails there and the simulated limit is not applied.
        const int64_t at = ::lseek(m_fd, 0, SEEK_CUR);
        if (at >= 0)
            wanted = roomAt(at, byteCount);
    }
    int64_t done = 0;
    while (done < wanted) {
        if (m_beforeWrite)
            m_beforeWrite();
        ssize_t n = ::write(m_fd, bytes + done, static_cast<size_t>(wanted - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_errno = errno;
            return done > 0 ? done : -1;
        }
        if (n == 0) {
            m_errno = EIO;
            break;
        }
        done += n;
    }
    if (done < byteCount && wanted < byteCount) {
        m_errno = ENOSPC;
        return done > 0 ? done : -1;
    }
    return done;
}

// All or false, though bytes written before a failure stay in the file. pwrite does not move the
// file position, so this can be mixed with write().
bool File::writeAt(int64_t offset, const void* data, int64_t byteCount)
{
    auto* bytes = static_cast<const char*>(data);
    const int64_t wanted = roomAt(offset, byteCount);
    int64_t done = 0;
    while (done < wanted) {
        if (m_beforeWrite)
            m_beforeWrite();
        ssize_t n = ::pwrite(m_fd, bytes + done, static_cast<size_t>(wanted - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            return fail(EIO);
        done += n;
    }
    return wanted == byteCount || fail(ENOSPC);
}

int64_t File::seek(int64_t distance, Origin origin)
{
    const int whence = origin == Origin::Begin ? SEEK_SET : origin == Origin::Current ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(m_fd, distance, whence);
    if (at < 0)
        m_errno = errno;
    return at;
}

// Gives -1 when the file is closed or fstat fails, and leaves m_errno alone.
int64_t File::size() const
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return -1;
    return st.st_size;
}

// The file position does not move; after shortening, seek before the next write() or it leaves a
// hole.
bool File::truncate(int64_t bytes)
{
    int rc;
    do {
        rc = ::ftruncate(m_fd, bytes);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || fail(errno);
}

bool File::sync()
{
    // Called once per sync, outside the loop that repeats an interrupted fsync.
    if (m_beforeSync)
        m_beforeSync();
    int rc;
    do {
        rc = ::fsync(m_fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || fail(errno);
}

// Follows symbolic links, unlike pathKindAt(), and gives -1 for any error.
int64_t fileSizeAt(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return st.st_size;
}

} // namespace tarvendo::platform
