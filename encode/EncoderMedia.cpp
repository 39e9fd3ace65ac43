#include "EncoderMedia.h"

#include "EncoderWAV.h"

#include "media/MediaWriter.h"
#include "posix/File.h"

#include <cstring>

namespace tarvendo {
namespace {

using platform::MediaWriter;

std::string quoted(const std::string& path)
{
    return "“" + path + "”";
}

// What a failed write was doing, as the WAV encoder words it.
std::string stepText(const char* step)
{
    if (std::strcmp(step, "header") == 0)
        return "写入文件头到";
    if (std::strcmp(step, "trailer") == 0)
        return "写入文件结尾到";
    if (std::strcmp(step, "sync") == 0)
        return "把数据同步到磁盘 (fsync)";
    if (std::strcmp(step, "close") == 0)
        return "关闭输出文件";
    return "写入输出文件";
}

platform::MediaCodec codecOf(FileType type)
{
    switch (type) {
    case FileType::Mp3: return platform::MediaCodec::Mp3;
    case FileType::Opus: return platform::MediaCodec::Opus;
    default: return platform::MediaCodec::Flac;
    }
}

} // namespace

EncoderMedia::EncoderMedia() : m_writer(std::make_unique<MediaWriter>()) {}

EncoderMedia::~EncoderMedia()
{
    if (isOpen())
        close();
}

EncoderResult EncoderMedia::fail(EncoderResult result, std::string reason)
{
    m_lastError = std::move(reason);
    return result;
}

EncoderResult EncoderMedia::succeed()
{
    m_lastError.clear();
    return EncoderResult::Ok;
}

std::string EncoderMedia::fileError() const
{
    const std::string shown = m_path == "-" ? "标准输出" : quoted(m_path);
    return stepText(m_writer->failedStep()) + " " + shown + " 时出错：" + platform::systemErrorText(m_writer->lastErrno());
}

EncoderResult EncoderMedia::writeFailed()
{
    std::string reason = fileError();
    if (m_takeFailure.empty())
        m_takeFailure = reason;
    return fail(EncoderResult::WriteFailed, std::move(reason));
}

void EncoderMedia::setFileFaults(FileFaults faults)
{
    m_diskFullAt = faults.diskFullAt;
    m_writer->setFaultHooks(std::move(faults.beforeWrite), std::move(faults.beforeSync));
}

EncoderResult EncoderMedia::open(const EncoderTarget& target)
{
    const FileType type = target.type;
    const int32_t captureRateHz = target.captureRateHz;
    const int16_t channels = target.channels;
    const std::string& path = target.path;
    const MediaTags& tags = target.tags;
    if (isOpen())
        close();
    m_path = path;
    m_takeFailure.clear();
    m_type = type;
    m_encoderRateHz = encoderRateFor(type, captureRateHz);
    if (path.empty())
        return fail(EncoderResult::NotCreated, "没有选择输出文件");
    if (type == FileType::Wav)
        return fail(EncoderResult::CannotConvert, "WAV 文件由 WAV 编码器写入");
    if (channels != 1 && channels != 2)
        return fail(EncoderResult::CannotConvert, std::string(fileTypeName(type)) + " 文件只能是单声道或立体声，不能是 " +
                                                      std::to_string(channels) + " 声道");
    if (captureRateHz <= 0)
        return fail(EncoderResult::CannotConvert, "采样率 " + std::to_string(captureRateHz) + " Hz 无效");

    m_channels = channels;

    const FileQuality sane = saneQuality(target.quality);
    platform::MediaSettings settings;
    settings.codec = codecOf(type);
    settings.inputRateHz = captureRateHz;
    settings.channels = channels;
    settings.encoderRateHz = m_encoderRateHz;
    settings.bitRateKbps = type == FileType::Opus ? sane.opusBitRateKbps
                                                  : mp3BitRateAt(sane.mp3BitRateKbps, encoderRateFor(type, captureRateHz));
    settings.mp3VbrQuality = sane.mp3VbrQuality;
    settings.flacLevel = sane.flacLevel;
    settings.title = tags.title;
    settings.date = tags.date;
    settings.encoder = "Tarvendo";

    m_writer->simulateDiskFullAt(m_diskFullAt);
    switch (m_writer->open(path, settings)) {
    case MediaWriter::Result::Ok:
        return succeed();
    case MediaWriter::Result::NotCreated: {
        if (m_writer->writeFailed())
            return fail(EncoderResult::NotCreated, fileError());
        // The checker's words say what is in the way (a folder, a device, a missing folder).
        std::string reason = EncoderWAV::CheckOutputPath(path);
        if (reason.empty())
            reason = "无法创建输出文件 " + quoted(path) + "：" + platform::systemErrorText(m_writer->lastErrno());
        return fail(EncoderResult::NotCreated, std::move(reason));
    }
    default:
        return fail(EncoderResult::CannotConvert, m_writer->codecError());
    }
}

EncoderResult EncoderMedia::write(std::span<const int16_t> samples)
{
    if (!isOpen())
        return fail(EncoderResult::NotCreated, "没有打开的输出文件");
    if (m_writer->writeFailed())
        return fail(EncoderResult::WriteFailed, m_takeFailure);
    switch (m_writer->write(samples.data(), int64_t(samples.size()) / m_channels)) {
    case MediaWriter::Result::Ok:
        return succeed();
    case MediaWriter::Result::WriteFailed:
        return writeFailed();
    default:
        return fail(EncoderResult::CodecFailed, m_writer->codecError());
    }
}

EncoderResult EncoderMedia::close()
{
    if (!isOpen())
        return fail(EncoderResult::NotCreated, "没有打开的输出文件");
    const bool failedBefore = m_writer->writeFailed();
    switch (m_writer->close()) {
    case MediaWriter::Result::Ok:
        return succeed();
    case MediaWriter::Result::WriteFailed:
        if (failedBefore)
            return fail(EncoderResult::WriteFailed, "录音过程中写入失败，文件不完整：" + m_takeFailure);
        return writeFailed();
    default:
        return fail(EncoderResult::WriteFailed, "结尾编码失败：" + m_writer->codecError());
    }
}

bool EncoderMedia::isOpen() const
{
    return m_writer->isOpen();
}

int64_t EncoderMedia::bytesWritten() const
{
    return m_writer->bytesInFile();
}

int64_t EncoderMedia::framesInFile() const
{
    return m_writer->inputFramesInFile();
}

int32_t EncoderMedia::EncoderRateHz() const
{
    return m_encoderRateHz;
}

} // namespace tarvendo
