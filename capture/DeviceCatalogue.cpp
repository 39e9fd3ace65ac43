#include "DeviceCatalogue.h"

#include "alsa/AlsaMixer.h"
#include "pulse/PulseClient.h"
#include "pulse/PulseMixer.h"

#include <algorithm>
#include <mutex>

namespace tarvendo {

using platform::pulse::SoundServer;
using platform::pulse::SourceInfo;

namespace {

// Descriptions are single-line in practice; a stray newline would break the list box.
std::string oneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

std::unique_ptr<platform::Mixer> openAlsaMixer(const std::string& pcmId)
{
    return platform::AlsaMixer::open(pcmId);
}

} // namespace

std::string defaultSourceEntryName(const std::string& defaultDescription)
{
    return defaultDescription.empty() ? std::string("默认输入") : "默认输入 (" + oneLine(defaultDescription) + ")";
}

std::string sourceEntryName(const SourceInfo& source)
{
    return oneLine(source.description.empty() ? source.name : source.description);
}

std::string monitorEntryName(const SourceInfo& monitor)
{
    if (!monitor.monitorOfSinkDescription.empty())
        return oneLine(monitor.monitorOfSinkDescription) + " 的监听";
    return sourceEntryName(monitor);
}

DeviceCatalogue::DeviceCatalogue()
    : DeviceCatalogue([]() -> std::shared_ptr<SoundServer> { return platform::pulse::PulseClient::connect(); },
                      [] { return platform::listCaptureDevices(); })
{
}

DeviceCatalogue::DeviceCatalogue(Connector connect, AlsaLister listAlsa)
    : m_connect(std::move(connect)), m_listAlsa(std::move(listAlsa))
{
}

DeviceCatalogue::~DeviceCatalogue()
{
    detach();
}

void DeviceCatalogue::setChanged(ChangedHandler handler)
{
    m_changed = std::move(handler);
    if (m_server)
        attach(m_server);
}

void DeviceCatalogue::attach(std::shared_ptr<SoundServer> server)
{
    m_server = std::move(server);
    // The server holds its own copy, swapped under its lock, so no event meets the change.
    m_server->setChangeCallback(m_changed);
}

void DeviceCatalogue::detach()
{
    // Mixers handed out may keep the connection alive; none of its events may reach us.
    if (m_server)
        m_server->setChangeCallback(nullptr);
    m_server.reset();
}

void DeviceCatalogue::refresh()
{
    if (m_server && !m_server->isConnected())
        detach();
    if (!m_server) {
        if (auto server = m_connect ? m_connect() : nullptr)
            attach(std::move(server));
    }
    if (m_server && buildFromServer())
        return;
    detach();
    buildFromAlsa();
}

bool DeviceCatalogue::buildFromServer()
{
    const auto sources = m_server->sources();
    if (!sources)
        return false;
    const std::string defaultName = m_server->defaultSourceName();
    std::shared_ptr<SoundServer> server = m_server;
    auto mixerOf = [server](std::string sourceName) {
        return [server, sourceName]() -> std::unique_ptr<platform::Mixer> {
            return platform::pulse::PulseMixer::open(server, sourceName);
        };
    };

    std::vector<Entry> inputs;
    std::vector<Entry> monitors;
    std::string defaultDescription;
    for (const SourceInfo& source : *sources) {
        if (source.name == defaultName)
            defaultDescription = source.isMonitor ? monitorEntryName(source) : sourceEntryName(source);
        Entry entry;
        entry.id = source.name;
        entry.pcmId = platform::pulseSourcePcmId(source.name);
        entry.openMixer = mixerOf(source.name);
        if (source.isMonitor) {
            entry.name = monitorEntryName(source);
            entry.kind = Kind::Monitor;
            monitors.push_back(std::move(entry));
        } else {
            entry.name = sourceEntryName(source);
            entry.kind = Kind::Source;
            inputs.push_back(std::move(entry));
        }
    }

    std::vector<Entry> all;
    // The default entry follows the server's default as it changes, in capture and
    // in its lines alike.
    all.push_back({defaultSourceEntryName(defaultDescription), kDefaultSourceId, platform::pulseSourcePcmId({}),
                   Kind::Default, mixerOf(kDefaultSourceId)});
    std::move(inputs.begin(), inputs.end(), std::back_inserter(all));
    std::move(monitors.begin(), monitors.end(), std::back_inserter(all));
    m_entries = std::move(all);
    return true;
}

void DeviceCatalogue::buildFromAlsa()
{
    m_entries.clear();
    for (const platform::CaptureDevice& device : m_listAlsa ? m_listAlsa() : std::vector<platform::CaptureDevice>{}) {
        const std::string pcmId = device.pcmId;
        m_entries.push_back({device.name, pcmId, pcmId, Kind::Alsa, [pcmId] { return openAlsaMixer(pcmId); }});
    }
}

bool DeviceCatalogue::isPresent(const Entry& entry)
{
    if (entry.kind == Kind::Alsa || entry.kind == Kind::Default)
        return true;
    if (!m_server || !m_server->isConnected())
        return false;
    const auto sources = m_server->sources();
    // A server that does not answer now proves nothing.
    if (!sources)
        return true;
    return std::any_of(sources->begin(), sources->end(), [&](const SourceInfo& s) { return s.name == entry.id; });
}

int32_t DeviceCatalogue::indexOfId(const std::string& id) const
{
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].id == id)
            return static_cast<int32_t>(i);
    }
    return -1;
}

} // namespace tarvendo
