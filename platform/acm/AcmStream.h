#pragma once
#include "acm/Converter.h"
#include "acm/WaveFormat.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarvendo::platform {

// Result codes of the compression manager; 0 is success.
constexpr int32_t MMSYSERR_NOERROR = 0;
constexpr int32_t MMSYSERR_INVALHANDLE = 5;
constexpr int32_t MMSYSERR_INVALFLAG = 10;
constexpr int32_t MMSYSERR_INVALPARAM = 11;
constexpr int32_t ACMERR_NOTPOSSIBLE = 512;
constexpr int32_t ACMERR_BUSY = 513;
constexpr int32_t ACMERR_UNPREPARED = 514;

constexpr uint32_t ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
constexpr uint32_t ACM_STREAMCONVERTF_END = 0x00000020;

// The one header a caller converts through. The caller owns both buffers.
struct AcmStreamHeader {
    uint32_t cbStruct = 84;
    uint8_t* pbSrc = nullptr;
    uint32_t cbSrcLength = 0;
    uint32_t cbSrcLengthUsed = 0;
    uint8_t* pbDst = nullptr;
    uint32_t cbDstLength = 0;
    uint32_t cbDstLengthUsed = 0;
    bool prepared = false;
    uint32_t preparedSrcLength = 0; // the source length the header was prepared with
};

// An open conversion stream from 16-bit PCM to one output format.
class AcmStream {
public:
    // Opens a stream; 0 and a stream in `out`, or ACMERR_NOTPOSSIBLE when no converter
    // reaches `destinationBlock` (the whole format block, extra bytes included); then
    // `whyNot`, when given, receives the reason.
    static int32_t open(std::unique_ptr<AcmStream>& out, const WaveFormatEx& source,
                        std::span<const uint8_t> destinationBlock, std::string* whyNot = nullptr);

    // Destination bytes needed for `sourceBytes` source bytes.
    int32_t size(uint32_t sourceBytes, uint32_t& destinationBytes) const;
    int32_t prepareHeader(AcmStreamHeader& header);
    // Converts header.cbSrcLength bytes. BLOCKALIGN converts whole source blocks only
    // and leaves the rest unused (cbSrcLengthUsed says how much was taken); the caller
    // presents the unused bytes again. END takes everything: the last partial block is
    // completed as the codec needs and what the converter holds is flushed.
    int32_t convert(AcmStreamHeader& header, uint32_t flags);
    int32_t unprepareHeader(AcmStreamHeader& header);

    uint32_t sourceBlockBytes() const { return m_converter->sourceBlockBytes(); }
    // Why the last failed convert() failed; empty after a success.
    const std::string& lastError() const { return m_lastError; }

private:
    explicit AcmStream(std::unique_ptr<Converter> converter) : m_converter(std::move(converter)) {}
    std::unique_ptr<Converter> m_converter;
    std::string m_lastError;
};

// Test seam: the `nthCall`-th convert() from now on, counted over every stream of the
// process, fails as a codec error would (nothing converted, ACMERR_NOTPOSSIBLE) without
// reaching the converter; later calls convert again. 0 turns it off.
void failConversionForTesting(int64_t nthCall);

} // namespace tarvendo::platform
