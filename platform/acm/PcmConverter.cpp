/*
 * Converts PCM to PCM, changing rate, channel count or sample size through libswresample, or
 * copying bytes when source and destination already agree. makePcmConverter() checks both formats,
 * builds the converter and runs init(); only then may convert() be called, as often as needed,
 * followed by flush() to collect the resampler's tail. The SwrContext carries filter history from
 * one call to the next, so one converter serves one stream.
 */
#include "acm/Converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <string>

namespace tarvendo::platform {
namespace {

// Frames a resampler may still hold after its input ends; generous for filter_size 64.
constexpr uint32_t kResamplerSlackFrames = 256;

// av_strerror() returns a negative value when it has no description for the code; the number is
// then shown instead.
std::string avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0)
        return "FFmpeg error " + std::to_string(code);
    return text;
}

class PcmConverter final : public Converter {
public:
    PcmConverter(const WaveFormatEx& src, const WaveFormatEx& dst) : m_src(src), m_dst(dst) {}
    ~PcmConverter() override { swr_free(&m_swr); }

    // A negative FFmpeg error code on failure.
    int init()
    {
        // No context is created in this case, so m_swr stays null and the other methods must test
        // sameLayout() before using it.
        if (sameLayout())
            return 0;
        AVChannelLayout inLayout{};
        AVChannelLayout outLayout{};
        av_channel_layout_default(&inLayout, m_src.nChannels);
        av_channel_layout_default(&outLayout, m_dst.nChannels);
        const AVSampleFormat outFormat = m_dst.wBitsPerSample == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
        int rc = swr_alloc_set_opts2(&m_swr, &outLayout, outFormat, static_cast<int>(m_dst.nSamplesPerSec), &inLayout,
                                     AV_SAMPLE_FMT_S16, static_cast<int>(m_src.nSamplesPerSec), 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        // A missing context is reported as out of memory, so the caller can rely on a negative
        // code for each failure.
        if (rc < 0 || !m_swr)
            return rc < 0 ? rc : AVERROR(ENOMEM);
        // Options and the mixing matrix have to be set between allocation and swr_init(), which
        // builds the filter from them.
        av_opt_set_int(m_swr, "filter_size", 64, 0);
        av_opt_set_int(m_swr, "phase_shift", 10, 0);
        if (m_src.nChannels != m_dst.nChannels && (rc = setPlainMatrix()) < 0)
            return rc;
        return swr_init(m_swr);
    }

    uint32_t sourceBlockBytes() const override { return m_src.nBlockAlign; }

    uint32_t maxDestinationBytes(uint32_t sourceBytes) const override
    {
        // Works in 64 bits, as frames times rate can exceed 32, and rounds up before adding the
        // slack. For 4096 bytes of 16-bit stereo from 44100 to 48000 Hz: 1024 frames become 1115,
        // plus 256 is 1371, times 4 is 5484 bytes.
        const uint64_t frames = sourceBytes / m_src.nBlockAlign;
        if (sameLayout())
            return static_cast<uint32_t>(frames * m_dst.nBlockAlign);
        const uint64_t outFrames =
            (frames * m_dst.nSamplesPerSec + m_src.nSamplesPerSec - 1) / m_src.nSamplesPerSec + kResamplerSlackFrames;
        return static_cast<uint32_t>(outFrames * m_dst.nBlockAlign);
    }

    Result convert(std::span<const uint8_t> source, std::span<uint8_t> destination) override
    {
        // The division leaves out a trailing partial frame; it is not counted in sourceUsed, so
        // the caller still holds those bytes.
        const uint32_t frames = static_cast<uint32_t>(source.size() / m_src.nBlockAlign);
        const uint32_t used = frames * m_src.nBlockAlign;
        if (sameLayout()) {
            if (destination.size() < used)
                return {false, 0, 0, "目标缓冲区太小"};
            std::memcpy(destination.data(), source.data(), used);
            return {true, used, used, {}};
        }
        // Both sample formats are interleaved, so one plane pointer each is enough. Capacity is
        // counted in frames, not bytes.
        const uint8_t* in[] = {source.data()};
        uint8_t* out[] = {destination.data()};
        const int capacity = static_cast<int>(destination.size() / m_dst.nBlockAlign);
        const int got = swr_convert(m_swr, out, capacity, in, static_cast<int>(frames));
        if (got < 0)
            return {false, 0, 0, avErrorText(got)};
        // All whole frames are reported as used even when fewer come out, because swr_convert()
        // buffers input it cannot yet deliver. Feeding them again would duplicate audio.
        return {true, used, static_cast<uint32_t>(got) * m_dst.nBlockAlign, {}};
    }

    Result flush(std::span<const uint8_t> remainder, std::span<uint8_t> destination) override
    {
        // Less than one source block is less than one frame here: nothing to convert.
        (void)remainder;
        if (sameLayout())
            return {true, 0, 0, {}};
        uint8_t* out[] = {destination.data()};
        const int capacity = static_cast<int>(destination.size() / m_dst.nBlockAlign);
        // A null input with a count of 0 tells swr_convert() that the stream has ended and makes
        // it hand over its buffered frames.
        const int got = swr_convert(m_swr, out, capacity, nullptr, 0);
        if (got < 0)
            return {false, 0, 0, avErrorText(got)};
        return {true, 0, static_cast<uint32_t>(got) * m_dst.nBlockAlign, {}};
    }

private:
    bool sameLayout() const
    {
        return m_src.nChannels == m_dst.nChannels && m_src.nSamplesPerSec == m_dst.nSamplesPerSec &&
               m_src.wBitsPerSample == m_dst.wBitsPerSample;
    }

    // Mono is copied to both sides and stereo averaged to mono, at unity gain,
    // rather than the surround-style -3 dB matrix the library would pick.
    int setPlainMatrix()
    {
        // Laid out by output row, with the input channel count as stride: 1 for mono in, 2 for
        // stereo in. Averaging with 0.5 each turns samples 1000 and 2000 into 1500 and cannot
        // clip.
        double matrix[4] = {};
        if (m_src.nChannels == 1 && m_dst.nChannels == 2) {
            matrix[0] = 1.0; // out L <- in
            matrix[1] = 1.0; // out R <- in
            return swr_set_matrix(m_swr, matrix, 1);
        }
        if (m_src.nChannels == 2 && m_dst.nChannels == 1) {
            matrix[0] = 0.5;
            matrix[1] = 0.5;
            return swr_set_matrix(m_swr, matrix, 2);
        }
        return 0; // other counts: the library's own matrix
    }

    WaveFormatEx m_src;
    WaveFormatEx m_dst;
    SwrContext* m_swr = nullptr;
};

// Requires the derived fields to agree with the basic ones: 16-bit stereo at 44100 Hz needs block
// align 4 and 176400 bytes per second. This also rules out a zero rate or block align, by which
// the converter divides.
bool isSanePcm(const WaveFormatEx& f)
{
    return (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) && f.nChannels >= 1 && f.nChannels <= 8 &&
           f.nSamplesPerSec >= 1 && f.nBlockAlign == f.wBitsPerSample / 8 * f.nChannels &&
           f.nAvgBytesPerSec == static_cast<uint32_t>(f.nBlockAlign) * f.nSamplesPerSec;
}

} // namespace

std::unique_ptr<Converter> makePcmConverter(const WaveFormatEx& source, const WaveFormatEx& destination,
                                            std::string* whyNot)
{
    if (!isSanePcm(source) || !isSanePcm(destination)) {
        if (whyNot)
            *whyNot = "不支持的 PCM 格式（只支持 8 或 16 位、1 到 8 声道）";
        return nullptr;
    }
    auto converter = std::make_unique<PcmConverter>(source, destination);
    // On failure the converter goes out of scope here, and its destructor frees any context init()
    // had allocated.
    if (const int rc = converter->init(); rc < 0) {
        if (whyNot)
            *whyNot = avErrorText(rc);
        return nullptr;
    }
    return converter;
}

} // namespace tarvendo::platform
