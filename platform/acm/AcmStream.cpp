/*
 * Runs PCM through a Converter by way of a header that the caller owns. open picks the converter
 * for the output format; then each header goes through prepareHeader, any number of convert calls
 * and unprepareHeader. The prepared state and the byte counts live in the header, while the stream
 * keeps the converter and the last error text. A countdown shared by the whole process can make
 * one chosen convert call fail.
 */
#include "acm/AcmStream.h"

#include <atomic>

namespace tarvendo::platform {
namespace {

// Calls left before the injected failure; 0 when none is armed.
std::atomic<int64_t> g_callsBeforeFailure{0};

bool injectedFailureNow()
{
    int64_t left = g_callsBeforeFailure.load();
    while (left > 0) {
        // A failed exchange reloads `left`, so the loop retries with the current count and each
        // step is taken by one thread. Armed with 3, the calls step 3 to 2, 2 to 1 and 1 to 0, and
        // the last of them reports the failure.
        if (g_callsBeforeFailure.compare_exchange_weak(left, left - 1))
            return left == 1;
    }
    return false;
}

} // namespace

void failConversionForTesting(int64_t nthCall)
{
    g_callsBeforeFailure.store(nthCall > 0 ? nthCall : 0);
}

std::unique_ptr<Converter> makeConverter(const WaveFormatEx& source, std::span<const uint8_t> destination,
                                         std::string* whyNot)
{
    WaveFormatEx dst;
    if (source.wFormatTag != WAVE_FORMAT_PCM || source.wBitsPerSample != 16 || !WaveFormatEx::parse(destination, dst)) {
        if (whyNot)
            *whyNot = "输出格式块不完整";
        return nullptr;
    }
    if (dst.wFormatTag == WAVE_FORMAT_PCM)
        return makePcmConverter(source, dst, whyNot);
    // Gets the whole span instead of `dst`, because codec formats carry parameters in their extra
    // bytes.
    return makeCodecConverter(source, destination, whyNot);
}

int32_t AcmStream::open(std::unique_ptr<AcmStream>& out, const WaveFormatEx& source,
                        std::span<const uint8_t> destinationBlock, std::string* whyNot)
{
    // Drops any stream `out` still held, even if opening the new one then fails.
    out.reset();
    if (source.nChannels == 0 || source.nSamplesPerSec == 0) {
        if (whyNot)
            *whyNot = "录音格式没有声道或采样率";
        return MMSYSERR_INVALPARAM;
    }
    auto converter = makeConverter(source, destinationBlock, whyNot);
    if (!converter)
        return ACMERR_NOTPOSSIBLE;
    out.reset(new AcmStream(std::move(converter)));
    return MMSYSERR_NOERROR;
}

int32_t AcmStream::size(uint32_t sourceBytes, uint32_t& destinationBytes) const
{
    destinationBytes = m_converter->maxDestinationBytes(sourceBytes);
    // Zero bytes for a non-empty source means no conversion is possible; zero for an empty source
    // is a valid answer.
    return destinationBytes == 0 && sourceBytes != 0 ? ACMERR_NOTPOSSIBLE : MMSYSERR_NOERROR;
}

int32_t AcmStream::prepareHeader(AcmStreamHeader& header)
{
    if (header.cbStruct < 84 || !header.pbSrc || !header.pbDst)
        return MMSYSERR_INVALPARAM;
    if (header.prepared)
        return ACMERR_BUSY;
    header.prepared = true;
    header.preparedSrcLength = header.cbSrcLength;
    return MMSYSERR_NOERROR;
}

int32_t AcmStream::convert(AcmStreamHeader& header, uint32_t flags)
{
    m_lastError.clear();
    if (!header.prepared)
        return ACMERR_UNPREPARED;
    // Between calls the caller may shorten the source but not go beyond the length it prepared.
    if (header.cbSrcLength > header.preparedSrcLength)
        return MMSYSERR_INVALPARAM;
    header.cbSrcLengthUsed = 0;
    header.cbDstLengthUsed = 0;
    // Sits after the header checks, so a rejected header does not use up a counted call.
    if (injectedFailureNow()) {
        m_lastError = "测试注入的转换故障";
        return ACMERR_NOTPOSSIBLE;
    }
    std::span<uint8_t> destination(header.pbDst, header.cbDstLength);

    const std::span<const uint8_t> source(header.pbSrc, header.cbSrcLength);
    // Starts as a success with nothing used, so that END with an empty source goes straight to
    // flush.
    Converter::Result result{true, 0, 0, {}};
    if (!source.empty()) {
        result = m_converter->convert(source, destination);
        if (!result.ok) {
            m_lastError = result.error;
            return ACMERR_NOTPOSSIBLE;
        }
        header.cbSrcLengthUsed = result.sourceUsed;
        header.cbDstLengthUsed = result.produced;
    }
    // Without END, bytes the converter did not take stay unused for the caller to present again.
    // With it they go to flush: if 4040 of 5000 bytes were used, flush receives the last 960 and
    // the destination space behind the output so far.
    if (flags & ACM_STREAMCONVERTF_END) {
        // What no whole block took is the stream's last, partial block.
        Converter::Result tail =
            m_converter->flush(source.subspan(result.sourceUsed), destination.subspan(header.cbDstLengthUsed));
        if (!tail.ok) {
            m_lastError = tail.error;
            return ACMERR_NOTPOSSIBLE;
        }
        header.cbSrcLengthUsed += tail.sourceUsed;
        header.cbDstLengthUsed += tail.produced;
    }
    return MMSYSERR_NOERROR;
}

int32_t AcmStream::unprepareHeader(AcmStreamHeader& header)
{
    if (!header.prepared)
        return ACMERR_UNPREPARED;
    header.prepared = false;
    return MMSYSERR_NOERROR;
}

} // namespace tarvendo::platform
