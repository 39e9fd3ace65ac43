#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace tarvendo::platform {

// The classic mixer model that the recording-line operations walk: destinations,
// each with source lines; lines carry controls; controls carry values per channel
// and, for list controls, per item. Numbers are the classic ones.
namespace mixer {

constexpr uint32_t kDstUndefined = 0;
constexpr uint32_t kDstSpeakers = 4;
constexpr uint32_t kDstWaveIn = 7; // the recording destination

constexpr uint32_t kSrcUndefined = 0x1000;
constexpr uint32_t kSrcDigital = 0x1001;
constexpr uint32_t kSrcLine = 0x1002;
constexpr uint32_t kSrcMicrophone = 0x1003;
constexpr uint32_t kSrcSynthesizer = 0x1004;
constexpr uint32_t kSrcCompactDisc = 0x1005;
constexpr uint32_t kSrcTelephone = 0x1006;
constexpr uint32_t kSrcPcSpeaker = 0x1007;
constexpr uint32_t kSrcWaveOut = 0x1008;
constexpr uint32_t kSrcAuxiliary = 0x1009;
constexpr uint32_t kSrcAnalog = 0x100A;

constexpr uint32_t kControlVolume = 0x50030001; // 0 to 65535 per channel
constexpr uint32_t kControlMute = 0x20010002;
constexpr uint32_t kControlMux = 0x70010001;    // one item selected
constexpr uint32_t kControlMixer = 0x71010001;  // any items selected

// Result codes; 0 is success.
constexpr int kNoError = 0;
constexpr int kError = 1;
constexpr int kInvalidParam = 11;
constexpr int kInvalidLine = 1024;
constexpr int kInvalidControl = 1025;

} // namespace mixer

struct MixerLine {
    uint32_t destination = 0;   // index of the destination (of its own, for a destination)
    uint32_t source = 0;        // index among the destination's sources; 0 for a destination
    uint32_t lineId = 0;
    uint32_t componentType = 0;
    uint32_t channels = 0;
    uint32_t connections = 0;   // sources of a destination; 0 for a source
    uint32_t controls = 0;
    std::string name;           // at most 63 bytes, whole UTF-8 characters
};

struct MixerControl {
    uint32_t controlId = 0;     // never 0 for a real control
    uint32_t controlType = 0;
    uint32_t multipleItems = 0; // items of a list control (MUX, MIXER); 0 otherwise
    uint32_t channels = 0;      // 1 for a list control
    int32_t minimum = 0;
    int32_t maximum = 0;
    std::string name;
};

// One mixer as the recording-line operations see it. Used on one thread.
class Mixer {
public:
    virtual ~Mixer() = default;

    virtual uint32_t destinationCount() const = 0;
    // Destination by index.
    virtual int destinationLine(uint32_t destination, MixerLine& line) const = 0;
    // Source by destination and source index.
    virtual int sourceLine(uint32_t destination, uint32_t source, MixerLine& line) const = 0;
    // The first line (destinations first, then sources in order) of a component type.
    virtual int lineByComponentType(uint32_t componentType, MixerLine& line) const = 0;
    // The first control of a type on a line.
    virtual int lineControlByType(uint32_t lineId, uint32_t controlType, MixerControl& control) const = 0;

    // Values of a control, channel by channel, each channel's items in a row
    // (values[channel * items + item]). items is the control's item count for a list
    // control and 0 otherwise; channels is the control's channel count, or 1 to read
    // the first channel / write every channel alike. values holds at least
    // channels * max(items, 1) entries.
    virtual int controlValues(uint32_t controlId, uint32_t channels, uint32_t items,
                              std::span<uint32_t> values) = 0;
    virtual int setControlValues(uint32_t controlId, uint32_t channels, uint32_t items,
                                 std::span<const uint32_t> values) = 0;
};

} // namespace tarvendo::platform
