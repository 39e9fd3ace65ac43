#include "pulse/PulseClient.h"

#include "pulse/AppContext.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <map>

namespace tarvendo::platform::pulse {

static_assert(kVolumeNorm == PA_VOLUME_NORM);

struct PulseClient::Request {
    explicit Request(PulseClient* owner) : client(owner) {}
    PulseClient* client;
    bool done = false; // under client->m_mutex
    bool ok = false;
    std::vector<SourceInfo> sources;
    std::vector<uint32_t> monitorOf; // beside sources: the sink index, or PA_INVALID_INDEX
    std::map<uint32_t, std::string> sinkDescriptions; // by sink index
    std::string defaultSource;
    std::string defaultSink;
};

namespace {

std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

SourceInfo sourceFrom(const pa_source_info& info)
{
    SourceInfo source;
    source.name = text(info.name);
    source.description = text(info.description);
    source.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    source.monitorOfSinkName = source.isMonitor ? text(info.monitor_of_sink_name) : std::string();
    source.channels = info.channel_map.channels;
    source.volume.assign(info.volume.values, info.volume.values + info.volume.channels);
    for (uint32_t p = 0; p < info.n_ports; ++p) {
        const pa_source_port_info* port = info.ports[p];
        source.ports.push_back({text(port->name), text(port->description), port->available != PA_PORT_AVAILABLE_NO});
    }
    if (info.active_port)
        source.activePort = text(info.active_port->name);
    return source;
}

} // namespace

// libpulse's C callbacks; each runs on the main loop's thread with its lock held.
struct Callbacks {
    static void finished(PulseClient::Request* request, bool ok)
    {
        PulseClient* client = request->client;
        std::lock_guard lock(client->m_mutex);
        request->ok = ok;
        request->done = true;
        client->m_silent = false;
        client->m_wake.notify_all();
    }

    static void state(pa_context* context, void* self)
    {
        auto* client = static_cast<PulseClient*>(self);
        const pa_context_state_t now = pa_context_get_state(context);
        bool lost = false;
        {
            std::lock_guard lock(client->m_mutex);
            client->m_state = now;
            if (now == PA_CONTEXT_READY)
                client->m_wasReady = true;
            lost = client->m_wasReady && !PA_CONTEXT_IS_GOOD(now);
            client->m_wake.notify_all();
        }
        if (lost)
            client->notifyChanged();
    }

    static void event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self)
    {
        auto* client = static_cast<PulseClient*>(self);
        {
            std::lock_guard lock(client->m_mutex);
            client->m_silent = false;
        }
        client->notifyChanged();
    }

    static void success(pa_context*, int ok, void* request)
    {
        finished(static_cast<PulseClient::Request*>(request), ok != 0);
    }

    static void sourceInfo(pa_context*, const pa_source_info* info, int eol, void* data)
    {
        auto* request = static_cast<PulseClient::Request*>(data);
        if (eol != 0) {
            finished(request, eol > 0);
            return;
        }
        if (info) {
            request->sources.push_back(sourceFrom(*info));
            request->monitorOf.push_back(info->monitor_of_sink);
        }
    }

    static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data)
    {
        auto* request = static_cast<PulseClient::Request*>(data);
        if (eol != 0) {
            finished(request, eol > 0);
            return;
        }
        if (info)
            request->sinkDescriptions[info->index] = text(info->description);
    }

    static void serverInfo(pa_context*, const pa_server_info* info, void* data)
    {
        auto* request = static_cast<PulseClient::Request*>(data);
        if (info) {
            request->defaultSource = text(info->default_source_name);
            request->defaultSink = text(info->default_sink_name);
        }
        finished(request, info != nullptr);
    }
};

PulseClient::PulseClient() = default;

std::unique_ptr<PulseClient> PulseClient::connect(std::chrono::milliseconds timeout, const std::string& serverAddress)
{
    std::unique_ptr<PulseClient> client(new PulseClient());
    if (!client->start(timeout, serverAddress))
        return nullptr;
    return client;
}

bool PulseClient::start(std::chrono::milliseconds timeout, const std::string& serverAddress)
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return false;
    m_context = newAppContext(pa_threaded_mainloop_get_api(m_loop));
    if (!m_context)
        return false;
    pa_context_set_state_callback(m_context, &Callbacks::state, this);
    if (pa_threaded_mainloop_start(m_loop) < 0)
        return false;

    pa_threaded_mainloop_lock(m_loop);
    const int started = pa_context_connect(m_context, serverAddress.empty() ? nullptr : serverAddress.c_str(),
                                           PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(m_loop);
    if (started < 0)
        return false;

    std::unique_lock lock(m_mutex);
    const bool settled = m_wake.wait_for(lock, timeout, [this] {
        return m_state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(static_cast<pa_context_state_t>(m_state));
    });
    if (!settled || m_state != PA_CONTEXT_READY)
        return false;
    lock.unlock();
    return subscribe();
}

PulseClient::~PulseClient()
{
    if (m_loop && m_context) {
        pa_threaded_mainloop_lock(m_loop);
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_threaded_mainloop_unlock(m_loop);
    }
    if (m_loop)
        pa_threaded_mainloop_stop(m_loop);
    if (m_context)
        pa_context_unref(m_context);
    if (m_loop)
        pa_threaded_mainloop_free(m_loop);
}

bool PulseClient::isConnected() const
{
    pa_threaded_mainloop_lock(m_loop);
    const bool ready = pa_context_get_state(m_context) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(m_loop);
    return ready;
}

bool PulseClient::finish(Request& request, pa_operation* op)
{
    if (!op)
        return false;
    std::unique_lock lock(m_mutex);
    // A server that left the last request unanswered gets a moment, not the whole timeout:
    // a frozen server must not hold the window once per request.
    const bool answered = m_wake.wait_for(lock, m_silent ? kSilentTimeout : kRequestTimeout, [&] {
        return request.done || !PA_CONTEXT_IS_GOOD(static_cast<pa_context_state_t>(m_state));
    });
    if (!answered)
        m_silent = true;
    const bool ok = answered && request.done && request.ok;
    lock.unlock();
    pa_threaded_mainloop_lock(m_loop);
    // A cancelled operation never calls back, so the request may end with this call.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(m_loop);
    return ok;
}

bool PulseClient::subscribe()
{
    Request request(this);
    pa_threaded_mainloop_lock(m_loop);
    pa_context_set_subscribe_callback(m_context, &Callbacks::event, this);
    // Ports and their availability arrive as source and card changes.
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER |
                                                          PA_SUBSCRIPTION_MASK_CARD | PA_SUBSCRIPTION_MASK_SINK);
    pa_operation* op = pa_context_subscribe(m_context, mask, &Callbacks::success, &request);
    pa_threaded_mainloop_unlock(m_loop);
    return finish(request, op);
}

void PulseClient::notifyChanged()
{
    if (m_changed)
        m_changed();
}

void PulseClient::setChangeCallback(ChangeCallback callback)
{
    // Events run under the main loop's lock, so holding it here means none is running.
    pa_threaded_mainloop_lock(m_loop);
    m_changed = std::move(callback);
    pa_threaded_mainloop_unlock(m_loop);
}

std::optional<std::vector<SourceInfo>> PulseClient::sources()
{
    Request sinks(this);
    pa_threaded_mainloop_lock(m_loop);
    pa_operation* op = pa_context_get_sink_info_list(m_context, &Callbacks::sinkInfo, &sinks);
    pa_threaded_mainloop_unlock(m_loop);
    if (!finish(sinks, op))
        return std::nullopt;

    Request request(this);
    pa_threaded_mainloop_lock(m_loop);
    op = pa_context_get_source_info_list(m_context, &Callbacks::sourceInfo, &request);
    pa_threaded_mainloop_unlock(m_loop);
    if (!finish(request, op))
        return std::nullopt;
    // A monitor's own description is English ("Monitor of ..."); its output's is what the user knows.
    for (std::size_t i = 0; i < request.sources.size(); ++i) {
        const auto sink = sinks.sinkDescriptions.find(request.monitorOf[i]);
        if (sink != sinks.sinkDescriptions.end())
            request.sources[i].monitorOfSinkDescription = sink->second;
    }
    return std::move(request.sources);
}

std::optional<SourceInfo> PulseClient::source(const std::string& name)
{
    Request request(this);
    pa_threaded_mainloop_lock(m_loop);
    pa_operation* op = pa_context_get_source_info_by_name(m_context, name.c_str(), &Callbacks::sourceInfo, &request);
    pa_threaded_mainloop_unlock(m_loop);
    if (!finish(request, op) || request.sources.empty())
        return std::nullopt;
    return std::move(request.sources.front());
}

std::string PulseClient::defaultSourceName()
{
    Request request(this);
    pa_threaded_mainloop_lock(m_loop);
    pa_operation* op = pa_context_get_server_info(m_context, &Callbacks::serverInfo, &request);
    pa_threaded_mainloop_unlock(m_loop);
    return finish(request, op) ? request.defaultSource : std::string();
}

std::string PulseClient::defaultSinkName()
{
    Request request(this);
    pa_threaded_mainloop_lock(m_loop);
    pa_operation* op = pa_context_get_server_info(m_context, &Callbacks::serverInfo, &request);
    pa_threaded_mainloop_unlock(m_loop);
    return finish(request, op) ? request.defaultSink : std::string();
}

bool PulseClient::setSourcePort(const std::string& source, const std::string& port)
{
    Request request(this);
    pa_threaded_mainloop_lock(m_loop);
    pa_operation* op =
        pa_context_set_source_port_by_name(m_context, source.c_str(), port.c_str(), &Callbacks::success, &request);
    pa_threaded_mainloop_unlock(m_loop);
    return finish(request, op);
}

bool PulseClient::setSourceVolume(const std::string& source, uint32_t volume)
{
    const std::optional<SourceInfo> now = this->source(source);
    if (!now || now->channels == 0)
        return false;
    pa_cvolume levels;
    pa_cvolume_set(&levels, now->channels, std::min<pa_volume_t>(volume, PA_VOLUME_MAX));
    Request request(this);
    pa_threaded_mainloop_lock(m_loop);
    pa_operation* op =
        pa_context_set_source_volume_by_name(m_context, source.c_str(), &levels, &Callbacks::success, &request);
    pa_threaded_mainloop_unlock(m_loop);
    return finish(request, op);
}

} // namespace tarvendo::platform::pulse
