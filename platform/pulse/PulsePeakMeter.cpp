#include "pulse/PulsePeakMeter.h"

#include "pulse/AppContext.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace tarvendo::platform::pulse {

PulsePeakMeter::PulsePeakMeter() = default;

PulsePeakMeter::~PulsePeakMeter()
{
    stop();
}

void PulsePeakMeter::onContextState(pa_context* context, void* data)
{
    auto* meter = static_cast<Meter*>(data);
    std::lock_guard lock(meter->owner->m_mutex);
    meter->state = pa_context_get_state(context);
    meter->owner->m_wake.notify_all();
}

void PulsePeakMeter::onStreamState(pa_stream* stream, void* data)
{
    auto* meter = static_cast<Meter*>(data);
    const bool recording = pa_stream_get_state(stream) == PA_STREAM_READY;
    if (!recording)
        meter->peak.store(0.0f, std::memory_order_relaxed);
    meter->recording.store(recording, std::memory_order_release);
}

void PulsePeakMeter::onRead(pa_stream* stream, size_t, void* data)
{
    auto* meter = static_cast<Meter*>(data);
    // Each float is the server's peak over one fragment; the newest that came in counts.
    for (;;) {
        const void* samples = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0)
            return;
        if (samples && bytes >= sizeof(float)) {
            float latest = 0.0f;
            const auto* p = static_cast<const char*>(samples) + (bytes / sizeof(float) - 1) * sizeof(float);
            std::copy_n(p, sizeof latest, reinterpret_cast<char*>(&latest));
            latest = std::fabs(latest);
            meter->peak.store(std::isfinite(latest) ? std::min(latest, 1.0f) : 0.0f, std::memory_order_relaxed);
        }
        pa_stream_drop(stream);
    }
}

bool PulsePeakMeter::start(std::vector<std::string> sourceNames, std::chrono::milliseconds timeout,
                           const std::string& serverAddress)
{
    stop();
    m_failure.clear();
    auto fail = [this](std::string why) {
        m_failure = std::move(why);
        stop();
        return false;
    };
    m_names = std::move(sourceNames);
    if (m_names.empty())
        return fail("no source to meter");
    m_meters.reserve(m_names.size());
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        m_meters.push_back(std::make_unique<Meter>());
        m_meters.back()->owner = this;
    }

    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return fail("cannot create the sound server's main loop");
    if (pa_threaded_mainloop_start(m_loop) < 0)
        return fail("cannot start the sound server's main loop");

    const char* address = serverAddress.empty() ? nullptr : serverAddress.c_str();
    std::string refusal;
    pa_threaded_mainloop_lock(m_loop);
    for (auto& meter : m_meters) {
        meter->context = newAppContext(pa_threaded_mainloop_get_api(m_loop));
        {
            std::lock_guard lock(m_mutex);
            meter->state = meter->context ? PA_CONTEXT_UNCONNECTED : PA_CONTEXT_FAILED;
        }
        if (!meter->context) {
            refusal = "cannot create a sound server connection";
            continue;
        }
        pa_context_set_state_callback(meter->context, &PulsePeakMeter::onContextState, meter.get());
        if (pa_context_connect(meter->context, address, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            refusal = pa_strerror(pa_context_errno(meter->context));
            std::lock_guard lock(m_mutex);
            meter->state = PA_CONTEXT_FAILED;
        }
    }
    pa_threaded_mainloop_unlock(m_loop);

    bool settled = false;
    std::size_t ready = 0;
    {
        std::unique_lock lock(m_mutex);
        settled = m_wake.wait_for(lock, timeout, [this] {
            return std::all_of(m_meters.begin(), m_meters.end(), [](const auto& meter) {
                return meter->state == PA_CONTEXT_READY ||
                       !PA_CONTEXT_IS_GOOD(static_cast<pa_context_state_t>(meter->state));
            });
        });
        for (const auto& meter : m_meters)
            ready += meter->state == PA_CONTEXT_READY;
    }
    if (ready == 0) {
        if (!settled)
            return fail("the sound server did not answer");
        return fail("no sound server" + (refusal.empty() ? std::string() : ": " + refusal));
    }

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRateHz, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = sizeof(float); // one peak per read
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    std::size_t requested = 0;
    pa_threaded_mainloop_lock(m_loop);
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        Meter& meter = *m_meters[i];
        const std::string& name = m_names[i];
        if (!meter.context || pa_context_get_state(meter.context) != PA_CONTEXT_READY) {
            refusal = "\"" + name + "\": no connection";
            continue;
        }
        meter.stream = pa_stream_new(meter.context, "电平", &spec, nullptr);
        if (!meter.stream) {
            refusal = "\"" + name + "\": " + pa_strerror(pa_context_errno(meter.context));
            continue;
        }
        pa_stream_set_state_callback(meter.stream, &PulsePeakMeter::onStreamState, &meter);
        pa_stream_set_read_callback(meter.stream, &PulsePeakMeter::onRead, &meter);
        const char* device = name.empty() || name == kDefaultSource ? nullptr : name.c_str();
        if (pa_stream_connect_record(meter.stream, device, &attr, flags) < 0) {
            refusal = "\"" + name + "\": " + pa_strerror(pa_context_errno(meter.context));
            pa_stream_set_state_callback(meter.stream, nullptr, nullptr);
            pa_stream_set_read_callback(meter.stream, nullptr, nullptr);
            pa_stream_unref(meter.stream);
            meter.stream = nullptr;
            continue;
        }
        ++requested;
    }
    pa_threaded_mainloop_unlock(m_loop);
    if (requested == 0)
        return fail("the sound server took no level stream: " + refusal);
    if (requested < m_names.size())
        m_failure = "some sources are not metered: " + refusal;
    return true;
}

void PulsePeakMeter::stop()
{
    if (m_loop) {
        // Disconnects only send: a frozen server holds nothing up here.
        pa_threaded_mainloop_lock(m_loop);
        for (auto& meter : m_meters) {
            if (meter->stream) {
                pa_stream_set_state_callback(meter->stream, nullptr, nullptr);
                pa_stream_set_read_callback(meter->stream, nullptr, nullptr);
                pa_stream_disconnect(meter->stream);
                pa_stream_unref(meter->stream);
                meter->stream = nullptr;
            }
            if (meter->context) {
                pa_context_set_state_callback(meter->context, nullptr, nullptr);
                pa_context_disconnect(meter->context);
            }
        }
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
    }
    for (auto& meter : m_meters) {
        if (meter->context)
            pa_context_unref(meter->context);
        meter->context = nullptr;
    }
    if (m_loop)
        pa_threaded_mainloop_free(m_loop);
    m_loop = nullptr;
    m_meters.clear();
    m_names.clear();
}

std::optional<float> PulsePeakMeter::level(const std::string& source) const
{
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i] == source && m_meters[i]->recording.load(std::memory_order_acquire))
            return m_meters[i]->peak.load(std::memory_order_relaxed);
    }
    return std::nullopt;
}

} // namespace tarvendo::platform::pulse
