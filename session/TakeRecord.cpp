#include "TakeRecord.h"

#include "WavRepair.h"
#include "posix/File.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvendo {
namespace {

constexpr std::string_view kMagic = "tarvendo-take 1";
constexpr size_t kLongestHeader = 65536; // far more than any format block makes
constexpr int32_t kHighestPid = 4194304; // PID_MAX_LIMIT

std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::getline(in, text);
    return text;
}

std::string readBootId()
{
    return readFirstLine("/proc/sys/kernel/random/boot_id");
}

// The state letter and the start time (field 22) of /proc/<pid>/stat; the command
// name before them is in parentheses and may hold anything, parentheses too.
bool readStat(const std::string& statPath, char& state, uint64_t& startTicks)
{
    const std::string line = readFirstLine(statPath);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int number = 3; fields >> field; ++number) {
        if (number == 3)
            state = field.empty() ? '?' : field[0];
        if (number == 22) {
            const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), startTicks);
            return ec == std::errc() && end == field.data() + field.size();
        }
    }
    return false;
}

bool validBootId(std::string_view id)
{
    if (id.size() != 36)
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Absolute, and no empty, "." or ".." part: the path as realpath() gives it.
bool plainAbsolutePath(std::string_view path)
{
    if (path.size() < 2 || path.size() >= PATH_MAX || path[0] != '/' || path.back() == '/')
        return false;
    size_t at = 1;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string_view::npos)
            next = path.size();
        const std::string_view part = path.substr(at, next - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = next + 1;
    }
    return path.find('\0') == std::string_view::npos;
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        if (text[i] == '\\')
            out += '\\';
        else if (text[i] == 'n')
            out += '\n';
        else
            return std::nullopt;
    }
    return out;
}

template <typename T>
std::optional<T> number(std::string_view text)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || text[0] == '+' ||
        (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    return value;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<std::vector<uint8_t>> unhex(std::string_view text)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

// Makes `folder` and the folders above it, each private to the user when new.
bool makeFolders(const std::string& folder)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::atomic<uint32_t> g_takesOfThisProcess{0};

} // namespace

ProcessIdentity ProcessIdentity::current()
{
    ProcessIdentity self;
    char state = 0;
    if (!readStat("/proc/self/stat", state, self.startTicks))
        return {};
    self.pid = static_cast<int32_t>(::getpid());
    self.bootId = readBootId();
    return self;
}

bool ProcessIdentity::running() const
{
    if (bootId != readBootId())
        return false; // the machine has started again since
    char state = 0;
    uint64_t ticks = 0;
    if (!readStat("/proc/" + std::to_string(pid) + "/stat", state, ticks))
        return false;
    return ticks == startTicks && state != 'Z' && state != 'X';
}

std::string TakeRecord::text() const
{
    return std::string(kMagic) + "\n" +
           "pid " + std::to_string(owner.pid) + "\n" +
           "start " + std::to_string(owner.startTicks) + "\n" +
           "boot " + owner.bootId + "\n" +
           "device " + std::to_string(device) + "\n" +
           "inode " + std::to_string(inode) + "\n" +
           "path " + escaped(path) + "\n" +
           "header " + hex(header) + "\n";
}

std::optional<TakeRecord> TakeRecord::parse(std::string_view text, std::string& why)
{
    static constexpr std::string_view keys[] = {"pid", "start", "boot", "device", "inode", "path", "header"};
    if (text.substr(0, kMagic.size() + 1) != std::string(kMagic) + "\n") {
        why = "不是 Tarvendo 的录音记录";
        return std::nullopt;
    }
    text.remove_prefix(kMagic.size() + 1);
    std::string_view values[std::size(keys)];
    for (size_t i = 0; i < std::size(keys); ++i) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos || line.substr(0, keys[i].size() + 1) != std::string(keys[i]) + " ") {
            why = "缺少或多出了字段（应为 " + std::string(keys[i]) + "）";
            return std::nullopt;
        }
        for (char c : line) {
            if (static_cast<unsigned char>(c) < 0x20) {
                why = "字段 " + std::string(keys[i]) + " 含有控制字符";
                return std::nullopt;
            }
        }
        values[i] = line.substr(keys[i].size() + 1);
        text.remove_prefix(end + 1);
    }
    if (!text.empty()) {
        why = "记录末尾有多余的内容";
        return std::nullopt;
    }
    TakeRecord r;
    const auto pid = number<int32_t>(values[0]);
    const auto start = number<uint64_t>(values[1]);
    const auto device = number<uint64_t>(values[3]);
    const auto inode = number<uint64_t>(values[4]);
    if (!pid || *pid < 2 || *pid > kHighestPid || !start || !device || !inode) {
        why = "进程号、启动时间或文件编号无效";
        return std::nullopt;
    }
    if (!validBootId(values[2])) {
        why = "启动编号 (boot id) 无效";
        return std::nullopt;
    }
    const auto path = unescaped(values[5]);
    if (!path || !plainAbsolutePath(*path)) {
        why = "文件路径不是规范的绝对路径";
        return std::nullopt;
    }
    auto header = unhex(values[6]);
    std::string layoutWhy;
    const auto layout = header && header->size() <= kLongestHeader ? readWaveLayout(*header, layoutWhy) : std::nullopt;
    if (!layout || layout->dataOffset != int64_t(header->size())) {
        why = "文件头无效";
        return std::nullopt;
    }
    r.owner = {*pid, *start, std::string(values[2])};
    r.device = *device;
    r.inode = *inode;
    r.path = *path;
    r.header = std::move(*header);
    return r;
}

std::string takeRecordFolder()
{
    // The XDG rule: a relative XDG_STATE_HOME is to be ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/Tarvendo";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/')
        home = h;
    else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    return home.empty() ? std::string() : home + "/.local/state/Tarvendo";
}

bool TakeRecordFile::begin(const std::string& folder, const std::string& outputPath, std::vector<uint8_t> header)
{
    end();
    m_lastError.clear();
    TakeRecord record;
    record.owner = ProcessIdentity::current();
    record.header = std::move(header);
    char* real = ::realpath(outputPath.c_str(), nullptr);
    if (real) {
        record.path = real;
        std::free(real);
    }
    struct stat st {};
    if (record.path.empty() || ::lstat(record.path.c_str(), &st) != 0) {
        m_lastError = "找不到输出文件的绝对路径";
        return false;
    }
    record.device = st.st_dev;
    record.inode = st.st_ino;
    std::string why;
    if (record.owner.pid == 0 || !TakeRecord::parse(record.text(), why)) {
        m_lastError = "无法生成录音记录：" + (why.empty() ? std::string("无法读取 /proc") : why);
        return false;
    }
    return write(folder, record);
}

bool TakeRecordFile::write(const std::string& folder, const TakeRecord& record)
{
    if (folder.empty() || folder[0] != '/' || !makeFolders(folder)) {
        m_lastError = "无法创建文件夹 “" + folder + "”：" + platform::systemErrorText(errno);
        return false;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        m_lastError = "无法打开文件夹 “" + folder + "”：" + platform::systemErrorText(errno);
        return false;
    }
    const std::string stem = "take-" + std::to_string(record.owner.pid) + "-" + std::to_string(record.owner.startTicks) +
                             "-" + std::to_string(g_takesOfThisProcess.fetch_add(1));
    const std::string temporary = "." + stem + ".tmp";
    const std::string name = stem + ".rec";
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Locked before it gets its name: no one ever finds the record of a live take unlocked.
    const bool written = fd >= 0 && writeAll(fd, record.text()) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         ::fsync(fd) == 0 && ::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0 &&
                         ::fsync(dir) == 0;
    if (!written) {
        m_lastError = "无法写入录音记录 “" + folder + "/" + name + "”：" + platform::systemErrorText(errno);
        if (fd >= 0) {
            ::unlinkat(dir, temporary.c_str(), 0);
            ::unlinkat(dir, name.c_str(), 0);
            ::close(fd);
        }
        ::close(dir);
        return false;
    }
    m_dirFd = dir;
    m_fd = fd;
    m_name = name;
    return true;
}

void TakeRecordFile::end()
{
    if (m_fd < 0)
        return;
    // Gone before the lock is: a recovery that opened it meanwhile sees it unlinked.
    ::unlinkat(m_dirFd, m_name.c_str(), 0);
    ::fsync(m_dirFd);
    ::close(m_fd);
    ::close(m_dirFd);
    m_fd = -1;
    m_dirFd = -1;
    m_name.clear();
}

bool TakeRecordFile::plant(const std::string& folder, const TakeRecord& record)
{
    TakeRecordFile file;
    if (!file.write(folder, record))
        return false;
    ::close(file.m_fd); // as the kernel does for a process that dies
    ::close(file.m_dirFd);
    file.m_fd = -1;
    file.m_dirFd = -1;
    return true;
}

} // namespace tarvendo
