#include "DataSync.h"

#include <cerrno>
#include <unistd.h>

namespace tarvendo {

int DataSync::fdatasyncOf(int fd)
{
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

void DataSync::start(int fd, std::chrono::milliseconds interval, SyncFunction sync)
{
    stop();
    m_failure.store(0, std::memory_order_release);
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = false;
    }
    m_thread = std::thread([this, fd, interval, sync = std::move(sync)] { run(fd, interval, sync); });
}

void DataSync::stop()
{
    if (!m_thread.joinable())
        return;
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void DataSync::run(int fd, std::chrono::milliseconds interval, SyncFunction sync)
{
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_wake.wait_until(hold, next, [this] { return m_stopping; }))
                return;
        }
        if (const int error = sync(fd); error != 0) {
            int none = 0;
            m_failure.compare_exchange_strong(none, error, std::memory_order_acq_rel);
        }
        // Counted from the end of the sync: a slow disk stretches the period instead of
        // getting one sync straight after another.
        next = std::chrono::steady_clock::now() + interval;
    }
}

} // namespace tarvendo
