#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvendo {

// Puts what was written to a file on the disk every `interval`, from a thread of
// its own: the thread that writes the audio never waits for the disk, and a power
// cut loses at most one interval of it.
//
// Threads: start(), stop() and failure() are called by the writing thread; the
// sync function runs only on the syncing thread, never under the lock. stop()
// returns once no sync runs any more, so the descriptor may be closed after it.
class DataSync {
public:
    // Syncs `fd`; 0 or the errno of the failure.
    using SyncFunction = std::function<int(int fd)>;

    DataSync() = default;
    ~DataSync() { stop(); }
    DataSync(const DataSync&) = delete;
    DataSync& operator=(const DataSync&) = delete;

    // fdatasync(2): the data and the file's size, which is what a reader needs.
    static int fdatasyncOf(int fd);

    // Starts syncing `fd` every `interval` (the first one interval from now).
    void start(int fd, std::chrono::milliseconds interval, SyncFunction sync);
    // Stops and joins; a sync under way finishes first.
    void stop();
    // The errno of the first sync that failed since start(), 0 while none did.
    int failure() const { return m_failure.load(std::memory_order_acquire); }

private:
    void run(int fd, std::chrono::milliseconds interval, SyncFunction sync);

    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false; // under m_lock
    std::atomic<int> m_failure{0};
};

} // namespace tarvendo
