#include "WaveInSupport.h"

namespace tarvendo::platform::test {

std::vector<std::unique_ptr<CaptureBuffer>> makeBuffers(std::size_t count, std::size_t bytes)
{
    std::vector<std::unique_ptr<CaptureBuffer>> buffers;
    for (std::size_t i = 0; i < count; ++i)
        buffers.push_back(std::make_unique<CaptureBuffer>(bytes, i));
    return buffers;
}

WaveIn::DoneCallback Collector::doneCallback()
{
    return [this](WaveHeader& header) {
        std::unique_lock lock(m_mutex);
        m_reported.push_back(&header);
        ++m_count;
        m_changed.notify_all();
        if (m_holdAt && *m_holdAt == header.user) {
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
        lock.unlock();
        if (also)
            also(header);
    };
}

WaveIn::FailCallback Collector::failCallback()
{
    return [this](const std::string& text) {
        std::lock_guard lock(m_mutex);
        m_failure = text;
        m_changed.notify_all();
    };
}

WaveHeader* Collector::next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [this] { return !m_reported.empty(); }))
        return nullptr;
    WaveHeader* header = m_reported.front();
    m_reported.pop_front();
    return header;
}

std::vector<WaveHeader*> Collector::takeAll()
{
    std::lock_guard lock(m_mutex);
    std::vector<WaveHeader*> all(m_reported.begin(), m_reported.end());
    m_reported.clear();
    return all;
}

std::size_t Collector::reportedCount()
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

std::optional<std::string> Collector::failure()
{
    std::lock_guard lock(m_mutex);
    return m_failure;
}

bool Collector::waitForFailure(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_failure.has_value(); });
}

void Collector::holdAt(uintptr_t user)
{
    std::lock_guard lock(m_mutex);
    m_holdAt = user;
    m_held = false;
    m_released = false;
}

bool Collector::waitUntilHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_held; });
}

void Collector::release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_holdAt.reset();
    m_changed.notify_all();
}

void appendRecorded(std::vector<int16_t>& recording, const WaveHeader& header)
{
    const auto* samples = static_cast<const int16_t*>(header.data);
    recording.insert(recording.end(), samples, samples + header.bytesRecorded() / 2);
}

} // namespace tarvendo::platform::test
