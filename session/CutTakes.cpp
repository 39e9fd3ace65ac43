#include "CutTakes.h"

#include "posix/File.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvendo {
namespace {

constexpr off_t kLargestRecord = 256 * 1024;

std::string quoted(const std::string& text)
{
    return "“" + text + "”";
}

std::string secondsText(int64_t ms)
{
    std::string fraction = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

bool isRecordName(const std::string& name)
{
    return name.size() > 9 && name.rfind("take-", 0) == 0 && name.compare(name.size() - 4, 4, ".rec") == 0;
}

// One record as found in the folder.
struct Found {
    std::string name;
    int fd = -1;
    std::optional<TakeRecord> record;
    std::string why;   // when record is empty
    bool live = false; // its take runs now
};

std::string readAll(int fd)
{
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() > size_t(kLargestRecord))
            return text;
        text.append(chunk, size_t(n));
    }
}

// Every record in the folder, opened; each live or not.
std::vector<Found> findRecords(int dir)
{
    std::vector<Found> found;
    const int listFd = ::dup(dir);
    DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!list) {
        if (listFd >= 0)
            ::close(listFd);
        return found;
    }
    while (const dirent* entry = ::readdir(list)) {
        if (isRecordName(entry->d_name)) {
            found.emplace_back();
            found.back().name = entry->d_name;
        }
    }
    ::closedir(list);

    for (Found& f : found) {
        // The record files themselves are never followed through a link, nor read when
        // they are no plain file of ours.
        struct stat st {};
        if (::fstatat(dir, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
            !S_ISLNK(st.st_mode)) {
            f.why = "不是普通文件";
            continue;
        }
        f.fd = ::openat(dir, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (f.fd < 0) {
            f.why = errno == ELOOP ? "它是一个符号链接" : platform::systemErrorText(errno);
            continue;
        }
        if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_size > kLargestRecord) {
            f.why = "不是本用户的普通小文件";
            continue;
        }
        // A take holds the lock while it runs, and so does a start that is mending it.
        const bool locked = ::flock(f.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        f.record = TakeRecord::parse(readAll(f.fd), f.why);
        // Its process must be gone as well, so that a lock lost some other way never
        // gives away a live take.
        f.live = locked || (f.record && f.record->owner.running());
    }
    return found;
}

// Still in the folder under its name: another start has not dealt with it meanwhile.
bool stillThere(int dir, const Found& f)
{
    struct stat byName {}, byFd {};
    return ::fstatat(dir, f.name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(f.fd, &byFd) == 0 &&
           byName.st_ino == byFd.st_ino && byName.st_dev == byFd.st_dev;
}

// The live take that writes the file at `path` (or the same file by another name).
const TakeRecord* liveTakeOf(const std::vector<Found>& found, const std::string& path)
{
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    for (const Found& f : found) {
        if (f.live && f.record &&
            (f.record->path == path || (exists && f.record->device == st.st_dev && f.record->inode == st.st_ino)))
            return &*f.record;
    }
    return nullptr;
}

CutTake mend(const TakeRecord& record, const std::vector<Found>& found)
{
    CutTake take;
    take.path = record.path;
    take.kind = CutTake::Kind::LeftAlone;
    if (liveTakeOf(found, record.path)) {
        take.reason = "文件正被新的录音使用";
        return take;
    }
    // Replaced by another file under the same name (as most programs save): the numbers
    // of the same disk within the same boot tell it; after a restart they may change.
    struct stat st {};
    if (::lstat(record.path.c_str(), &st) == 0 && record.owner.bootId == ProcessIdentity::current().bootId &&
        st.st_dev == record.device && st.st_ino != record.inode) {
        take.reason = "文件已被其他程序替换";
        return take;
    }
    take.repair = repairWave(record.path, record.header);
    switch (take.repair.outcome) {
    case RepairOutcome::Repaired:
    case RepairOutcome::AlreadyWhole:
        take.kind = CutTake::Kind::Mended;
        break;
    case RepairOutcome::Changed:
    case RepairOutcome::NotWave:
    case RepairOutcome::Missing:
        take.reason = take.repair.reason;
        break;
    case RepairOutcome::Failed:
        take.kind = CutTake::Kind::Failed;
        break;
    }
    return take;
}

class Folder {
public:
    explicit Folder(const std::string& path)
        : m_fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~Folder()
    {
        for (const Found& f : found) {
            if (f.fd >= 0)
                ::close(f.fd); // drops the locks taken
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int fd() const { return m_fd; }
    std::vector<Found> found;

private:
    int m_fd;
};

} // namespace

std::vector<CutTake> recoverCutTakes(const std::string& folder)
{
    std::vector<CutTake> cut;
    Folder dir(folder);
    if (dir.fd() < 0)
        return cut;
    dir.found = findRecords(dir.fd());
    for (const Found& f : dir.found) {
        if (f.live || (f.fd >= 0 && !stillThere(dir.fd(), f)))
            continue;
        if (!f.record) {
            CutTake bad;
            bad.kind = CutTake::Kind::BadRecord;
            bad.path = folder + "/" + f.name;
            bad.reason = f.why;
            cut.push_back(bad);
        } else {
            cut.push_back(mend(*f.record, dir.found));
        }
        // Told once: the record goes whatever became of the file.
        ::unlinkat(dir.fd(), f.name.c_str(), 0);
    }
    if (!cut.empty())
        ::fsync(dir.fd());
    return cut;
}

std::string describeCutTake(const CutTake& take)
{
    const std::string cut = "上次的录音没有正常结束（程序被中止、崩溃或断电）";
    switch (take.kind) {
    case CutTake::Kind::Mended: {
        std::string text = cut + "：" + quoted(take.path) +
                           (take.repair.outcome == RepairOutcome::Repaired ? " 已修复" : " 完好") + "，保留了 " +
                           secondsText(take.repair.durationMs) + " 秒";
        if (take.repair.cutBytes > 0)
            text += "（去掉了末尾不完整的 " + std::to_string(take.repair.cutBytes) + " 字节）";
        return text;
    }
    case CutTake::Kind::LeftAlone:
        return cut + "，但 " + quoted(take.path) + " 未作修改：" + take.reason;
    case CutTake::Kind::Failed:
        return cut + "，无法修复 " + quoted(take.path) + "：" + take.repair.reason +
               "（可以稍后用 tarvendo-rec --repair 再试）";
    case CutTake::Kind::BadRecord:
        return "录音记录 " + quoted(take.path) + " 无效，已删除：" + take.reason;
    }
    return cut;
}

WaveRepair repairOnRequest(const std::string& path, const std::string& folder)
{
    Folder dir(folder);
    if (dir.fd() >= 0)
        dir.found = findRecords(dir.fd());
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string absolute = real ? real : path;
    std::free(real);
    if (const TakeRecord* live = liveTakeOf(dir.found, absolute)) {
        WaveRepair busy;
        busy.outcome = RepairOutcome::Failed;
        busy.reason = "正在录音（进程 " + std::to_string(live->owner.pid) + "），未作修改";
        return busy;
    }
    return repairWave(path);
}

} // namespace tarvendo
