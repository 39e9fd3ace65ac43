/*
 * Encodes 16-bit PCM with a libavcodec encoder into buffers whose size the caller chooses.
 * makeCodecConverter checks the formats, and init must succeed before the converter is handed out.
 * convert feeds whole source blocks, and flush completes the remainder and ends the encoder; both
 * pass through encode, drain and put. Coded bytes that do not fit a convert call's destination
 * wait in m_pending and lead the output of the next call. Once flushed, the converter refuses
 * further input.
 */
#include "acm/CodecFormats.h"
#include "acm/Converter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tarvendo::platform {
namespace {

// Codecs that take any number of frames get them in pieces of this many.
constexpr uint32_t kChunkFrames = 4096;
// Frames an MP3 encoder may still hold beyond what it was given, in MP3 frames.
constexpr uint32_t kMp3HeldFrames = 8;

// The library's own text for an error code.
std::string avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0)
        return "FFmpeg error " + std::to_string(code);
    return text;
}

// Encodes 16-bit PCM through one libavcodec encoder at the source's rate and
// channel count. Codecs with fixed blocks get whole blocks only; the caller
// keeps the rest for the next call (BLOCKALIGN), and the end completes the
// last block with silence.
class CodecConverter final : public Converter {
public:
    CodecConverter(const WaveFormatEx& source, const CodecFormat& format) : m_src(source), m_format(format) {}
    ~CodecConverter() override
    {
        // The free functions accept null pointers, so this also covers an init that stopped
        // halfway.
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }

    // False with the reason in `whyNot`.
    bool init(std::string& whyNot)
    {
        const std::string name = codecEncoderName(m_format.family);
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        if (!codec) {
            whyNot = "FFmpeg 没有编码器 " + name;
            return false;
        }
        if (!(m_ctx = avcodec_alloc_context3(codec))) {
            whyNot = avErrorText(AVERROR(ENOMEM));
            return false;
        }
        m_ctx->sample_rate = static_cast<int>(m_format.rate);
        // One tick per frame, which lets encode use a plain running frame count as the timestamp.
        m_ctx->time_base = {1, m_ctx->sample_rate};
        av_channel_layout_default(&m_ctx->ch_layout, m_format.channels);
        if (!pickSampleFormat(codec)) {
            whyNot = "编码器 " + name + " 不接受 16 位样本";
            return false;
        }

        AVDictionary* options = nullptr;
        switch (m_format.family) {
        case CodecFamily::ImaAdpcm:
        case CodecFamily::MsAdpcm:
            av_dict_set_int(&options, "block_size", m_format.blockBytes, 0);
            break;
        case CodecFamily::Gsm610:
            if (m_format.rate != 8000) {
                // GSM is defined at 8 kHz; the encoder codes other rates alike but
                // complains at error level, which would only be noise here.
                m_ctx->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
                // The offset is added to the level of each message: an error at 16 becomes verbose
                // at 40, past the library's default threshold of 32.
                m_ctx->log_level_offset = AV_LOG_VERBOSE - AV_LOG_ERROR;
            }
            break;
        case CodecFamily::MpegLayer3:
            m_ctx->bit_rate = m_format.bitRate;
            break;
        default:
            break;
        }
        const int rc = avcodec_open2(m_ctx, codec, &options);
        // avcodec_open2 leaves the options it did not recognize in the dictionary, so it is freed
        // whether or not the open succeeded.
        av_dict_free(&options);
        if (rc < 0) {
            whyNot = "无法打开编码器 " + name + "：" + avErrorText(rc);
            return false;
        }
        // The block promises readers a frame count and block size; the encoder must keep it.
        if ((fixedBlocks() && static_cast<uint32_t>(m_ctx->frame_size) != m_format.samplesPerBlock) ||
            (m_format.family != CodecFamily::MpegLayer3 && m_ctx->block_align != 0 &&
             static_cast<uint32_t>(m_ctx->block_align) != m_format.blockBytes)) {
            whyNot = "编码器 " + name + " 的块大小与格式块不符";
            return false;
        }

        // With fixed blocks, one encode call is exactly one codec block.
        m_chunkFrames = fixedBlocks() ? m_format.samplesPerBlock : kChunkFrames;
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        int frameRc = !m_frame || !m_packet ? AVERROR(ENOMEM) : 0;
        if (frameRc == 0) {
            // av_frame_get_buffer works out the allocation from the format, the channel layout and
            // nb_samples, so all three must be set before it runs.
            m_frame->format = m_ctx->sample_fmt;
            m_frame->sample_rate = m_ctx->sample_rate;
            m_frame->nb_samples = static_cast<int>(m_chunkFrames);
            frameRc = av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
        }
        if (frameRc >= 0)
            frameRc = av_frame_get_buffer(m_frame, 0);
        if (frameRc < 0) {
            whyNot = avErrorText(frameRc);
            return false;
        }
        return true;
    }

    // A block of 505 frames in 16-bit stereo, 4 bytes per frame, takes 2020 source bytes.
    uint32_t sourceBlockBytes() const override { return m_format.samplesPerBlock * m_src.nBlockAlign; }

    uint32_t maxDestinationBytes(uint32_t sourceBytes) const override
    {
        const uint64_t frames = sourceBytes / m_src.nBlockAlign;
        uint64_t bytes = 0;
        switch (m_format.family) {
        case CodecFamily::ALaw:
        case CodecFamily::MuLaw:
            bytes = frames * m_format.channels;
            break;
        case CodecFamily::MpegLayer3: {
            // The division rounds down and the + 1 makes up for it: 1152 frames at 128000 bit/s
            // and 44100 Hz come to 417.96 bytes, counted as 418. One second of source is then (38
            // + 8) * 418 = 19228 bytes.
            const uint64_t frameBytes = uint64_t{m_format.samplesPerBlock} * m_format.bitRate / 8 / m_format.rate + 1;
            bytes = (frames / m_format.samplesPerBlock + kMp3HeldFrames) * frameBytes;
            break;
        }
        default: // one more block for the completed last one
            // For 1000 frames in blocks of 505 the division gives 1, so space for 3 blocks is
            // reported; the frames themselves fill 2 once the last is completed.
            bytes = (frames / m_format.samplesPerBlock + 2) * m_format.blockBytes;
            break;
        }
        // Clamped, because a wrapped value would look like a small buffer.
        return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
    }

    Result convert(std::span<const uint8_t> source, std::span<uint8_t> destination) override
    {
        Sink sink{destination};
        // flush has put the encoder into its draining state, in which it accepts no more frames.
        if (m_flushed)
            return failed(AVERROR_EOF);
        // Older output must go first to keep the coded stream in order.
        emitPending(sink);
        const uint32_t blockBytes = sourceBlockBytes();
        // Rounds down to whole blocks: of 5000 bytes in blocks of 2020, 4040 are used and the
        // caller keeps 960.
        const uint32_t used = static_cast<uint32_t>(source.size() / blockBytes) * blockBytes;
        const uint32_t frames = used / m_src.nBlockAlign;
        for (uint32_t done = 0; done < frames; done += m_chunkFrames) {
            // With fixed blocks `frames` is a multiple of the chunk, so each piece is full. Other
            // codecs may get a short last piece: 10000 frames go in as 4096, 4096 and 1808.
            const uint32_t n = std::min(m_chunkFrames, frames - done);
            if (const int rc = encode(source.data() + size_t{done} * m_src.nBlockAlign, n, n, sink); rc < 0)
                return failed(rc);
        }
        return {true, used, sink.produced, {}};
    }

    Result flush(std::span<const uint8_t> remainder, std::span<uint8_t> destination) override
    {
        Sink sink{destination};
        if (m_flushed)
            return {true, 0, 0, {}};
        // Set before any encoding, so the converter counts as flushed even if a step below fails.
        m_flushed = true;
        emitPending(sink);
        const auto frames = static_cast<uint32_t>(remainder.size() / m_src.nBlockAlign);
        for (uint32_t done = 0; done < frames; done += m_chunkFrames) {
            const uint32_t n = std::min(m_chunkFrames, frames - done);
            // Fixed blocks are filled up with silence: 240 remaining frames in a block of 505 get
            // 265 silent ones. Other codecs take the short piece as it is, and an empty remainder
            // adds no block.
            const uint32_t padded = fixedBlocks() ? m_chunkFrames : n;
            if (const int rc = encode(remainder.data() + size_t{done} * m_src.nBlockAlign, n, padded, sink); rc < 0)
                return failed(rc);
        }
        // A null frame tells the encoder that the input has ended, and drain then collects the
        // packets it was still holding back.
        int rc = avcodec_send_frame(m_ctx, nullptr);
        if (rc >= 0)
            rc = drain(sink);
        if (rc < 0)
            return failed(rc);
        // The whole remainder counts as used, including trailing bytes too few for a frame, which
        // are not encoded.
        return {true, static_cast<uint32_t>(remainder.size()), sink.produced, {}};
    }

private:
    // Where coded bytes go: the caller's destination, and what does not fit waits in m_pending.
    struct Sink {
        std::span<uint8_t> destination;
        uint32_t produced = 0;
    };

    bool fixedBlocks() const { return m_format.samplesPerBlock > 1; }

    static Result failed(int code) { return {false, 0, 0, avErrorText(code)}; }

    bool pickSampleFormat(const AVCodec* codec)
    {
        // Takes the first 16-bit layout the encoder lists, interleaved or planar; encode handles
        // both. An encoder without either is refused, as there is no conversion to other sample
        // types here.
        for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P) {
                m_ctx->sample_fmt = *f;
                return true;
            }
        }
        return false;
    }

    void put(Sink& sink, const uint8_t* data, size_t bytes)
    {
        const size_t room = sink.destination.size() - sink.produced;
        const size_t now = std::min(room, bytes);
        std::memcpy(sink.destination.data() + sink.produced, data, now);
        sink.produced += static_cast<uint32_t>(now);
        // With room for 100 bytes, a packet of 418 leaves 318 waiting. The destination is then
        // full, so later packets of the same call queue up behind it in order.
        m_pending.insert(m_pending.end(), data + now, data + bytes);
    }

    void emitPending(Sink& sink)
    {
        if (m_pending.empty())
            return;
        std::vector<uint8_t> waiting;
        // Emptied first because put appends whatever still does not fit to m_pending, which must
        // not be the buffer it is reading from.
        waiting.swap(m_pending);
        put(sink, waiting.data(), waiting.size());
    }

    // One encoder frame of `frames` frames: `valid` from `pcm`, the rest silence.
    // A negative FFmpeg error code on failure.
    int encode(const uint8_t* pcm, uint32_t valid, uint32_t frames, Sink& sink)
    {
        // A fresh buffer, if the encoder still holds the last, must take a whole chunk.
        m_frame->nb_samples = static_cast<int>(m_chunkFrames);
        // The encoder may still refer to the previous buffer. This gives the frame one of its own
        // before the samples are overwritten.
        if (const int rc = av_frame_make_writable(m_frame); rc < 0)
            return rc;
        m_frame->nb_samples = static_cast<int>(frames);
        const uint16_t channels = m_format.channels;
        const auto* in = reinterpret_cast<const int16_t*>(pcm);
        if (m_ctx->sample_fmt == AV_SAMPLE_FMT_S16) {
            auto* out = reinterpret_cast<int16_t*>(m_frame->data[0]);
            std::memcpy(out, in, size_t{valid} * channels * sizeof(int16_t));
            std::fill(out + size_t{valid} * channels, out + size_t{frames} * channels, int16_t{0});
        } else {
            // Planar layout has one buffer per channel, so the interleaved source is split up: in
            // stereo, frame 3 of channel 1 comes from in[3 * 2 + 1], which is in[7].
            for (uint16_t c = 0; c < channels; ++c) {
                auto* out = reinterpret_cast<int16_t*>(m_frame->extended_data[c]);
                for (uint32_t i = 0; i < valid; ++i)
                    out[i] = in[size_t{i} * channels + c];
                std::fill(out + valid, out + frames, int16_t{0});
            }
        }
        m_frame->pts = m_nextPts;
        // Padding counts too, so timestamps follow what the encoder was given.
        m_nextPts += frames;
        const int rc = avcodec_send_frame(m_ctx, m_frame);
        // Draining after each frame empties the encoder's output, so the next send is not turned
        // away for packets left unread.
        return rc < 0 ? rc : drain(sink);
    }

    int drain(Sink& sink)
    {
        for (;;) {
            const int rc = avcodec_receive_packet(m_ctx, m_packet);
            // Both are normal ends: EAGAIN means the encoder wants more input, EOF that it has
            // given out everything after a flush.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return 0;
            if (rc < 0)
                return rc;
            put(sink, m_packet->data, static_cast<size_t>(m_packet->size));
            // put has copied the bytes by now, so the packet can be released and used again.
            av_packet_unref(m_packet);
        }
    }

    WaveFormatEx m_src;
    CodecFormat m_format;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    uint32_t m_chunkFrames = kChunkFrames;
    int64_t m_nextPts = 0;
    bool m_flushed = false;
    std::vector<uint8_t> m_pending; // coded bytes that did not fit the last destination
};

} // namespace

std::unique_ptr<Converter> makeCodecConverter(const WaveFormatEx& source, std::span<const uint8_t> destination,
                                              std::string* whyNot)
{
    std::string reason;
    const auto format = parseCodecBlock(destination);
    std::unique_ptr<CodecConverter> converter;
    if (!format) {
        reason = "不支持的输出格式";
    } else if (format->rate != source.nSamplesPerSec || format->channels != source.nChannels ||
               source.nBlockAlign != 2 * source.nChannels) {
        // A codec converts at the source's own rate and channel count.
        reason = std::string("格式 ") + codecFamilyName(format->family) + " 需要 " + std::to_string(format->rate) +
                 " Hz " + channelsText(format->channels);
    } else {
        // The checks above make the source's frame size match the format's channel count, which
        // encode depends on when it steps through the samples.
        converter = std::make_unique<CodecConverter>(source, *format);
        if (!converter->init(reason))
            converter.reset();
    }
    // `whyNot` is written only on failure; on success the caller's string stays as it was.
    if (!converter && whyNot)
        *whyNot = reason;
    return converter;
}

} // namespace tarvendo::platform
