#include "MixerLines.h"

#include <algorithm>

namespace tarvendo {

using platform::MixerControl;
using platform::MixerLine;
namespace mixer = platform::mixer;

// Line queries read a failed query as zeros, like an untouched record.

uint32_t MixerLines::DestinationCount() const
{
    return m_mixer->destinationCount();
}

uint32_t MixerLines::DestinationType(uint32_t d) const
{
    MixerLine line;
    m_mixer->destinationLine(d, line);
    return line.componentType;
}

uint32_t MixerLines::SourceCount(uint32_t d) const
{
    MixerLine line;
    m_mixer->destinationLine(d, line);
    return line.connections;
}

std::string MixerLines::SourceName(uint32_t d, uint32_t s) const
{
    MixerLine line;
    m_mixer->sourceLine(d, s, line);
    return line.name.substr(0, line.name.find('\0'));
}

uint32_t MixerLines::SourceType(uint32_t d, uint32_t s) const
{
    MixerLine line;
    m_mixer->sourceLine(d, s, line);
    return line.componentType;
}

std::optional<uint32_t> MixerLines::recordingDestination() const
{
    if (!m_mixer)
        return std::nullopt;
    const uint32_t count = DestinationCount();
    for (uint32_t d = 0; d < count; ++d) {
        if (DestinationType(d) == mixer::kDstWaveIn)
            return d;
    }
    return std::nullopt;
}

int32_t MixerLines::MixerLineCount() const
{
    const auto d = recordingDestination();
    return d ? static_cast<int32_t>(SourceCount(*d)) : 0;
}

std::string MixerLines::MixerLineName(int32_t Index) const
{
    const auto d = recordingDestination();
    return d ? SourceName(*d, static_cast<uint32_t>(Index)) : std::string();
}

int32_t MixerLines::MixerLineType(int32_t Index) const
{
    const auto d = recordingDestination();
    if (!d)
        return 0;
    if (Index == -1)
        Index = SelectedMixerLine();
    return static_cast<int32_t>(SourceType(*d, static_cast<uint32_t>(Index)));
}

bool MixerLines::SelectMixerLine(int32_t Index)
{
    if (!m_mixer)
        return false;
    return SetMuxItem(int64_t{MixerLineCount()} - Index - 1);
}

int32_t MixerLines::SelectedMixerLine() const
{
    return static_cast<int32_t>(int64_t{MixerLineCount()} - GetMuxItem() - 1);
}

int32_t MixerLines::MixerLineVolume() const
{
    const auto d = recordingDestination();
    if (!d)
        return 0;
    const std::vector<uint32_t> values = GetSourceVolume(*d, static_cast<uint32_t>(SelectedMixerLine()));
    return values.empty() ? 0 : static_cast<int32_t>(values[0]);
}

void MixerLines::setMixerLineVolume(int32_t Volume)
{
    const auto d = recordingDestination();
    if (!d)
        return;
    SetSourceVolume(*d, static_cast<uint32_t>(SelectedMixerLine()), static_cast<uint32_t>(Volume));
}

uint32_t MixerLines::FindLineControl(uint32_t componentType, uint32_t controlType, uint32_t lineId) const
{
    MixerLine line;
    if (m_mixer->lineByComponentType(componentType, line) != mixer::kNoError)
        return 0;
    MixerControl control;
    if (m_mixer->lineControlByType(lineId, controlType, control) != mixer::kNoError)
        return 0;
    return control.controlId;
}

std::vector<uint32_t> MixerLines::GetSourceVolume(uint32_t d, uint32_t s) const
{
    // A line that is not there has no identifier worth asking about: a zeroed
    // record would name line 0, which can be a destination.
    MixerLine source;
    if (m_mixer->sourceLine(d, s, source) != mixer::kNoError)
        return {};
    const uint32_t controlId = FindLineControl(source.componentType, mixer::kControlVolume, source.lineId);
    if (controlId == 0)
        return {};
    const uint32_t channels = std::max<uint32_t>(source.channels, 1);
    std::vector<uint32_t> values(channels, 0);
    m_mixer->controlValues(controlId, channels, 0, values);
    return values;
}

void MixerLines::SetSourceVolume(uint32_t d, uint32_t s, uint32_t value)
{
    MixerLine source;
    if (m_mixer->sourceLine(d, s, source) != mixer::kNoError)
        return;
    const uint32_t controlId = FindLineControl(source.componentType, mixer::kControlVolume, source.lineId);
    if (controlId == 0)
        return;
    // One value per channel, however many the line has.
    const uint32_t channels = std::max<uint32_t>(source.channels, 1);
    const std::vector<uint32_t> values(channels, value);
    m_mixer->setControlValues(controlId, channels, 0, values);
}

std::optional<MixerControl> MixerLines::findMux() const
{
    if (!m_mixer)
        return std::nullopt;
    // Without a recording destination there is no source selection to touch; the
    // zeroed record would point at destination 0, whatever that is.
    MixerLine found;
    if (m_mixer->lineByComponentType(mixer::kDstWaveIn, found) != mixer::kNoError)
        return std::nullopt;
    MixerLine destination;
    if (m_mixer->destinationLine(found.destination, destination) != mixer::kNoError)
        return std::nullopt;
    // Asked by type, the mixer answers with the MUX alone: a MIXER list control
    // beside it is never touched, and one without a MUX is no selection.
    MixerControl mux;
    if (m_mixer->lineControlByType(destination.lineId, mixer::kControlMux, mux) != mixer::kNoError)
        return std::nullopt;
    return mux;
}

bool MixerLines::SetMuxItem(int64_t item)
{
    const auto mux = findMux();
    if (!mux)
        return false;
    const uint32_t items = mux->multipleItems;
    if (items == 0 || item >= int64_t{items})
        return true;
    std::vector<uint32_t> values(items, 0);
    m_mixer->controlValues(mux->controlId, 1, items, values);
    // A negative item clears every item.
    for (uint32_t k = 0; k < items; ++k)
        values[k] = int64_t{k} == item ? 1 : 0;
    // A refused write leaves the old line recording: the caller must hear of it.
    return m_mixer->setControlValues(mux->controlId, 1, items, values) == mixer::kNoError;
}

uint32_t MixerLines::GetMuxItem() const
{
    const auto mux = findMux();
    if (!mux || mux->multipleItems == 0)
        return 0;
    std::vector<uint32_t> values(mux->multipleItems, 0);
    m_mixer->controlValues(mux->controlId, 1, mux->multipleItems, values);
    uint32_t selected = 0;
    for (uint32_t k = 0; k < values.size(); ++k) {
        if (values[k] != 0)
            selected = k;
    }
    return selected;
}

} // namespace tarvendo
