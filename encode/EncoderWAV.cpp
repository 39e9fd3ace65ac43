#include "EncoderWAV.h"

#include "RaisedError.h"

#include "acm/FormatChooser.h"

#include <algorithm>
#include <clocale>
#include <cstring>

namespace tarvendo {

using platform::AcmStream;
using platform::makePcmFormat;

EncoderWAV::EncoderWAV() : m_btWfxOut(131072, 0)
{
    const auto pcm = makePcmFormat(44100, 2, 16).bytes();
    SetFormat(pcm.data(), static_cast<int32_t>(pcm.size()), "44.1 kHz 16 Bit Stereo", "PCM");
}

EncoderWAV::~EncoderWAV()
{
    Encoder_EncoderClose();
}

void EncoderWAV::setWriteHeader(bool value)
{
    if (isOpen())
        throw RaisedError(90, "Encoder already running!");
    m_blnWriteHeader = value;
}

void EncoderWAV::SetFormat(const void* wfx_ptr, int32_t wfx_len, const std::string& FormatID,
                           const std::string& FormatTag)
{
    if (!wfx_ptr || wfx_len < 0)
        return;
    if (static_cast<size_t>(wfx_len) > m_btWfxOut.size())
        m_btWfxOut.assign(static_cast<size_t>(wfx_len), 0);
    std::memcpy(m_btWfxOut.data(), wfx_ptr, static_cast<size_t>(wfx_len));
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
    return text.substr(0, text.find('\0'));
}

int32_t EncoderWAV::SelectFormat(int32_t samplerate, int16_t Channels, void* hwndOwner, const std::string& Title)
{
    // The chooser fills fixed fields: a 131072-byte format buffer, 48 characters of
    // family name and 128 of detail text.
    constexpr size_t kChooserBufferBytes = 131072;
    const auto chosen = platform::chooseFormat(samplerate, Channels, hwndOwner, Title);
    if (!chosen || chosen->block.size() < static_cast<size_t>(platform::kWaveFormatExBytes) ||
        chosen->block.size() > kChooserBufferBytes)
        return kFormatCancelled;
    platform::WaveFormatEx head;
    platform::WaveFormatEx::parse(chosen->block, head);
    // cbSize is unsigned: a large one must not make the stored length shorter than the block's head.
    const size_t length = platform::kWaveFormatExBytes + size_t{head.cbSize};
    if (length > chosen->block.size())
        return kFormatCancelled;
    std::fill(m_btWfxOut.begin(), m_btWfxOut.end(), uint8_t{0});
    std::copy(chosen->block.begin(), chosen->block.end(), m_btWfxOut.begin());
    m_lngWfxLen = static_cast<int32_t>(length);
    m_strFormatID = TrimAtNull(chosen->formatId.substr(0, 128));
    m_strFormatTag = TrimAtNull(chosen->formatTag.substr(0, 48));
    return kOk;
}

int32_t EncoderWAV::Encoder_EncoderInit(int32_t samplerate, int16_t Channels, const std::string& output)
{
    Encoder_EncoderClose();
    if (samplerate < 1 || Channels < 1)
        return kCannotConvert;
    m_wfxSource = makePcmFormat(samplerate, Channels, 16);

    if (AcmStream::open(m_hStream, m_wfxSource, formatBlock()) != 0)
        return kCannotConvert;
    m_lngSrcSize = static_cast<int32_t>(m_wfxSource.nAvgBytesPerSec);
    // Room behind what an earlier buffer left over (less than one block) for one second more.
    const uint32_t srcCapacity = static_cast<uint32_t>(m_lngSrcSize) + m_hStream->sourceBlockBytes();
    uint32_t dstSize = 0;
    if (m_hStream->size(srcCapacity, dstSize) != 0) {
        m_hStream.reset();
        return kCannotConvert;
    }
    m_lngDstSize = static_cast<int32_t>(dstSize);
    m_btSrc.assign(srcCapacity, 0);
    m_btDst.assign(static_cast<size_t>(m_lngDstSize), 0);
    m_lngCarry = 0;

    m_hdrStream = {};
    m_hdrStream.cbStruct = 84;
    m_hdrStream.cbDstLength = static_cast<uint32_t>(m_lngDstSize);
    m_hdrStream.cbSrcLength = srcCapacity;
    m_hdrStream.pbDst = m_btDst.data();
    m_hdrStream.pbSrc = m_btSrc.data();
    if (m_hStream->prepareHeader(m_hdrStream) != 0) {
        m_hStream.reset();
        return kCannotConvert;
    }

    FileOpen(m_hOutFile, output);
    if (m_hOutFile.hFile() == -1) {
        m_hStream->unprepareHeader(m_hdrStream);
        m_hStream.reset();
        return kNotCreated;
    }
    m_fileBytes = 0;
    m_sourceSinceRefresh = 0;
    if (m_blnWriteHeader) {
        // A real header from the start, so a file cut short by a crash still plays.
        const int64_t headerBytes = waveHeaderBytes(m_lngWfxLen);
        if (WriteWaveHeaderFor(m_hOutFile, formatBlock(), headerBytes))
            FileSeek(m_hOutFile, headerBytes, SeekMethod::FILE_BEGIN);
        m_fileBytes = headerBytes;
    }
    return kOk;
}

bool EncoderWAV::writeAudio(const uint8_t* data, uint32_t byteCount)
{
    const int64_t written = FileWrite(m_hOutFile, data, byteCount);
    if (written > 0)
        m_fileBytes += written;
    return written == static_cast<int64_t>(byteCount);
}

int32_t EncoderWAV::Encoder_Encode(const void* buffer_ptr, int32_t buffer_len, int32_t& buffer_used)
{
    if (buffer_len > m_lngSrcSize || buffer_len < 0)
        return kBufferTooLarge;
    if (!isOpen())
        return kConvertFailed;
    // The new bytes follow those the last conversion left, so a codec block may span buffers.
    if (buffer_ptr)
        std::memcpy(m_btSrc.data() + m_lngCarry, buffer_ptr, static_cast<size_t>(buffer_len));
    m_hdrStream.cbSrcLength = static_cast<uint32_t>(m_lngCarry + buffer_len);

    if (m_hStream->convert(m_hdrStream, platform::ACM_STREAMCONVERTF_BLOCKALIGN) != 0) {
        // The new bytes were not taken; what was held before stays held.
        buffer_used = static_cast<int32_t>(m_hdrStream.cbSrcLengthUsed);
        return m_hdrStream.cbSrcLengthUsed == 0 ? kConvertFailed : kOk;
    }
    const uint32_t converted = m_hdrStream.cbSrcLengthUsed;
    m_lngCarry = static_cast<int32_t>(m_hdrStream.cbSrcLength - converted);
    std::memmove(m_btSrc.data(), m_btSrc.data() + converted, static_cast<size_t>(m_lngCarry));
    buffer_used = buffer_len;

    int32_t result = kOk;
    if (m_fileBytes + m_hdrStream.cbDstLengthUsed > m_sizeLimit) {
        result = kSizeLimit;
    } else if (!writeAudio(m_btDst.data(), m_hdrStream.cbDstLengthUsed)) {
        result = kWriteFailed;
    } else if (m_blnWriteHeader) {
        m_sourceSinceRefresh += converted;
        if (m_sourceSinceRefresh >= m_lngSrcSize) {
            RefreshWaveSizes(m_hOutFile, m_lngWfxLen, m_fileBytes);
            m_sourceSinceRefresh = 0;
        }
    }
    return result;
}

int32_t EncoderWAV::Encoder_EncoderClose()
{
    if (!isOpen())
        return kNotCreated;
    // The held bytes are the recording's last, partial block: the end conversion completes it.
    m_hdrStream.cbSrcLength = static_cast<uint32_t>(m_lngCarry);
    if (m_hStream->convert(m_hdrStream, platform::ACM_STREAMCONVERTF_END) != 0)
        m_hdrStream.cbDstLengthUsed = 0;
    m_lngCarry = 0;
    m_hdrStream.cbSrcLength = m_hdrStream.preparedSrcLength;
    // The tail still respects the size limit so the closed file stays describable.
    const int64_t room = std::max<int64_t>(0, m_sizeLimit - m_fileBytes);
    const auto tail = static_cast<uint32_t>(std::min<int64_t>(m_hdrStream.cbDstLengthUsed, room));
    writeAudio(m_btDst.data(), tail);
    if (m_blnWriteHeader)
        WriteWaveHeader(m_hOutFile, formatBlock());
    m_hStream->unprepareHeader(m_hdrStream);
    m_hStream.reset();
    FileClose(m_hOutFile);
    return kOk;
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
