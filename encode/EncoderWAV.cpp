/*
 * Takes 16-bit PCM from a recording, converts it through one AcmStream per take and writes the
 * result to a WAV file or to standard output. A format is stored first; Encoder_EncoderInit then
 * builds the stream, the buffers and the file, Encoder_Encode converts and writes, and
 * Encoder_EncoderClose flushes the codec and completes the header. The open(), write() and close()
 * calls go through these same three functions, with their codes translated by resultOf. Whether a
 * take is running is read from the output file handle alone, so each failing path of the opening
 * has to leave that handle closed. Failures travel as a code with a text in m_lastError, while
 * m_takeFailure keeps the first write failure until the closing reports it.
 */
#include "EncoderWAV.h"

#include "RaisedError.h"

#include "acm/CodecFormats.h"
#include "acm/FormatChooser.h"

#include <algorithm>
#include <clocale>
#include <cstring>

namespace tarvendo {

using platform::AcmStream;
using platform::makePcmFormat;

// The buffer starts as large as the largest block SelectFormat accepts, and SetFormat only
// enlarges it, so the copy in SelectFormat has room without a check of its own.
EncoderWAV::EncoderWAV() : m_btWfxOut(131072, 0)
{
    const auto pcm = makePcmFormat(44100, 2, 16).bytes();
    SetFormat(pcm.data(), static_cast<int32_t>(pcm.size()), "44.1 kHz 16 Bit Stereo", "PCM");
}

EncoderWAV::~EncoderWAV()
{
    // A take still open gets its tail and final header here too; the result code has nowhere to go
    // and is dropped.
    Encoder_EncoderClose();
}

void EncoderWAV::setWriteHeader(bool value)
{
    // headerBytes() depends on this flag and is subtracted from m_fileBytes throughout a take, so
    // a change in the middle would shift each audio length and block cut.
    if (isOpen())
        throw RaisedError(90, "Encoder already running!");
    m_blnWriteHeader = value;
}

// Callers choose the format between takes: the closing reads the stored block again for block size
// and final header, so it has to be the one the stream was opened with. A null pointer or negative
// length leaves the old format in place.
void EncoderWAV::SetFormat(const void* wfx_ptr, int32_t wfx_len, const std::string& FormatID,
                           const std::string& FormatTag)
{
    if (!wfx_ptr || wfx_len < 0)
        return;
    if (static_cast<size_t>(wfx_len) > m_btWfxOut.size())
        m_btWfxOut.assign(static_cast<size_t>(wfx_len), 0);
    std::memcpy(m_btWfxOut.data(), wfx_ptr, static_cast<size_t>(wfx_len));
    // The buffer may be longer than the block and hold older bytes behind it; formatBlock() shows
    // just this many.
    m_lngWfxLen = wfx_len;
    m_strFormatID = FormatID;
    m_strFormatTag = FormatTag;
}

void EncoderWAV::SetPCMFormat(int32_t samplerate, int16_t Channels, const std::string& FormatID,
                              const std::string& FormatTag)
{
    const platform::WaveFormatEx pcm = makePcmFormat(samplerate, Channels, 16);
    std::string id = FormatID;
    if (id.empty()) {
        // kHz to one decimal, halves to even, in its shortest form: 44.1, 22, 8.
        uint32_t tenths = pcm.nSamplesPerSec / 100;
        // 22050 Hz gives 220 tenths and a rest of 50; 220 is even and stays, which reads "22".
        // 22150 Hz gives 221 and 50; 221 is odd and becomes 222, which reads "22.2".
        const uint32_t rest = pcm.nSamplesPerSec % 100;
        if (rest > 50 || (rest == 50 && tenths % 2 == 1))
            ++tenths;
        id = std::to_string(tenths / 10);
        if (tenths % 10 != 0) {
            const std::lconv* numeric = std::localeconv();
            id += numeric && numeric->decimal_point && *numeric->decimal_point ? numeric->decimal_point : ".";
            id += std::to_string(tenths % 10);
        }
        id += " " + std::to_string(pcm.wBitsPerSample) + " Bit " + (pcm.nChannels == 2 ? "stereo" : "mono");
    }
    const std::string tag = FormatTag.empty() ? std::string("PCM") : FormatTag;
    const auto block = pcm.bytes();
    SetFormat(block.data(), static_cast<int32_t>(block.size()), id, tag);
}

std::string EncoderWAV::TrimAtNull(const std::string& text)
{
    // Without a NUL, find gives npos and substr then takes the whole text.
    return text.substr(0, text.find('\0'));
}

int32_t EncoderWAV::SelectFormat(int32_t samplerate, int16_t Channels, void* hwndOwner, const std::string& Title)
{
    // The chooser fills fixed fields: a 131072-byte format buffer, 48 characters of
    // family name and 128 of detail text.
    constexpr size_t kChooserBufferBytes = 131072;
    const auto chosen = platform::chooseFormat(samplerate, Channels, hwndOwner, Title);
    // All checks come before the first member is changed, so a refused block leaves the stored
    // format as it was.
    if (!chosen || chosen->block.size() < static_cast<size_t>(platform::kWaveFormatExBytes) ||
        chosen->block.size() > kChooserBufferBytes)
        return kFormatCancelled;
    platform::WaveFormatEx head;
    platform::WaveFormatEx::parse(chosen->block, head);
    // cbSize is unsigned: a large one must not make the stored length shorter than the block's head.
    const size_t length = platform::kWaveFormatExBytes + size_t{head.cbSize};
    // A block that announces more extra bytes than it brings is refused: 18 bytes with a cbSize of
    // 2 would need 20.
    if (length > chosen->block.size())
        return kFormatCancelled;
    std::fill(m_btWfxOut.begin(), m_btWfxOut.end(), uint8_t{0});
    std::copy(chosen->block.begin(), chosen->block.end(), m_btWfxOut.begin());
    // The length comes from the block's own head, so bytes the chooser delivered beyond cbSize are
    // copied but stay outside the stored block.
    m_lngWfxLen = static_cast<int32_t>(length);
    m_strFormatID = TrimAtNull(chosen->formatId.substr(0, 128));
    m_strFormatTag = TrimAtNull(chosen->formatTag.substr(0, 48));
    return kOk;
}

namespace {

std::string quoted(const std::string& path)
{
    return "“" + path + "”";
}

std::string kindText(platform::PathKind kind)
{
    using K = platform::PathKind;
    switch (kind) {
    case K::Directory: return "它是一个文件夹，不是文件";
    case K::Fifo: return "它是一个命名管道 (FIFO)，不是普通文件";
    case K::Socket: return "它是一个套接字，不是普通文件";
    case K::CharDevice: return "它是一个字符设备，不是普通文件";
    case K::BlockDevice: return "它是一个块设备，不是普通文件";
    case K::Symlink: return "它是一个符号链接；请选择链接指向的文件本身";
    default: return "它不是普通文件";
    }
}

std::string cannotCreate(const std::string& path, const std::string& reason)
{
    return "无法创建输出文件 " + quoted(path) + "：" + reason;
}

} // namespace

// Asks about the file itself when it exists and about its folder when it does not, because
// creating a file needs rights on the folder.
std::string EncoderWAV::CheckOutputPath(const std::string& path)
{
    using K = platform::PathKind;
    if (path.empty())
        return "没有选择输出文件";
    if (IsStandardOutput(path))
        return {};
    int error = 0;
    switch (const K kind = platform::pathKindAt(path, error)) {
    case K::Regular:
        error = platform::canWriteFile(path);
        return error == 0 ? std::string() : cannotCreate(path, platform::systemErrorText(error));
    case K::Missing: {
        const auto slash = path.find_last_of('/');
        // "take.wav" is looked up in ".", "/take.wav" in "/", and "/a/take.wav" in "/a"; cutting
        // at slash 0 without the special case would give an empty folder name.
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        error = platform::canCreateFileIn(folder);
        return error == 0 ? std::string()
                          : cannotCreate(path, "文件夹 " + quoted(folder) + "：" + platform::systemErrorText(error));
    }
    case K::Unknown:
        return cannotCreate(path, platform::systemErrorText(error));
    default:
        return cannotCreate(path, kindText(kind));
    }
}

// Sets code and text together, so that LastError() fits the code just returned.
int32_t EncoderWAV::fail(int32_t code, std::string reason)
{
    m_lastError = std::move(reason);
    return code;
}

int32_t EncoderWAV::succeed()
{
    m_lastError.clear();
    return kOk;
}

// Keeps the first reason for the closing, even when later calls succeed and clear m_lastError.
// m_cut makes framesInFile() count from the bytes in the file for a codec as well.
int32_t EncoderWAV::writeFailed(std::string reason)
{
    m_cut = true;
    // Copied here before the move below empties the string.
    if (m_takeFailure.empty())
        m_takeFailure = reason;
    return fail(kWriteFailed, std::move(reason));
}

// Reads the file's last errno, so the text has to be built before further file calls such as a
// truncation or a close can replace it.
std::string EncoderWAV::fileError(const std::string& what) const
{
    return what + " " + quoted(m_hOutFile.strPath) + " 时出错：" + platform::systemErrorText(m_hOutFile.file.lastErrno());
}

std::string EncoderWAV::dataSyncError(int error) const
{
    return "把数据同步到磁盘 (fdatasync) " + quoted(m_hOutFile.strPath) + " 时出错：" + platform::systemErrorText(error);
}

// Goes from what touches nothing to what does: checks, stream, buffers, prepared header, and only
// then the file. A format that cannot be converted therefore never creates or empties an output
// file. Each later failure undoes the earlier steps in reverse.
int32_t EncoderWAV::Encoder_EncoderInit(int32_t samplerate, int16_t Channels, const std::string& output)
{
    // A take still running is finished first; its result is dropped and its error text replaced by
    // the outcome of this opening.
    Encoder_EncoderClose();
    if (samplerate < 1)
        return fail(kCannotConvert, "采样率 " + std::to_string(samplerate) + " Hz 无效");
    if (Channels < 1)
        return fail(kCannotConvert, "声道数 " + std::to_string(Channels) + " 无效");
    m_wfxSource = makePcmFormat(samplerate, Channels, 16);

    std::string whyNot;
    if (AcmStream::open(m_hStream, m_wfxSource, formatBlock(), &whyNot) != 0)
        return fail(kCannotConvert, "无法转换到格式 " + m_strFormatTag + "：" + whyNot + "（录音为 " +
                                        std::to_string(samplerate) + " Hz " + platform::channelsText(uint32_t(Channels)) +
                                        "）");
    // One second of input: 44100 Hz stereo at 16 bits is 44100 * 4 = 176400 bytes.
    m_lngSrcSize = static_cast<int32_t>(m_wfxSource.nAvgBytesPerSec);
    // Room behind what an earlier buffer left over (less than one block) for one second more.
    const uint32_t srcCapacity = static_cast<uint32_t>(m_lngSrcSize) + m_hStream->sourceBlockBytes();
    uint32_t dstSize = 0;
    if (m_hStream->size(srcCapacity, dstSize) != 0) {
        m_hStream.reset();
        return fail(kCannotConvert, "无法确定格式 " + m_strFormatTag + " 的转换缓冲区大小");
    }
    m_lngDstSize = static_cast<int32_t>(dstSize);
    m_btSrc.assign(srcCapacity, 0);
    m_btDst.assign(static_cast<size_t>(m_lngDstSize), 0);
    m_lngCarry = 0;

    m_hdrStream = {};
    m_hdrStream.cbStruct = 84;
    m_hdrStream.cbDstLength = static_cast<uint32_t>(m_lngDstSize);
    m_hdrStream.cbSrcLength = srcCapacity;
    // The stream header keeps raw pointers into both vectors, so neither may be resized until it
    // is unprepared.
    m_hdrStream.pbDst = m_btDst.data();
    m_hdrStream.pbSrc = m_btSrc.data();
    if (m_hStream->prepareHeader(m_hdrStream) != 0) {
        m_hStream.reset();
        return fail(kCannotConvert, "无法准备格式 " + m_strFormatTag + " 的转换");
    }

    m_streaming = IsStandardOutput(output);
    if (m_streaming) {
        if (m_hOutFile.file.openStandardOutput())
            m_hOutFile.strPath = output;
    } else {
        FileOpen(m_hOutFile, output);
    }
    // Both ways of opening show failure by a handle of -1. The header was prepared by now, so it
    // is unprepared before the stream is dropped.
    if (m_hOutFile.hFile() == -1) {
        m_hStream->unprepareHeader(m_hdrStream);
        m_hStream.reset();
        if (output.empty())
            return fail(kNotCreated, "没有选择输出文件");
        // A path refused for what it is gets a text about its kind; otherwise the system's error
        // explains the failure.
        const auto kind = m_hOutFile.file.refusedKind();
        return fail(kNotCreated, cannotCreate(output, kind ? kindText(*kind)
                                                            : platform::systemErrorText(m_hOutFile.file.lastErrno())));
    }
    m_hOutFile.strPath = output;
    m_fileBytes = 0;
    m_sourceSinceRefresh = 0;
    m_sourceHanded = 0;
    m_cut = false;
    m_takeFailure.clear();
    if (m_streaming) {
        if (m_blnWriteHeader) {
            // arecord's sizes for a stream of unknown length: readers read to its end.
            constexpr int64_t kUnknownAudioBytes = 0x80000000LL;
            const auto header = waveHeader(formatBlock(), headerBytes() + kUnknownAudioBytes);
            // A short write counts as a failure, since a reader could not make sense of half a
            // header. Nothing can be truncated on a stream.
            if (FileWrite(m_hOutFile, header.data(), int64_t(header.size())) != int64_t(header.size())) {
                const std::string reason = fileError("写入文件头到");
                m_hStream->unprepareHeader(m_hdrStream);
                m_hStream.reset();
                FileClose(m_hOutFile);
                return fail(kNotCreated, reason);
            }
            m_fileBytes = headerBytes();
        }
        // Leaves before the periodic sync is started, which is meant for files alone.
        return succeed();
    }
    if (m_blnWriteHeader) {
        // A real header from the start, so a file cut short by a crash still plays.
        const int64_t bytes = headerBytes();
        // The seek puts the write position right behind the header, where the first audio has to
        // go.
        if (!WriteWaveHeaderFor(m_hOutFile, formatBlock(), bytes) ||
            FileSeek(m_hOutFile, bytes, SeekMethod::FILE_BEGIN) != bytes) {
            // The reason is taken first, because the truncation and the close use the same file.
            // Truncating to 0 leaves an empty file instead of a damaged header.
            const std::string reason = fileError("写入文件头到");
            FileTruncate(m_hOutFile, 0);
            m_hStream->unprepareHeader(m_hdrStream);
            m_hStream.reset();
            FileClose(m_hOutFile);
            return fail(kNotCreated, reason);
        }
        m_fileBytes = bytes;
    }
    // Works on a copy, so m_syncFunction stays unwrapped and the next opening does not stack a
    // second hook around the first.
    DataSync::SyncFunction sync = m_syncFunction;
    if (m_beforeSync)
        sync = [before = m_beforeSync, sync = std::move(sync)](int fd) {
            before();
            return sync(fd);
        };
    m_dataSync.start(m_hOutFile.hFile(), m_syncInterval, std::move(sync));
    return succeed();
}

// Builds the header anew with a total of just headerBytes(), which means no audio, instead of
// reading it from the file, whose sizes have moved on since. A stream has none to offer, as nobody
// can go back to compare it.
std::vector<uint8_t> EncoderWAV::takeHeader() const
{
    if (!isOpen() || !m_blnWriteHeader || m_streaming)
        return {};
    return waveHeader(formatBlock(), headerBytes());
}

bool EncoderWAV::writeAudio(const uint8_t* data, uint32_t byteCount)
{
    const int64_t written = FileWrite(m_hOutFile, data, byteCount);
    // A partial write still moves m_fileBytes on, so the count follows the file even when the
    // result is false.
    if (written > 0)
        m_fileBytes += written;
    return written == static_cast<int64_t>(byteCount);
}

// Callers use this for files only, as it needs to measure, truncate and seek.
void EncoderWAV::cutToWholeBlocks()
{
    // A format that gives no block size counts as 1, which avoids a division by zero and keeps
    // each byte.
    const int64_t blockBytes = std::max<int64_t>(1, outputFormat().nBlockAlign);
    // The file's own length: what a reader will see, whatever was counted.
    const int64_t length = FileLength(m_hOutFile);
    if (length >= 0)
        m_fileBytes = length;
    const int64_t audio = std::max<int64_t>(0, m_fileBytes - headerBytes());
    // With a block of 4 and 10 bytes of audio, 10 / 4 * 4 = 8 stay and 2 are cut.
    const int64_t whole = headerBytes() + audio / blockBytes * blockBytes;
    if (whole != m_fileBytes && FileTruncate(m_hOutFile, whole))
        m_fileBytes = whole;
    // Later audio must follow on, not leave a hole where the cut bytes were.
    FileSeek(m_hOutFile, m_fileBytes, SeekMethod::FILE_BEGIN);
    if (m_blnWriteHeader)
        RefreshWaveSizes(m_hOutFile, m_lngWfxLen, m_fileBytes);
}

// Appends the buffer to the held bytes, converts the whole blocks among them, keeps the rest for
// the next call and hands the output to writeConverted.
int32_t EncoderWAV::Encoder_Encode(const void* buffer_ptr, int32_t buffer_len, int32_t& buffer_used)
{
    // This bound and a carry of less than one source block are what keep the copy below inside
    // m_btSrc.
    if (buffer_len > m_lngSrcSize || buffer_len < 0)
        return fail(kBufferTooLarge, "一次送入 " + std::to_string(buffer_len) + " 字节，超过了一秒的 " +
                                         std::to_string(m_lngSrcSize) + " 字节");
    if (!isOpen())
        return fail(kConvertFailed, "编码器没有打开");
    // Counted ahead of conversion and writing; framesInFile() uses it as the upper bound for what
    // can be in the file.
    m_sourceHanded += buffer_len;
    // The sync thread's failure surfaces here, on the recording's own thread. It is reported once
    // per take: afterwards m_takeFailure is set and later buffers are written again. The buffer of
    // the reporting call is not converted.
    if (const int error = m_dataSync.failure(); error != 0 && m_takeFailure.empty())
        return writeFailed(dataSyncError(error));
    // The new bytes follow those the last conversion left, so a codec block may span buffers.
    if (buffer_ptr)
        std::memcpy(m_btSrc.data() + m_lngCarry, buffer_ptr, static_cast<size_t>(buffer_len));
    m_hdrStream.cbSrcLength = static_cast<uint32_t>(m_lngCarry + buffer_len);

    // The flag limits the conversion to whole source blocks; padding a partial one here would put
    // a gap into the middle of the recording.
    if (m_hStream->convert(m_hdrStream, platform::ACM_STREAMCONVERTF_BLOCKALIGN) != 0) {
        // The new bytes were not taken; what was held before stays held.
        buffer_used = static_cast<int32_t>(m_hdrStream.cbSrcLengthUsed);
        if (m_hdrStream.cbSrcLengthUsed != 0)
            return succeed();
        return fail(kConvertFailed, "转换到格式 " + m_strFormatTag + " 失败：" + m_hStream->lastError());
    }
    const uint32_t converted = m_hdrStream.cbSrcLengthUsed;
    m_lngCarry = static_cast<int32_t>(m_hdrStream.cbSrcLength - converted);
    // With source blocks of 4608 bytes, 176400 bytes hold 38 of them, or 175104 bytes, and the
    // remaining 1296 move to the front. Source and target may overlap, hence memmove.
    std::memmove(m_btSrc.data(), m_btSrc.data() + converted, static_cast<size_t>(m_lngCarry));
    buffer_used = buffer_len;
    return writeConverted(m_btDst.data(), m_hdrStream.cbDstLengthUsed, converted);
}

int32_t EncoderWAV::writeConverted(const uint8_t* data, uint32_t byteCount, uint32_t converted)
{
    // Checked before writing, so the output of this conversion is refused whole and the file stays
    // on a block boundary. m_takeFailure is left alone: reaching the limit does not by itself make
    // the closing fail.
    if (!m_streaming && m_fileBytes + byteCount > m_sizeLimit) {
        m_cut = true;
        return fail(kSizeLimit, "输出文件已到 WAV 文件的大小上限（" + std::to_string(m_sizeLimit) + " 字节）");
    }
    if (!writeAudio(data, byteCount)) {
        // Built before the cut, whose own file calls could replace the errno.
        std::string reason = fileError("写入输出文件");
        if (!m_streaming)
            cutToWholeBlocks();
        return writeFailed(std::move(reason));
    }
    if (m_blnWriteHeader && !m_streaming) {
        m_sourceSinceRefresh += converted;
        // Counts input bytes, so the sizes in the header are renewed about once per second of
        // audio, whatever the codec's output rate. After a crash they lag behind by roughly that
        // much.
        if (m_sourceSinceRefresh >= m_lngSrcSize) {
            m_sourceSinceRefresh = 0;
            // No seek follows, here or in cutToWholeBlocks, so the refresh has to leave the write
            // position at the end of the file.
            if (!RefreshWaveSizes(m_hOutFile, m_lngWfxLen, m_fileBytes))
                return writeFailed(fileError("更新文件头中的长度于"));
        }
    }
    return succeed();
}

// Carries on after a failed step, so the stream and the file are released in any case, and reports
// the first failure. The order matters: tail, cut, header, sync, close, each relying on the file
// as the step before left it.
int32_t EncoderWAV::Encoder_EncoderClose()
{
    if (!isOpen())
        return fail(kNotCreated, "没有打开的输出文件");
    m_dataSync.stop(); // before the descriptor goes; the closing syncs everything itself
    // The kernel reports a failed writeback once: the closing's fsync may not see it again.
    if (const int error = m_dataSync.failure(); error != 0 && m_takeFailure.empty())
        m_takeFailure = dataSyncError(error);
    std::string failure; // the first thing the closing could not do
    // The held bytes are the recording's last, partial block: the end conversion completes it.
    m_hdrStream.cbSrcLength = static_cast<uint32_t>(m_lngCarry);
    if (m_hStream->convert(m_hdrStream, platform::ACM_STREAMCONVERTF_END) != 0) {
        // The length may still be that of an earlier conversion; without this, old output would be
        // written a second time as the tail.
        m_hdrStream.cbDstLengthUsed = 0;
        failure = "结尾转换到格式 " + m_strFormatTag + " 失败：" + m_hStream->lastError();
    }
    m_lngCarry = 0;
    // The header has to be unprepared with the source length it was prepared with, not with the
    // short one of the last conversion.
    m_hdrStream.cbSrcLength = m_hdrStream.preparedSrcLength;
    // The tail still respects the size limit so the closed file stays describable, and
    // a tail cut there ends on a whole block of the output format.
    const int64_t blockBytes = std::max<int64_t>(1, outputFormat().nBlockAlign);
    const int64_t limit = m_streaming ? INT64_MAX : m_sizeLimit;
    // With 3000 bytes left below the limit and blocks of 1024, 3000 / 1024 * 1024 = 2048 bytes of
    // tail may be written.
    const int64_t room = std::max<int64_t>(0, limit - m_fileBytes) / blockBytes * blockBytes;
    const auto tail = static_cast<uint32_t>(std::min<int64_t>(m_hdrStream.cbDstLengthUsed, room));
    if (!writeAudio(m_btDst.data(), tail)) {
        if (failure.empty())
            failure = fileError("写入文件结尾到");
        if (!m_streaming)
            cutToWholeBlocks();
    }
    // Comes after the tail and any cut, so the sizes describe the finished file, and before the
    // sync, so that they reach the disk with the audio.
    if (m_blnWriteHeader && !m_streaming && !WriteWaveHeader(m_hOutFile, formatBlock()) && failure.empty())
        failure = fileError("写入最终文件头到");
    m_hStream->unprepareHeader(m_hdrStream);
    m_hStream.reset();
    if (!m_streaming && !FileSync(m_hOutFile) && failure.empty())
        failure = fileError("把数据同步到磁盘 (fsync)");
    // Copied beforehand, as the text below is built after FileClose has worked on the handle.
    const std::string path = m_hOutFile.strPath;
    if (!FileClose(m_hOutFile) && failure.empty())
        failure = "关闭输出文件 " + quoted(path) + " 时出错：" + platform::systemErrorText(m_hOutFile.file.lastErrno());
    // An earlier failure of the take is reported when the closing itself went well; otherwise the
    // closing's own failure comes first.
    if (failure.empty() && !m_takeFailure.empty())
        failure = "录音过程中写入失败，文件不完整：" + m_takeFailure;
    // Cleared on success and failure alike, so the next take does not inherit it.
    m_takeFailure.clear();
    if (failure.empty())
        return succeed();
    m_cut = true;
    return fail(kWriteFailed, std::move(failure));
}

// Codes without a case of their own, such as kBufferTooLarge and kConvertFailed, become
// CodecFailed.
EncoderResult EncoderWAV::resultOf(int32_t code)
{
    switch (code) {
    case kOk: return EncoderResult::Ok;
    case kNotCreated: return EncoderResult::NotCreated;
    case kCannotConvert: return EncoderResult::CannotConvert;
    case kWriteFailed: return EncoderResult::WriteFailed;
    case kSizeLimit: return EncoderResult::SizeLimit;
    default: return EncoderResult::CodecFailed;
    }
}

EncoderResult EncoderWAV::open(const EncoderTarget& target)
{
    if (target.type != FileType::Wav) {
        // Ends a running take as Encoder_EncoderInit would. It comes before fail(), because the
        // closing sets the error text itself.
        Encoder_EncoderClose();
        fail(kCannotConvert, std::string(fileTypeName(target.type)) + " 文件由媒体编码器写入");
        return EncoderResult::CannotConvert;
    }
    return resultOf(Encoder_EncoderInit(target.captureRateHz, target.channels, target.path));
}

// Cuts the samples into pieces Encoder_Encode accepts and stops at the first piece that fails,
// leaving the rest unwritten.
EncoderResult EncoderWAV::write(std::span<const int16_t> samples)
{
    if (!isOpen()) {
        fail(kNotCreated, "没有打开的输出文件");
        return EncoderResult::NotCreated;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(samples.data());
    auto bytes = static_cast<int64_t>(samples.size_bytes());
    // PCM of the capture's own rate and channels fills the file up to its limit exactly:
    // the frames that fit go in, and the limit is reported for the rest.
    const platform::WaveFormatEx out = outputFormat();
    // Frames can be counted ahead only if one input frame becomes one output frame, which holds
    // for PCM of equal rate and channels, even when the sample size differs.
    const bool sameFrames = OutputIsPcm() && out.nSamplesPerSec == m_wfxSource.nSamplesPerSec &&
                            out.nChannels == m_wfxSource.nChannels && out.nBlockAlign > 0 && m_wfxSource.nBlockAlign > 0;
    bool cutHere = false;
    if (sameFrames && !m_streaming && m_fileBytes + bytes / m_wfxSource.nBlockAlign * out.nBlockAlign > m_sizeLimit) {
        // For 4-byte input frames and 6-byte output frames, 301 bytes of room hold 301 / 6 = 50
        // frames, so 50 * 4 = 200 input bytes go in.
        const int64_t framesThatFit = std::max<int64_t>(m_sizeLimit - m_fileBytes, 0) / out.nBlockAlign;
        bytes = std::min(bytes, framesThatFit * m_wfxSource.nBlockAlign);
        cutHere = true;
    }
    for (int64_t offset = 0; offset < bytes; offset += m_lngSrcSize) {
        int32_t used = 0;
        const auto piece = static_cast<int32_t>(std::min<int64_t>(m_lngSrcSize, bytes - offset));
        if (const int32_t code = Encoder_Encode(data + offset, piece, used); code != kOk)
            return resultOf(code);
    }
    // Set after the loop, because each successful piece clears the error text.
    if (cutHere) {
        m_cut = true;
        fail(kSizeLimit, "输出文件已到 WAV 文件的大小上限（" + std::to_string(m_sizeLimit) + " 字节）");
        return EncoderResult::SizeLimit;
    }
    // Needed for an empty span, where no piece ran to clear an older error.
    succeed();
    return EncoderResult::Ok;
}

EncoderResult EncoderWAV::close()
{
    return resultOf(Encoder_EncoderClose());
}

// Turns audio bytes back into capture frames by way of time: 352800 bytes at 176400 bytes per
// second are 2 seconds, or 88200 frames at 44100 Hz.
int64_t EncoderWAV::framesInFile() const
{
    const int64_t frameBytes = m_wfxSource.nBlockAlign;
    const int64_t handed = frameBytes > 0 ? m_sourceHanded / frameBytes : 0;
    const int64_t rateHz = m_wfxSource.nSamplesPerSec;
    const int64_t fileBytesPerSec = OutputBytesPerSec();
    if (rateHz <= 0 || fileBytesPerSec <= 0)
        return handed;
    // PCM is exact; a codec's bytes only estimate the time, so they count where the file was cut.
    if (!OutputIsPcm() && !m_cut)
        return handed;
    // The product is formed in 128 bits, since a stream has no size limit and bytes times rate
    // could pass 64 bits.
    const auto inFile = static_cast<int64_t>(static_cast<__int128>(AudioBytesInFile()) * rateHz / fileBytesPerSec);
    // A codec may pad its last block, so the file can seem to hold more than was handed in.
    return std::min(handed, inFile);
}

void EncoderWAV::setFileFaults(FileFaults faults)
{
    m_hOutFile.file.simulateDiskFullAt(faults.diskFullAt);
    // beforeSync is copied here and moved only in the next line; the other order would pass on an
    // empty hook. The periodic sync picks it up at the next opening.
    m_hOutFile.file.setFaultHooks(std::move(faults.beforeWrite), faults.beforeSync);
    m_beforeSync = std::move(faults.beforeSync);
}

platform::WaveFormatEx EncoderWAV::outputFormat() const
{
    platform::WaveFormatEx out;
    platform::WaveFormatEx::parse(formatBlock(), out);
    return out;
}

int32_t EncoderWAV::Encoder_EncoderMetrics(int32_t info) const
{
    switch (info) {
    case 0:
        return isOpen() ? static_cast<int16_t>(m_wfxSource.nBlockAlign) : -1;
    case 1:
        return isOpen() ? static_cast<int32_t>(m_wfxSource.nAvgBytesPerSec) : -1;
    default:
        return 0;
    }
}

} // namespace tarvendo
