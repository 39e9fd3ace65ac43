#pragma once
#include "alsa/Mixer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvendo::platform {

// A mixer held in memory: built line by line, values kept here. The ALSA mixer
// builds one from the device and keeps its values on the device instead; tests
// build one by hand to run the recording-line operations against any layout.
class MixerTree : public Mixer {
public:
    // Adds a destination; returns its index.
    uint32_t addDestination(const std::string& name, uint32_t componentType, uint32_t channels);
    // Adds a source to a destination; returns the source's index.
    uint32_t addSource(uint32_t destination, const std::string& name, uint32_t componentType, uint32_t channels);
    // Adds a control to a line; returns its identifier (never 0). List controls
    // (items > 0) have one channel; others the line's channels. All values start at 0.
    uint32_t addControl(uint32_t lineId, uint32_t controlType, const std::string& name, uint32_t items = 0,
                        int32_t minimum = 0, int32_t maximum = 65535);

    uint32_t destinationLineId(uint32_t destination) const;
    uint32_t sourceLineId(uint32_t destination, uint32_t source) const;

    // The stored values (channel-major, as controlValues), bypassing the checks.
    const std::vector<uint32_t>& storedValues(uint32_t controlId) const;
    void setStoredValues(uint32_t controlId, std::vector<uint32_t> values);
    // How many successful setControlValues calls reached the control.
    uint32_t writeCount(uint32_t controlId) const;

    uint32_t destinationCount() const override;
    int destinationLine(uint32_t destination, MixerLine& line) const override;
    int sourceLine(uint32_t destination, uint32_t source, MixerLine& line) const override;
    int lineByComponentType(uint32_t componentType, MixerLine& line) const override;
    int lineControlByType(uint32_t lineId, uint32_t controlType, MixerControl& control) const override;
    int controlValues(uint32_t controlId, uint32_t channels, uint32_t items, std::span<uint32_t> values) override;
    int setControlValues(uint32_t controlId, uint32_t channels, uint32_t items,
                         std::span<const uint32_t> values) override;

protected:
    struct ControlNode {
        MixerControl info;
        uint32_t lineId = 0;
        std::vector<uint32_t> values; // channels * max(items, 1)
        uint32_t writes = 0;
    };
    // Where values live: here by default; a device mixer reads and writes the device.
    // values has the control's full size on both calls.
    virtual int loadValues(ControlNode& control, std::vector<uint32_t>& values);
    virtual int storeValues(ControlNode& control, const std::vector<uint32_t>& values);

private:
    struct LineNode {
        MixerLine info;
        std::vector<uint32_t> controls; // control identifiers in order
    };
    struct DestinationNode {
        LineNode line;
        std::vector<LineNode> sources;
    };

    const LineNode* findLine(uint32_t lineId) const;
    LineNode* findLine(uint32_t lineId);
    ControlNode* findControl(uint32_t controlId);
    const ControlNode* findControl(uint32_t controlId) const;
    int checkShape(const ControlNode& control, uint32_t channels, uint32_t items, std::size_t size) const;

    std::vector<DestinationNode> m_destinations;
    std::vector<ControlNode> m_controls; // identifier = index + 1
};

} // namespace tarvendo::platform
