#pragma once
#include "acm/WaveFormat.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarvendo::platform {

// One conversion from 16-bit PCM to one destination format. A codec plugs in
// by implementing this and being found by makeConverter().
class Converter {
public:
    struct Result {
        bool ok = false;
        uint32_t sourceUsed = 0;  // bytes of the source taken, whole source blocks only
        uint32_t produced = 0;    // bytes written to the destination
        std::string error;        // when not ok: why, in the library's own words where it has them
    };

    virtual ~Converter() = default;
    // Source bytes that make one indivisible block for this converter.
    virtual uint32_t sourceBlockBytes() const = 0;
    // Destination bytes that converting `sourceBytes` (plus the end flush) can produce at most.
    virtual uint32_t maxDestinationBytes(uint32_t sourceBytes) const = 0;
    // Converts the whole source blocks of `source` into `destination`.
    virtual Result convert(std::span<const uint8_t> source, std::span<uint8_t> destination) = 0;
    // Ends the stream: converts `remainder` (less than one source block), its last
    // block completed with silence where the codec needs whole blocks, then emits
    // what the converter still holds (resampler and encoder delay). A partial
    // source frame is not a sample and is dropped. Called once.
    virtual Result flush(std::span<const uint8_t> remainder, std::span<uint8_t> destination) = 0;
};

// A converter from `source` (16-bit PCM) to the format block `destination`, or null when none
// can; then `whyNot`, when given, receives the reason (a library's own error text where one failed).
std::unique_ptr<Converter> makeConverter(const WaveFormatEx& source, std::span<const uint8_t> destination,
                                         std::string* whyNot = nullptr);

// Built-in converters.
std::unique_ptr<Converter> makePcmConverter(const WaveFormatEx& source, const WaveFormatEx& destination,
                                            std::string* whyNot = nullptr);
// Through a libavcodec encoder; null unless `destination` is a block parseCodecBlock() accepts
// at the source's rate and channel count.
std::unique_ptr<Converter> makeCodecConverter(const WaveFormatEx& source, std::span<const uint8_t> destination,
                                              std::string* whyNot = nullptr);

} // namespace tarvendo::platform
