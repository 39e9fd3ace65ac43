#include "MessageWindow.h"

#include <unistd.h>

#include <sys/eventfd.h>

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvendo::win {

namespace {

thread_local int t_lastError = 0;

struct PostedMessage {
    Hwnd hWnd;
    std::uint32_t uMsg;
    std::intptr_t wParam;
    std::intptr_t lParam;
};

bool dispatchPosted(const PostedMessage& m);

// Posted messages in a ring of slots that grows only when full: once a thread's
// traffic has found its size, posting takes no memory.
class MessageRing {
public:
    explicit MessageRing(std::size_t slotCount) : m_slots(slotCount) {}

    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    std::size_t capacity() const { return m_slots.size(); }
    const PostedMessage& at(std::size_t i) const { return m_slots[(m_first + i) % m_slots.size()]; }

    void push(const PostedMessage& message)
    {
        if (m_count == m_slots.size())
            grow();
        m_slots[(m_first + m_count) % m_slots.size()] = message;
        ++m_count;
    }

    // Removes message i; the ones behind it move up, keeping their order.
    PostedMessage take(std::size_t i)
    {
        const PostedMessage message = at(i);
        if (i == 0) {
            m_first = (m_first + 1) % m_slots.size();
        } else {
            for (std::size_t k = i; k + 1 < m_count; ++k)
                slot(k) = at(k + 1);
        }
        --m_count;
        return message;
    }

    template <typename Pred> void removeIf(Pred pred)
    {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < m_count; ++k) {
            if (!pred(at(k)))
                slot(kept++) = at(k);
        }
        m_count = kept;
    }

private:
    PostedMessage& slot(std::size_t i) { return m_slots[(m_first + i) % m_slots.size()]; }

    void grow()
    {
        std::vector<PostedMessage> bigger(m_slots.size() * 2);
        for (std::size_t k = 0; k < m_count; ++k)
            bigger[k] = at(k);
        m_slots = std::move(bigger);
        m_first = 0;
    }

    std::vector<PostedMessage> m_slots;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
};

// The posted messages of one thread's windows, in posting order.
//
// A post from another thread wakes Qt's event loop through an eventfd watched by a
// socket notifier on the queue's thread, so the poster takes no memory (a Qt event
// would). The notifier dispatches one message per wake-up, right there on the queue's
// thread, and signals the eventfd again while more are queued: a handler's nested
// event loop (a modal box) wakes to the messages behind its own.
class ThreadQueue {
public:
    static constexpr std::size_t kInitialSlots = 256;

    ThreadQueue() : m_messages(kInitialSlots)
    {
        m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~ThreadQueue()
    {
        m_notifier.reset();
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    // On the queue's thread: lets the event loop running there (if any) drain the
    // queue. Again after a new QCoreApplication replaced the event loop.
    void attachToEventLoop()
    {
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher || m_wakeFd < 0 || (m_notifier && m_dispatcher == dispatcher))
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_wakeFd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { wakeFdReady(); });
        m_dispatcher = dispatcher;
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            m_attached = true;
            m_wakePending = !m_messages.empty();
            wake = m_wakePending;
        }
        if (wake)
            signalWakeFd();
    }

    void post(const PostedMessage& message)
    {
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            m_messages.push(message);
            // One wake-up covers everything queued until the event loop drains.
            if (!m_wakePending && m_attached) {
                m_wakePending = true;
                wake = true;
            }
        }
        m_arrived.notify_all();
        if (wake)
            signalWakeFd();
    }

    std::optional<PostedMessage> pop(std::optional<Hwnd> only)
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_messages.size(); ++i) {
            if (!only || m_messages.at(i).hWnd == *only)
                return m_messages.take(i);
        }
        return std::nullopt;
    }

    void purge(Hwnd hWnd)
    {
        std::lock_guard lock(m_mutex);
        m_messages.removeIf([&](const PostedMessage& m) { return m.hWnd == hWnd; });
    }

    void waitForMessage(std::chrono::milliseconds maxWait)
    {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, maxWait, [&] { return !m_messages.empty(); });
    }

    std::size_t capacity()
    {
        std::lock_guard lock(m_mutex);
        return m_messages.capacity();
    }

private:
    void signalWakeFd()
    {
        const std::uint64_t one = 1;
        // A saturated counter still reads as ready.
        [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }

    // On the queue's thread. One message per wake-up, so that a handler's nested event
    // loop goes on dispatching the messages behind it, and Qt's other events interleave
    // with a burst.
    void wakeFdReady()
    {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(m_wakeFd, &count, sizeof count);
        std::optional<PostedMessage> message;
        bool more = false;
        {
            std::lock_guard lock(m_mutex);
            m_wakePending = false;
            if (m_messages.empty())
                return;
            message = m_messages.take(0);
            more = !m_messages.empty();
            m_wakePending = more;
        }
        if (more)
            signalWakeFd();
        dispatchPosted(*message);
    }

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    MessageRing m_messages;       // under m_mutex
    bool m_wakePending = false;   // under m_mutex
    bool m_attached = false;      // under m_mutex
    int m_wakeFd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;       // the queue's thread only
    QPointer<QAbstractEventDispatcher> m_dispatcher;   // the queue's thread only
};

// The queue of the calling thread, made on first use; null with create false.
std::shared_ptr<ThreadQueue> threadQueue(bool create)
{
    thread_local std::shared_ptr<ThreadQueue> queue;
    if (!queue && create)
        queue = std::make_shared<ThreadQueue>();
    return queue;
}

struct WindowEntry {
    std::string className;
    std::string windowName;
    pid_t process = 0;
    std::thread::id thread;
    WndProc proc;
    std::shared_ptr<ThreadQueue> queue;
    bool foreign = false;
    bool destroying = false;
};

struct WindowTable {
    std::mutex mutex;
    std::unordered_map<std::int32_t, WindowEntry> windows;
    std::int32_t lastHandle = 0;

    // Requires the mutex.
    Hwnd newHandle()
    {
        do
            lastHandle = lastHandle == INT32_MAX ? 1 : lastHandle + 1;
        while (windows.contains(lastHandle));
        return Hwnd{lastHandle};
    }

    // Requires the mutex. The entry of a window the calling thread may drive.
    WindowEntry* own(Hwnd hWnd)
    {
        auto it = windows.find(static_cast<std::int32_t>(hWnd));
        if (it == windows.end()) {
            t_lastError = EBADF;
            return nullptr;
        }
        if (it->second.foreign) {
            t_lastError = EPERM;
            return nullptr;
        }
        if (it->second.thread != std::this_thread::get_id()) {
            t_lastError = EACCES;
            return nullptr;
        }
        return &it->second;
    }
};

// Never destroyed: a capture thread may still post while the process exits.
WindowTable& table()
{
    static WindowTable* windows = new WindowTable;
    return *windows;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

class FunctionProcedure final : public WindowProcedure {
public:
    explicit FunctionProcedure(WndProcFunction fn) : m_fn(std::move(fn)) {}
    std::intptr_t call(Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam) override
    {
        return m_fn(hWnd, uMsg, wParam, lParam);
    }

private:
    WndProcFunction m_fn;
};

const WndProc& staticClassProc()
{
    static const WndProc proc = MakeWindowProc([](Hwnd, std::uint32_t, std::intptr_t, std::intptr_t) -> std::intptr_t { return 0; });
    return proc;
}

// Runs a message through the window's procedure as it is at this moment. The
// copy keeps that procedure alive until it returns.
std::intptr_t dispatch(Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam)
{
    WndProc proc;
    {
        WindowTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.windows.find(static_cast<std::int32_t>(hWnd));
        if (it == t.windows.end())
            return 0;
        proc = it->second.proc;
    }
    return CallWindowProc(std::move(proc), hWnd, uMsg, wParam, lParam);
}

bool dispatchPosted(const PostedMessage& m)
{
    if (!IsWindow(m.hWnd))
        return false;
    dispatch(m.hWnd, m.uMsg, m.wParam, m.lParam);
    return true;
}

int pump(std::optional<Hwnd> only)
{
    std::shared_ptr<ThreadQueue> queue = threadQueue(false);
    if (!queue)
        return 0;
    int dispatched = 0;
    while (std::optional<PostedMessage> m = queue->pop(only))
        dispatched += dispatchPosted(*m) ? 1 : 0;
    return dispatched;
}

} // namespace

WndProc MakeWindowProc(WndProcFunction fn)
{
    return std::make_shared<FunctionProcedure>(std::move(fn));
}

Hwnd CreateWindowEx(std::string_view className, std::string_view windowName)
{
    if (!equalsNoCase(className, "STATIC")) {
        t_lastError = EINVAL;
        return NullHwnd;
    }
    WindowEntry entry;
    entry.className = "STATIC";
    entry.windowName = std::string(windowName);
    entry.process = getpid();
    entry.thread = std::this_thread::get_id();
    entry.proc = staticClassProc();
    entry.queue = threadQueue(true);
    entry.queue->attachToEventLoop();

    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    Hwnd hWnd = t.newHandle();
    t.windows.emplace(static_cast<std::int32_t>(hWnd), std::move(entry));
    return hWnd;
}

Hwnd CreateForeignWindow(pid_t ownerProcess)
{
    WindowEntry entry;
    entry.process = ownerProcess;
    entry.foreign = true;

    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    Hwnd hWnd = t.newHandle();
    t.windows.emplace(static_cast<std::int32_t>(hWnd), std::move(entry));
    return hWnd;
}

bool DestroyWindow(Hwnd hWnd)
{
    WindowTable& t = table();
    {
        std::lock_guard lock(t.mutex);
        auto it = t.windows.find(static_cast<std::int32_t>(hWnd));
        if (it != t.windows.end() && it->second.foreign) {
            t.windows.erase(it);
            return true;
        }
        WindowEntry* entry = t.own(hWnd);
        if (!entry)
            return false;
        if (entry->destroying) {
            t_lastError = EACCES;
            return false;
        }
        entry->destroying = true;
    }

    dispatch(hWnd, WM_DESTROY, 0, 0);
    dispatch(hWnd, WM_NCDESTROY, 0, 0);

    std::shared_ptr<ThreadQueue> queue;
    WndProc lastProc;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.windows.find(static_cast<std::int32_t>(hWnd));
        queue = std::move(it->second.queue);
        lastProc = std::move(it->second.proc);
        t.windows.erase(it);
    }
    // Posts are refused from here on, so this empties the queue of the window for good.
    queue->purge(hWnd);
    // lastProc goes outside the lock: a procedure's destructor may use windows.
    return true;
}

bool IsWindow(Hwnd hWnd)
{
    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    return t.windows.contains(static_cast<std::int32_t>(hWnd));
}

Hwnd FindWindow(std::string_view className, std::string_view windowName)
{
    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    std::int32_t found = 0;
    for (const auto& [handle, entry] : t.windows) {
        bool matches = !entry.foreign && equalsNoCase(entry.className, className) && entry.windowName == windowName;
        // The oldest match, whatever the map's order.
        if (matches && (found == 0 || handle < found))
            found = handle;
    }
    return Hwnd{found};
}

pid_t GetCurrentProcessId()
{
    return getpid();
}

pid_t GetWindowProcessId(Hwnd hWnd)
{
    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(static_cast<std::int32_t>(hWnd));
    if (it == t.windows.end()) {
        t_lastError = EBADF;
        return 0;
    }
    return it->second.process;
}

WndProc GetWindowProc(Hwnd hWnd)
{
    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    WindowEntry* entry = t.own(hWnd);
    return entry ? entry->proc : nullptr;
}

WndProc SetWindowProc(Hwnd hWnd, WndProc proc)
{
    if (!proc) {
        t_lastError = EINVAL;
        return nullptr;
    }
    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    WindowEntry* entry = t.own(hWnd);
    if (!entry)
        return nullptr;
    std::swap(entry->proc, proc);
    return proc;
}

std::intptr_t CallWindowProc(WndProc proc, Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam)
{
    return proc ? proc->call(hWnd, uMsg, wParam, lParam) : 0;
}

std::intptr_t SendMessage(Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam)
{
    {
        WindowTable& t = table();
        std::lock_guard lock(t.mutex);
        if (!t.own(hWnd))
            return 0;
    }
    return dispatch(hWnd, uMsg, wParam, lParam);
}

bool PostMessage(Hwnd hWnd, std::uint32_t uMsg, std::intptr_t wParam, std::intptr_t lParam)
{
    WindowTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(static_cast<std::int32_t>(hWnd));
    if (it == t.windows.end()) {
        t_lastError = EBADF;
        return false;
    }
    if (it->second.foreign) {
        t_lastError = EPERM;
        return false;
    }
    // Queued under the table's lock, so DestroyWindow's purge sees every message
    // posted before the window was forgotten.
    it->second.queue->post({hWnd, uMsg, wParam, lParam});
    return true;
}

int PumpMessages()
{
    return pump(std::nullopt);
}

int PumpMessages(std::chrono::milliseconds maxWait)
{
    if (std::shared_ptr<ThreadQueue> queue = threadQueue(false))
        queue->waitForMessage(maxWait);
    return pump(std::nullopt);
}

int PumpMessages(Hwnd hWnd)
{
    return pump(hWnd);
}

int LastWindowError()
{
    return t_lastError;
}

} // namespace tarvendo::win
