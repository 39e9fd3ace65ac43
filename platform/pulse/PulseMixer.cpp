#include "pulse/PulseMixer.h"

#include "alsa/AlsaMixer.h"
#include "alsa/CaptureDevices.h"

#include <algorithm>

namespace tarvendo::platform::pulse {
namespace {

constexpr uint32_t kMaxLevel = 65535;
constexpr std::size_t kMaxLineNameBytes = 63;

// a * b / c rounded to nearest, halves to even.
uint32_t scaleRounded(uint64_t a, uint64_t b, uint64_t c)
{
    const uint64_t product = a * b;
    uint64_t quotient = product / c;
    const uint64_t twiceRest = 2 * (product % c);
    if (twiceRest > c || (twiceRest == c && (quotient & 1) != 0))
        ++quotient;
    return static_cast<uint32_t>(quotient);
}

std::string lineName(const std::string& description, const std::string& fallback)
{
    return cutUtf8(description.empty() ? fallback : description, kMaxLineNameBytes);
}

} // namespace

uint32_t levelToServerVolume(uint32_t level)
{
    return scaleRounded(std::min(level, kMaxLevel), kVolumeNorm, kMaxLevel);
}

uint32_t serverVolumeToLevel(uint32_t volume)
{
    return scaleRounded(std::min(volume, kVolumeNorm), kMaxLevel, kVolumeNorm);
}

PulseMixer::PulseMixer(std::shared_ptr<SoundServer> server, std::string sourceName)
    : m_server(std::move(server)), m_source(std::move(sourceName))
{
}

std::unique_ptr<PulseMixer> PulseMixer::open(std::shared_ptr<SoundServer> server, const std::string& sourceName)
{
    std::unique_ptr<PulseMixer> mixer(new PulseMixer(std::move(server), sourceName));
    const std::optional<SourceInfo> source = mixer->m_server ? mixer->m_server->source(sourceName) : std::nullopt;
    if (source) {
        mixer->build(*source);
    } else {
        mixer->addDestination("Capture", mixer::kDstWaveIn, 2);
    }
    return mixer;
}

void PulseMixer::build(const SourceInfo& source)
{
    const uint32_t channels = std::max<uint32_t>(source.channels, 1);
    const std::string sourceLabel = lineName(source.description, source.name);
    const uint32_t d = addDestination(sourceLabel, mixer::kDstWaveIn, channels);
    std::vector<std::string> names;
    for (const SourcePort& port : source.ports) {
        m_ports.push_back(port.name);
        names.push_back(lineName(port.description, port.name));
    }
    if (names.empty())
        names.push_back(sourceLabel);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Port identifiers say more about the kind than descriptions in the user's language.
        const std::string kindHint = i < m_ports.size() ? m_ports[i] : names[i];
        const uint32_t s = addSource(d, names[i], componentTypeForName(kindHint), channels);
        addControl(sourceLineId(d, s), mixer::kControlVolume, "Volume");
    }
    m_muxId = addControl(destinationLineId(d), mixer::kControlMux, "Port", static_cast<uint32_t>(names.size()));
}

int PulseMixer::loadValues(ControlNode& control, std::vector<uint32_t>& values)
{
    const std::optional<SourceInfo> source = m_server->source(m_source);
    if (!source)
        return mixer::kError;
    std::fill(values.begin(), values.end(), 0);
    if (control.info.controlId == m_muxId) {
        const std::size_t count = values.size();
        std::size_t line = 0; // the only line of a source without ports
        if (!m_ports.empty()) {
            const auto active = std::find(m_ports.begin(), m_ports.end(), source->activePort);
            if (active == m_ports.end())
                return mixer::kNoError; // no item set: the port is not one we know
            line = static_cast<std::size_t>(active - m_ports.begin());
        }
        values[count - 1 - line] = 1;
        return mixer::kNoError;
    }
    // Volume: the source's channels in order; a channel the source no longer has reads as its last one.
    for (std::size_t c = 0; c < values.size() && !source->volume.empty(); ++c)
        values[c] = serverVolumeToLevel(source->volume[std::min(c, source->volume.size() - 1)]);
    return mixer::kNoError;
}

int PulseMixer::storeValues(ControlNode& control, const std::vector<uint32_t>& values)
{
    if (control.info.controlId == m_muxId) {
        if (m_ports.empty())
            return mixer::kNoError;
        const std::size_t count = values.size();
        // The lowest line wins, as when reading several set items.
        for (std::size_t k = count; k-- > 0;) {
            if (values[k] != 0)
                return m_server->setSourcePort(m_source, m_ports[count - 1 - k]) ? mixer::kNoError : mixer::kError;
        }
        return mixer::kNoError; // nothing chosen: the active port stays
    }
    // The server keeps one volume for all channels here; MixerLines writes them alike.
    if (values.empty())
        return mixer::kNoError;
    return m_server->setSourceVolume(m_source, levelToServerVolume(values.front())) ? mixer::kNoError : mixer::kError;
}

} // namespace tarvendo::platform::pulse
