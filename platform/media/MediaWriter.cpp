/*
 * Turns interleaved 16-bit samples into an MP3, FLAC or Ogg Opus file, or a stream on standard
 * output, as they arrive. A sample passes through the resampler when one is needed, then a FIFO
 * that cuts the audio into encoder frames, then the encoder, the muxer and an AVIO context whose
 * callbacks end in writeOut() and seekTo(). An opening prepares the codec side first and then
 * makes the file; closing drains the same chain in order and adds the trailer. Running counters
 * remember how much of the file is whole, so that a failed write can cut it back.
 */
#include "media/MediaWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace tarvendo::platform {
namespace {

// Size of the buffer libavformat fills before it calls writeOut(). MP3 and FLAC are flushed after
// each packet and Opus after each page closed here, so the flushes, not this size, bound what
// waits in memory.
constexpr int kIoBufferBytes = 32768;
// Input frames per resampler call: bounds the preallocated conversion buffer.
constexpr int kChunkFrames = 4096;
// An Ogg page is closed this often (a fifth of a second of audio): a crash loses at
// most that much, and five page headers a second cost about 1 kbit/s.
constexpr int kOpusPagesPerSecond = 5;

#if LIBAVFORMAT_VERSION_MAJOR < 61
using IoBytes = uint8_t*;
#else
using IoBytes = const uint8_t*;
#endif

// av_strerror returns a negative value for a code it has no text for; the number then stands in.
std::string avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0)
        return "FFmpeg error " + std::to_string(code);
    return text;
}

// Encoders are looked up by name and not by codec id, so an FFmpeg built without libmp3lame or
// libopus makes prepare() answer CannotEncode instead of picking another encoder.
const char* encoderName(MediaCodec codec)
{
    switch (codec) {
    case MediaCodec::Mp3: return "libmp3lame";
    case MediaCodec::Flac: return "flac";
    case MediaCodec::Opus: return "libopus";
    }
    return "";
}

// Opus packets travel in Ogg pages, which is why the Opus path below counts pages where the other
// two count packets.
const char* muxerName(MediaCodec codec)
{
    switch (codec) {
    case MediaCodec::Mp3: return "mp3";
    case MediaCodec::Flac: return "flac";
    case MediaCodec::Opus: return "ogg";
    }
    return "";
}

// The encoder's sample format, in our order of preference. FLAC must take 16-bit
// samples as they are to stay sample-exact.
AVSampleFormat pickSampleFormat(const AVCodec* codec, MediaCodec which)
{
    static constexpr AVSampleFormat kFlac[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
    static constexpr AVSampleFormat kMp3[] = {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S32P,
                                              AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_NONE};
    static constexpr AVSampleFormat kOpus[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_NONE};
    const AVSampleFormat* wanted = which == MediaCodec::Mp3 ? kMp3 : which == MediaCodec::Opus ? kOpus : kFlac;
    // Our list is the outer loop, so our order wins over the encoder's: one that offers S32P, FLTP
    // and S16P for MP3 gets S16P. Without a match the answer is AV_SAMPLE_FMT_NONE, which
    // prepare() turns into CannotEncode.
    for (; *wanted != AV_SAMPLE_FMT_NONE; ++wanted) {
        for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == *wanted)
                return *wanted;
        }
    }
    return AV_SAMPLE_FMT_NONE;
}

} // namespace

// The state of one file. open() replaces the whole object, so no counter or error survives into
// the next file, and it stays in place after close() so that the getters can still answer. It owns
// the FFmpeg objects; release() frees them.
struct MediaWriter::Impl {
    MediaSettings settings;

    File file;
    // Borrowed, either from `file` or as the process's own standard output. Writes go straight to
    // it, while `file` keeps the ownership, the sync and the close.
    int fd = -1;
    bool toStandardOutput = false;
    bool seekable = false;
    bool createdFile = false;
    std::string path;
    // Where the next write lands. It falls behind endBytes when a muxer seeks back to rewrite its
    // header, so the two are kept apart.
    int64_t positionBytes = 0;
    int64_t endBytes = 0;
    int64_t goodBytes = 0; // the end of the last packet or page that reached the file whole
    int64_t diskFullAt = -1;
    std::function<void()> beforeWrite;
    std::function<void()> beforeSync;
    int error = 0;
    // Set by writeFailure() and never cleared in this object. FFmpeg's own failures leave it
    // false, so it also tells the two kinds of failure apart.
    bool failed = false;
    // Names what is being done now; failedStep keeps the value from the moment of a failure. Both
    // point at string literals, so neither is freed.
    const char* step = "";
    const char* failedStep = "";
    std::optional<PathKind> refused;
    std::string codecError;

    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* encoder = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // The resampler's output planes. Null when the samples go straight into the FIFO.
    uint8_t** converted = nullptr;
    int convertedFrames = 0;
    int frameSize = 0;

    bool isOpen = false;
    bool closedCleanly = false;
    // Frames taken in at the input rate, including those still waiting in the resampler, the FIFO
    // or the encoder.
    int64_t inputFrames = 0;
    int64_t nextPts = 0;    // encoder-rate samples handed to the encoder
    int64_t endMuxed = 0;   // encoder-rate samples the packets given to the muxer cover
    int64_t endInFile = 0;  // ... of those whose bytes are in the file
    // The value of endMuxed when the last Ogg page was closed here; used for Opus only.
    int64_t pageStart = 0;

    ~Impl() { release(); }

    // Clears the errno, so lastErrno() gives 0 for an FFmpeg failure. Callers that may have
    // written to the file therefore look at `failed` first: a failed write also comes back as an
    // FFmpeg error, and its errno would be lost here.
    Result codecFailed(Result result, const std::string& what, int code)
    {
        error = 0;
        codecError = what + avErrorText(code);
        return result;
    }

    // The file back to its last whole packet or page: a reader meets no torn frame.
    void cutBack()
    {
        if (!toStandardOutput && fd >= 0) {
            // Truncating leaves the file offset where it was, so the seek has to follow it; a
            // write at the old offset would leave a hole.
            int rc;
            do {
                rc = ::ftruncate(fd, goodBytes);
            } while (rc != 0 && errno == EINTR);
            ::lseek(fd, goodBytes, SEEK_SET);
        }
        endBytes = positionBytes = goodBytes;
    }

    // Runs inside libavformat's write callback, which passes the negative result on to the muxer.
    // The error comes in by value because the system calls in cutBack() may change errno.
    int writeFailure(int errorCode)
    {
        failed = true;
        error = errorCode;
        failedStep = step;
        cutBack();
        return AVERROR(errorCode);
    }

    // Writes the whole block or fails; libavformat gets no short count. After a failure later
    // calls are turned away at once, since a muxer may still flush buffered bytes, which would
    // land behind the cut.
    int writeOut(const uint8_t* data, int size)
    {
        if (failed)
            return AVERROR(error ? error : EIO);
        // With a limit of 1000 bytes, position 900 and size 300, wanted becomes 100: those bytes
        // are written, then ENOSPC is reported and the file is cut back. At or past the limit
        // wanted is 0.
        int64_t wanted = size;
        if (diskFullAt >= 0)
            wanted = std::clamp<int64_t>(diskFullAt - positionBytes, 0, size);
        int64_t done = 0;
        while (done < wanted) {
            if (beforeWrite)
                beforeWrite();
            const ssize_t n = ::write(fd, data + done, static_cast<size_t>(wanted - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                positionBytes += done;
                return writeFailure(n < 0 ? errno : EIO);
            }
            done += n;
        }
        positionBytes += done;
        // Rewriting bytes near the start must not shrink the known size, hence the maximum.
        endBytes = std::max(endBytes, positionBytes);
        if (wanted < size)
            return writeFailure(ENOSPC);
        return size;
    }

    int64_t seekTo(int64_t offset, int whence)
    {
        // A question for the size and not a move, so it is answered from the counter, even after a
        // failure.
        if (whence & AVSEEK_SIZE)
            return endBytes;
        // AVSEEK_FORCE is a flag added to the origin; the comparisons below only work without it.
        whence &= ~AVSEEK_FORCE;
        const int64_t target = whence == SEEK_SET ? offset
                               : whence == SEEK_CUR ? positionBytes + offset
                               : whence == SEEK_END ? endBytes + offset
                                                    : -1;
        if (target < 0)
            return AVERROR(EINVAL);
        if (failed)
            return AVERROR(error ? error : EIO);
        const off_t at = ::lseek(fd, target, SEEK_SET);
        if (at < 0)
            return AVERROR(errno);
        positionBytes = at;
        return at;
    }

    static int writeCallback(void* opaque, IoBytes data, int size)
    {
        return static_cast<Impl*>(opaque)->writeOut(data, size);
    }

    static int64_t seekCallback(void* opaque, int64_t offset, int whence)
    {
        return static_cast<Impl*>(opaque)->seekTo(offset, whence);
    }

    // Can run more than once, as in abandon() and again in the destructor: each pointer is null
    // after its object has been freed.
    void release()
    {
        if (format) {
            // The muxer context only borrows io, which is freed separately below.
            format->pb = nullptr;
            avformat_free_context(format);
            format = nullptr;
            stream = nullptr;
        }
        if (io) {
            // libavformat may have replaced the buffer it was given, so the current one is freed
            // through the context, and before the context itself.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        // Dropped with frames still in it after a failure: its warning would only repeat it.
        if (encoder && !closedCleanly)
            encoder->log_level_offset = AV_LOG_VERBOSE - AV_LOG_WARNING;
        avcodec_free_context(&encoder);
        swr_free(&resampler);
        if (fifo) {
            av_audio_fifo_free(fifo);
            fifo = nullptr;
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
        if (converted) {
            // The samples of all planes share one allocation that starts at plane 0; the array of
            // plane pointers is a second one.
            av_freep(&converted[0]);
            av_freep(&converted);
        }
    }

    // Everything up to the file: encoder, resampler, buffers, muxer (initialised).
    Result prepare()
    {
        // Nothing in this method touches the output path, so settings that cannot be encoded leave
        // a file already there as it was.
        const MediaCodec which = settings.codec;
        const std::string name = encoderName(which);
        if (avformat_alloc_output_context2(&format, nullptr, muxerName(which), nullptr) < 0 || !format) {
            codecError = std::string("FFmpeg 没有封装格式 ") + muxerName(which);
            return Result::CannotEncode;
        }
        const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
        if (!codec) {
            codecError = "FFmpeg 没有编码器 " + name;
            return Result::CannotEncode;
        }
        if (settings.channels < 1 || settings.channels > 2 || settings.inputRateHz <= 0 ||
            settings.encoderRateHz <= 0) {
            codecError = "编码器 " + name + " 不接受 " + std::to_string(settings.inputRateHz) + " Hz " +
                         std::to_string(settings.channels) + " 声道";
            return Result::CannotEncode;
        }
        if (!(encoder = avcodec_alloc_context3(codec)))
            return codecFailed(Result::CannotEncode, "", AVERROR(ENOMEM));
        encoder->sample_rate = settings.encoderRateHz;
        // Timestamps count samples: a frame of 960 samples moves pts on by 960.
        encoder->time_base = {1, settings.encoderRateHz};
        av_channel_layout_default(&encoder->ch_layout, settings.channels);
        encoder->sample_fmt = pickSampleFormat(codec, which);
        if (encoder->sample_fmt == AV_SAMPLE_FMT_NONE) {
            codecError = "编码器 " + name + " 不接受 16 位样本";
            return Result::CannotEncode;
        }
        switch (which) {
        case MediaCodec::Mp3:
            if (settings.mp3VbrQuality >= 0) {
                encoder->flags |= AV_CODEC_FLAG_QSCALE;
                // FFmpeg takes the quality in lambda units: quality 2 becomes 2 * 118 = 236. A
                // negative setting selects the constant bit rate below instead.
                encoder->global_quality = settings.mp3VbrQuality * FF_QP2LAMBDA;
            } else {
                encoder->bit_rate = int64_t{settings.bitRateKbps} * 1000;
            }
            break;
        case MediaCodec::Flac:
            encoder->compression_level = settings.flacLevel;
            break;
        case MediaCodec::Opus:
            encoder->bit_rate = int64_t{settings.bitRateKbps} * 1000;
            break;
        }
        // Must be settled before avcodec_open2: such a muxer wants the codec's setup data in
        // extradata and not in the packets.
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int rc = avcodec_open2(encoder, codec, nullptr); rc < 0)
            return codecFailed(Result::CannotEncode, "无法打开编码器 " + name + "：", rc);
        // An encoder that accepts frames of any length reports 0; it is then fed a chunk at a
        // time.
        frameSize = encoder->frame_size > 0 ? encoder->frame_size : kChunkFrames;

        int rc = 0;
        // Also true at equal rates when the encoder wants planar or float samples, since the
        // resampler does that conversion too. FLAC at its input rate bypasses it, which keeps the
        // samples unchanged.
        const bool resample = encoder->sample_fmt != AV_SAMPLE_FMT_S16 || settings.encoderRateHz != settings.inputRateHz;
        int bufferFrames = kChunkFrames;
        if (resample) {
            AVChannelLayout inputLayout;
            av_channel_layout_default(&inputLayout, settings.channels);
            rc = swr_alloc_set_opts2(&resampler, &encoder->ch_layout, encoder->sample_fmt, settings.encoderRateHz,
                                     &inputLayout, AV_SAMPLE_FMT_S16, settings.inputRateHz, 0, nullptr);
            av_channel_layout_uninit(&inputLayout);
            if (rc >= 0)
                rc = swr_init(resampler);
            if (rc < 0)
                return codecFailed(Result::CannotEncode, "无法转换采样率：", rc);
            // What one chunk can give, with room for what the filter still holds.
            convertedFrames = static_cast<int>(
                av_rescale_rnd(kChunkFrames, settings.encoderRateHz, settings.inputRateHz, AV_ROUND_UP) + 256);
            // From 44100 to 48000 Hz, 4096 input frames give 4458.2, rounded up to 4459; with the
            // 256 extra there is room for 4715.
            rc = av_samples_alloc_array_and_samples(&converted, nullptr, settings.channels, convertedFrames,
                                                    encoder->sample_fmt, 0);
            if (rc < 0)
                return codecFailed(Result::CannotEncode, "", rc);
            bufferFrames = convertedFrames;
        }
        // encodeWholeFrames() leaves fewer than frameSize samples behind before the next chunk
        // comes, so this capacity holds that remainder and a full chunk without growing.
        fifo = av_audio_fifo_alloc(encoder->sample_fmt, settings.channels, frameSize + bufferFrames);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (!fifo || !frame || !packet)
            return codecFailed(Result::CannotEncode, "", AVERROR(ENOMEM));
        // av_frame_get_buffer sizes the buffer from the format, the sample count and the channel
        // layout, so these are set first.
        frame->format = encoder->sample_fmt;
        frame->sample_rate = encoder->sample_rate;
        frame->nb_samples = frameSize;
        rc = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        if (rc >= 0)
            rc = av_frame_get_buffer(frame, 0);
        if (rc < 0)
            return codecFailed(Result::CannotEncode, "", rc);

        if (!(stream = avformat_new_stream(format, nullptr)))
            return codecFailed(Result::CannotEncode, "", AVERROR(ENOMEM));
        if ((rc = avcodec_parameters_from_context(stream->codecpar, encoder)) < 0)
            return codecFailed(Result::CannotEncode, "", rc);
        stream->time_base = encoder->time_base;
        if (!settings.title.empty())
            av_dict_set(&format->metadata, "title", settings.title.c_str(), 0);
        if (!settings.date.empty())
            av_dict_set(&format->metadata, "date", settings.date.c_str(), 0);
        // The Ogg muxer builds its comments from the stream's tags when it is initialised,
        // after libavformat has put its own name in the container's "encoder". Not for
        // MP3: that muxer would put it in the LAME tag, whose delay and padding readers
        // then no longer trust.
        if (!settings.encoder.empty() && which == MediaCodec::Opus)
            av_dict_set(&stream->metadata, "encoder", settings.encoder.c_str(), 0);
        if ((rc = avformat_init_output(format, nullptr)) < 0)
            return codecFailed(Result::CannotEncode, std::string("无法准备 ") + muxerName(which) + " 文件：", rc);
        // Replaces the name libavformat put there during the initialisation above; set any
        // earlier, it would be overwritten.
        if (!settings.encoder.empty())
            av_dict_set(&format->metadata, "encoder", settings.encoder.c_str(), 0);
        return Result::Ok;
    }

    Result openOutput(const std::string& outputPath)
    {
        if (outputPath == "-") {
            toStandardOutput = true;
            fd = STDOUT_FILENO;
        } else {
            int kindError = 0;
            // Looked up before the creation, because afterwards a new file and an old one look
            // alike. abandon() removes the file only when nothing was at the path.
            createdFile = pathKindAt(outputPath, kindError) == PathKind::Missing;
            // Only the sync hook is handed on: writeOut() goes past `file` to the descriptor and
            // calls beforeWrite itself.
            file.setFaultHooks(nullptr, beforeSync);
            if (!file.createForWriting(outputPath)) {
                error = file.lastErrno();
                refused = file.refusedKind();
                return Result::NotCreated;
            }
            fd = file.descriptor();
            seekable = true;
        }
        auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
        if (buffer)
            io = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &Impl::writeCallback,
                                    seekable ? &Impl::seekCallback : nullptr);
        if (!io) {
            av_free(buffer);
            return codecFailed(Result::CannotEncode, "", AVERROR(ENOMEM));
        }
        // Tells the muxer whether it may go back later to complete its header.
        io->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;

        step = "header";
        const int rc = avformat_write_header(format, nullptr);
        if (rc >= 0)
            avio_flush(io);
        // A header that could not be written counts as NotCreated and keeps its errno; the check
        // below is for FFmpeg's own errors.
        if (failed)
            return Result::NotCreated;
        if (rc < 0 || io->error < 0)
            return codecFailed(Result::CannotEncode, std::string("无法写入 ") + muxerName(settings.codec) + " 文件头：",
                               rc < 0 ? rc : io->error);
        // The header is the first whole part, and the point a failed write cuts back to until
        // audio has been flushed.
        goodBytes = endBytes;
        return Result::Ok;
    }

    // After a failed opening: nothing of it stays, not even the file it made.
    void abandon()
    {
        release();
        // `file` is open only if createForWriting() succeeded, so a path it refused is not
        // unlinked.
        if (!toStandardOutput && file.isOpen()) {
            file.close();
            if (createdFile)
                ::unlink(path.c_str());
        }
        fd = -1;
    }

    // The packets and pages that reached the file whole.
    void reached()
    {
        // Valid only right after a flush without failure: before it, endMuxed also counts samples
        // still held by the muxer or the AVIO buffer.
        goodBytes = endBytes;
        endInFile = endMuxed;
    }

    Result flushed()
    {
        // avio_flush returns nothing; a failed write shows in `failed`, which the callback sets
        // during this call.
        avio_flush(io);
        if (failed)
            return Result::WriteFailed;
        reached();
        return Result::Ok;
    }

    Result writePacket()
    {
        // Taken before the rescaling turns pts and duration into the stream's time base. A packet
        // without a pts follows on from endMuxed.
        const int64_t end = (packet->pts != AV_NOPTS_VALUE ? packet->pts : endMuxed) + packet->duration;
        packet->stream_index = stream->index;
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        const int rc = av_write_frame(format, packet);
        if (failed)
            return Result::WriteFailed;
        if (rc < 0)
            return codecFailed(Result::CodecFailed, std::string("无法写入 ") + muxerName(settings.codec) + " 数据包：", rc);
        endMuxed = std::max(endMuxed, end);
        if (settings.codec != MediaCodec::Opus)
            return flushed();
        // At 48000 Hz a page is closed once 9600 more samples have been muxed, which is ten
        // packets of 960. Until then goodBytes and endInFile stay at the previous page.
        if (endMuxed - pageStart < settings.encoderRateHz / kOpusPagesPerSecond)
            return Result::Ok;
        pageStart = endMuxed;
        av_write_frame(format, nullptr); // closes the page
        return flushed();
    }

    Result drain()
    {
        for (;;) {
            const int rc = avcodec_receive_packet(encoder, packet);
            // EAGAIN means the encoder wants more input, EOF that it is empty after the null frame
            // from finish(). Both are the normal end of this loop.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return Result::Ok;
            if (rc < 0)
                return codecFailed(Result::CodecFailed, "编码失败：", rc);
            const Result result = writePacket();
            // av_write_frame leaves the packet with its caller, so it is released before the
            // result is looked at, on failure too.
            av_packet_unref(packet);
            if (result != Result::Ok)
                return result;
        }
    }

    Result encodeFrame(int frames)
    {
        // The encoder may still hold the last buffer: a fresh one must take a whole frame.
        frame->nb_samples = frameSize;
        if (const int rc = av_frame_make_writable(frame); rc < 0)
            return codecFailed(Result::CodecFailed, "编码失败：", rc);
        frame->nb_samples = frames;
        // The callers have checked the FIFO's size, so a short read is an internal error and not a
        // lack of samples.
        if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), frames) != frames)
            return codecFailed(Result::CodecFailed, "编码失败：", AVERROR_BUG);
        frame->pts = nextPts;
        nextPts += frames;
        if (const int rc = avcodec_send_frame(encoder, frame); rc < 0)
            return codecFailed(Result::CodecFailed, "编码失败：", rc);
        return drain();
    }

    Result encodeWholeFrames()
    {
        while (av_audio_fifo_size(fifo) >= frameSize) {
            if (const Result result = encodeFrame(frameSize); result != Result::Ok)
                return result;
        }
        return Result::Ok;
    }

    Result write(const int16_t* samples, int64_t frames)
    {
        step = "audio";
        while (frames > 0) {
            const int n = static_cast<int>(std::min<int64_t>(frames, kChunkFrames));
            int got = n;
            // Without a resampler the encoder takes interleaved 16-bit samples, so one plane
            // carries all channels. The cast only suits the FIFO's signature; writing to the FIFO
            // reads from here.
            void* planes[1] = {const_cast<int16_t*>(samples)};
            void** from = planes;
            if (resampler) {
                const auto* in = reinterpret_cast<const uint8_t*>(samples);
                // May give fewer frames than went in, even none, because the filter holds some
                // back; finish() fetches those.
                got = swr_convert(resampler, converted, convertedFrames, &in, n);
                if (got < 0)
                    return codecFailed(Result::CodecFailed, "无法转换采样率：", got);
                from = reinterpret_cast<void**>(converted);
            }
            if (av_audio_fifo_write(fifo, from, got) != got)
                return codecFailed(Result::CodecFailed, "编码失败：", AVERROR(ENOMEM));
            inputFrames += n;
            samples += int64_t{n} * settings.channels;
            frames -= n;
            if (const Result result = encodeWholeFrames(); result != Result::Ok)
                return result;
        }
        return Result::Ok;
    }

    // The resampler's and the encoder's last samples, then the trailer.
    Result finish()
    {
        step = "audio";
        while (resampler) {
            // Null input asks for the samples the filter still holds; 0 means there are none left.
            const int got = swr_convert(resampler, converted, convertedFrames, nullptr, 0);
            if (got < 0)
                return codecFailed(Result::CodecFailed, "无法转换采样率：", got);
            if (got == 0)
                break;
            if (av_audio_fifo_write(fifo, reinterpret_cast<void**>(converted), got) != got)
                return codecFailed(Result::CodecFailed, "编码失败：", AVERROR(ENOMEM));
            if (const Result result = encodeWholeFrames(); result != Result::Ok)
                return result;
        }
        if (const Result result = encodeWholeFrames(); result != Result::Ok)
            return result;
        // Only this last frame may be shorter than frameSize. None is sent when the audio ends on
        // a frame boundary.
        if (const int rest = av_audio_fifo_size(fifo); rest > 0) {
            if (const Result result = encodeFrame(rest); result != Result::Ok)
                return result;
        }
        // The null frame starts the encoder's flush, after which it accepts no more audio, so the
        // FIFO has to be empty by now.
        if (const int rc = avcodec_send_frame(encoder, nullptr); rc < 0)
            return codecFailed(Result::CodecFailed, "编码失败：", rc);
        if (const Result result = drain(); result != Result::Ok)
            return result;
        step = "trailer";
        // A FLAC trailer only rewrites STREAMINFO, which a stream cannot: the muxer would
        // just warn that it could not.
        const bool trailer = settings.codec != MediaCodec::Flac || seekable;
        const int rc = trailer ? av_write_trailer(format) : 0;
        avio_flush(io);
        if (failed)
            return Result::WriteFailed;
        if (rc < 0)
            return codecFailed(Result::CodecFailed, std::string("无法写入 ") + muxerName(settings.codec) + " 文件结尾：", rc);
        // Brings endInFile up to the last packets, including Opus ones after the last page closed
        // in writePacket().
        reached();
        closedCleanly = true;
        return Result::Ok;
    }
};

MediaWriter::MediaWriter() : m(std::make_unique<Impl>()) {}

MediaWriter::~MediaWriter()
{
    // Nothing is drained or synced here, so audio still in the chain is lost. A complete file
    // needs close() first.
    if (m->isOpen) {
        m->release();
        if (!m->toStandardOutput)
            m->file.close();
    }
}

MediaWriter::Result MediaWriter::open(const std::string& path, const MediaSettings& settings)
{
    if (m->isOpen)
        close();
    auto next = std::make_unique<Impl>();
    next->diskFullAt = m->diskFullAt;
    next->beforeWrite = std::move(m->beforeWrite);
    next->beforeSync = std::move(m->beforeSync);
    m = std::move(next);
    m->settings = settings;
    m->path = path;
    // The second step runs only if the first succeeded, because creating the file empties one that
    // already exists.
    Result result = m->prepare();
    if (result == Result::Ok)
        result = m->openOutput(path);
    if (result != Result::Ok) {
        // Frees the FFmpeg objects and the file but leaves the errno, the refused kind and the
        // codec error for the caller to read.
        m->abandon();
        return result;
    }
    m->isOpen = true;
    return Result::Ok;
}

MediaWriter::Result MediaWriter::write(const int16_t* samples, int64_t frames)
{
    if (!m->isOpen || m->failed)
        return Result::WriteFailed;
    if (frames <= 0)
        return Result::Ok;
    return m->write(samples, frames);
}

MediaWriter::Result MediaWriter::close()
{
    if (!m->isOpen)
        return Result::NotCreated;
    // After a failed write the chain is not drained, since the file has been cut back and takes
    // nothing more. The sync and the close still run for the part that is whole.
    Result result = m->failed ? Result::WriteFailed : m->finish();
    if (!m->toStandardOutput) {
        const bool failedBefore = m->failed;
        m->step = "sync";
        // An earlier failure keeps its own errno and step: this one is recorded only if all went
        // well so far.
        if (!m->file.sync() && result == Result::Ok) {
            m->error = m->file.lastErrno();
            m->failedStep = m->step;
            result = Result::WriteFailed;
        }
        m->step = "close";
        if (!m->file.close() && result == Result::Ok) {
            m->error = m->file.lastErrno();
            m->failedStep = m->step;
            result = Result::WriteFailed;
        }
        if (failedBefore)
            result = Result::WriteFailed;
    }
    m->release();
    m->fd = -1;
    m->isOpen = false;
    return result;
}

bool MediaWriter::isOpen() const
{
    return m->isOpen;
}

int MediaWriter::lastErrno() const
{
    return m->error;
}

std::optional<PathKind> MediaWriter::refusedKind() const
{
    return m->refused;
}

const std::string& MediaWriter::codecError() const
{
    return m->codecError;
}

bool MediaWriter::writeFailed() const
{
    return m->failed;
}

const char* MediaWriter::failedStep() const
{
    return m->failedStep;
}

int64_t MediaWriter::bytesInFile() const
{
    return m->endBytes;
}

int64_t MediaWriter::inputFramesInFile() const
{
    if (m->closedCleanly)
        return m->inputFrames;
    // open() stores the settings before it checks them, so a refused rate of 0 can be here and
    // must not become a divisor.
    if (m->settings.encoderRateHz <= 0)
        return 0;
    // With 44100 Hz in and 48000 Hz at the encoder, 9600 samples in the file stand for 8820 input
    // frames. The clamp is needed because packets can cover more than was handed in, such as
    // padding.
    const int64_t frames = av_rescale(m->endInFile, m->settings.inputRateHz, m->settings.encoderRateHz);
    return std::clamp<int64_t>(frames, 0, m->inputFrames);
}

int64_t MediaWriter::inputFrames() const
{
    return m->inputFrames;
}

void MediaWriter::simulateDiskFullAt(int64_t fileBytes)
{
    // Counts from the next write on, also for a file that is already open.
    m->diskFullAt = fileBytes;
}

void MediaWriter::setFaultHooks(std::function<void()> beforeWrite, std::function<void()> beforeSync)
{
    // beforeWrite applies from the next write on, but beforeSync reaches `file` only in
    // openOutput(), so it has to be set before open().
    m->beforeWrite = std::move(beforeWrite);
    m->beforeSync = std::move(beforeSync);
}

} // namespace tarvendo::platform
