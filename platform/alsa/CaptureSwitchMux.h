#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvendo::platform {

// The capture lines of a mixer without a capture-source enumeration, chosen through
// their capture switches. Choosing one line switches the others' capture off, so the
// level the user sets is the one that records; the ADC's own element ("Capture")
// stays on, since switching it off silences every line.
class CaptureSwitches {
public:
    virtual ~CaptureSwitches() = default;
    virtual std::size_t lineCount() const = 0;
    // A line without a switch always captures.
    virtual bool hasSwitch(std::size_t line) const = 0;
    virtual bool isAdc(std::size_t line) const = 0;
    // 0 on success, mixer::kError when the device refuses.
    virtual int captureSwitch(std::size_t line, bool& on) const = 0;
    virtual int setCaptureSwitch(std::size_t line, bool on) = 0;
};

// MUX items (item k belongs to line count - 1 - k) from the switches. The ADC's line
// reads as chosen only while no other line captures.
int readSwitchMux(const CaptureSwitches& lines, std::span<uint32_t> items);
// The line of the first set item captures, every other switched line stops (the ADC
// excepted); no set item changes nothing. The first refused write is the result.
int writeSwitchMux(CaptureSwitches& lines, std::span<const uint32_t> items);

} // namespace tarvendo::platform
