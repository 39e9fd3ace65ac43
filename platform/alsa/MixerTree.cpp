#include "alsa/MixerTree.h"

#include "alsa/CaptureDevices.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarvendo::platform {
namespace {

constexpr std::size_t kMaxLineNameBytes = 63;

uint32_t sourceId(uint32_t destination, uint32_t source)
{
    return ((source + 1) << 16) | destination;
}

} // namespace

uint32_t MixerTree::addDestination(const std::string& name, uint32_t componentType, uint32_t channels)
{
    const auto index = static_cast<uint32_t>(m_destinations.size());
    DestinationNode node;
    node.line.info.destination = index;
    node.line.info.lineId = index;
    node.line.info.componentType = componentType;
    node.line.info.channels = channels;
    node.line.info.name = cutUtf8(name, kMaxLineNameBytes);
    m_destinations.push_back(std::move(node));
    return index;
}

uint32_t MixerTree::addSource(uint32_t destination, const std::string& name, uint32_t componentType,
                              uint32_t channels)
{
    DestinationNode& dest = m_destinations.at(destination);
    const auto index = static_cast<uint32_t>(dest.sources.size());
    LineNode node;
    node.info.destination = destination;
    node.info.source = index;
    node.info.lineId = sourceId(destination, index);
    node.info.componentType = componentType;
    node.info.channels = channels;
    node.info.name = cutUtf8(name, kMaxLineNameBytes);
    dest.sources.push_back(std::move(node));
    dest.line.info.connections = static_cast<uint32_t>(dest.sources.size());
    return index;
}

uint32_t MixerTree::addControl(uint32_t lineId, uint32_t controlType, const std::string& name, uint32_t items,
                               int32_t minimum, int32_t maximum)
{
    LineNode* line = findLine(lineId);
    if (!line)
        throw std::out_of_range("no line " + std::to_string(lineId));
    ControlNode node;
    node.info.controlId = static_cast<uint32_t>(m_controls.size() + 1);
    node.info.controlType = controlType;
    node.info.multipleItems = items;
    node.info.channels = items > 0 ? 1 : std::max<uint32_t>(line->info.channels, 1);
    node.info.minimum = minimum;
    node.info.maximum = maximum;
    node.info.name = name;
    node.lineId = lineId;
    node.values.assign(node.info.channels * std::max<uint32_t>(items, 1), 0);
    m_controls.push_back(std::move(node));
    line->controls.push_back(m_controls.back().info.controlId);
    line->info.controls = static_cast<uint32_t>(line->controls.size());
    return m_controls.back().info.controlId;
}

uint32_t MixerTree::destinationLineId(uint32_t destination) const
{
    return m_destinations.at(destination).line.info.lineId;
}

uint32_t MixerTree::sourceLineId(uint32_t destination, uint32_t source) const
{
    return m_destinations.at(destination).sources.at(source).info.lineId;
}

const std::vector<uint32_t>& MixerTree::storedValues(uint32_t controlId) const
{
    const ControlNode* control = findControl(controlId);
    if (!control)
        throw std::out_of_range("no control " + std::to_string(controlId));
    return control->values;
}

void MixerTree::setStoredValues(uint32_t controlId, std::vector<uint32_t> values)
{
    ControlNode* control = findControl(controlId);
    if (!control || values.size() != control->values.size())
        throw std::out_of_range("no control " + std::to_string(controlId) + " of that size");
    control->values = std::move(values);
}

uint32_t MixerTree::writeCount(uint32_t controlId) const
{
    const ControlNode* control = findControl(controlId);
    return control ? control->writes : 0;
}

uint32_t MixerTree::destinationCount() const
{
    return static_cast<uint32_t>(m_destinations.size());
}

int MixerTree::destinationLine(uint32_t destination, MixerLine& line) const
{
    if (destination >= m_destinations.size())
        return mixer::kInvalidLine;
    line = m_destinations[destination].line.info;
    return mixer::kNoError;
}

int MixerTree::sourceLine(uint32_t destination, uint32_t source, MixerLine& line) const
{
    if (destination >= m_destinations.size() || source >= m_destinations[destination].sources.size())
        return mixer::kInvalidLine;
    line = m_destinations[destination].sources[source].info;
    return mixer::kNoError;
}

int MixerTree::lineByComponentType(uint32_t componentType, MixerLine& line) const
{
    for (const DestinationNode& dest : m_destinations) {
        if (dest.line.info.componentType == componentType) {
            line = dest.line.info;
            return mixer::kNoError;
        }
    }
    for (const DestinationNode& dest : m_destinations) {
        for (const LineNode& source : dest.sources) {
            if (source.info.componentType == componentType) {
                line = source.info;
                return mixer::kNoError;
            }
        }
    }
    return mixer::kInvalidLine;
}

int MixerTree::lineControlByType(uint32_t lineId, uint32_t controlType, MixerControl& control) const
{
    const LineNode* line = findLine(lineId);
    if (!line)
        return mixer::kInvalidLine;
    for (uint32_t id : line->controls) {
        const ControlNode* node = findControl(id);
        if (node->info.controlType == controlType) {
            control = node->info;
            return mixer::kNoError;
        }
    }
    return mixer::kInvalidControl;
}

int MixerTree::checkShape(const ControlNode& control, uint32_t channels, uint32_t items, std::size_t size) const
{
    if (items != control.info.multipleItems)
        return mixer::kInvalidParam;
    if (channels != 1 && channels != control.info.channels)
        return mixer::kInvalidParam;
    if (size < static_cast<std::size_t>(channels) * std::max<uint32_t>(items, 1))
        return mixer::kInvalidParam;
    return mixer::kNoError;
}

int MixerTree::controlValues(uint32_t controlId, uint32_t channels, uint32_t items, std::span<uint32_t> values)
{
    ControlNode* control = findControl(controlId);
    if (!control)
        return mixer::kInvalidControl;
    if (const int shape = checkShape(*control, channels, items, values.size()))
        return shape;
    std::vector<uint32_t> all(control->values.size());
    if (const int loaded = loadValues(*control, all))
        return loaded;
    const std::size_t count = static_cast<std::size_t>(channels) * std::max<uint32_t>(items, 1);
    std::copy_n(all.begin(), count, values.begin());
    return mixer::kNoError;
}

int MixerTree::setControlValues(uint32_t controlId, uint32_t channels, uint32_t items,
                                std::span<const uint32_t> values)
{
    ControlNode* control = findControl(controlId);
    if (!control)
        return mixer::kInvalidControl;
    if (const int shape = checkShape(*control, channels, items, values.size()))
        return shape;
    const std::size_t perChannel = std::max<uint32_t>(items, 1);
    std::vector<uint32_t> all(control->values.size());
    for (std::size_t c = 0; c < control->info.channels; ++c) {
        // One channel given: every channel takes it.
        const std::size_t from = channels == 1 ? 0 : c;
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(from * perChannel), perChannel,
                    all.begin() + static_cast<std::ptrdiff_t>(c * perChannel));
    }
    if (const int stored = storeValues(*control, all))
        return stored;
    ++control->writes;
    return mixer::kNoError;
}

int MixerTree::loadValues(ControlNode& control, std::vector<uint32_t>& values)
{
    values = control.values;
    return mixer::kNoError;
}

int MixerTree::storeValues(ControlNode& control, const std::vector<uint32_t>& values)
{
    control.values = values;
    return mixer::kNoError;
}

const MixerTree::LineNode* MixerTree::findLine(uint32_t lineId) const
{
    for (const DestinationNode& dest : m_destinations) {
        if (dest.line.info.lineId == lineId)
            return &dest.line;
        for (const LineNode& source : dest.sources) {
            if (source.info.lineId == lineId)
                return &source;
        }
    }
    return nullptr;
}

MixerTree::LineNode* MixerTree::findLine(uint32_t lineId)
{
    return const_cast<LineNode*>(std::as_const(*this).findLine(lineId));
}

const MixerTree::ControlNode* MixerTree::findControl(uint32_t controlId) const
{
    if (controlId == 0 || controlId > m_controls.size())
        return nullptr;
    return &m_controls[controlId - 1];
}

MixerTree::ControlNode* MixerTree::findControl(uint32_t controlId)
{
    return const_cast<ControlNode*>(std::as_const(*this).findControl(controlId));
}

} // namespace tarvendo::platform
