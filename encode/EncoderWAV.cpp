#include "EncoderWAV.h"

#include "RaisedError.h"

#include <algorithm>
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

int32_t EncoderWAV::Encoder_EncoderInit(int32_t samplerate, int16_t Channels, const std::string& output)
{
    Encoder_EncoderClose();
    if (samplerate < 1 || Channels < 1)
        return kCannotConvert;
    m_wfxSource = makePcmFormat(samplerate, Channels, 16);

    if (AcmStream::open(m_hStream, m_wfxSource, formatBlock()) != 0)
        return kCannotConvert;
    m_lngSrcSize = static_cast<int32_t>(m_wfxSource.nAvgBytesPerSec);
    uint32_t dstSize = 0;
    if (m_hStream->size(static_cast<uint32_t>(m_lngSrcSize), dstSize) != 0) {
        m_hStream.reset();
        return kCannotConvert;
    }
    m_lngDstSize = static_cast<int32_t>(dstSize);
    m_btSrc.assign(static_cast<size_t>(m_lngSrcSize), 0);
    m_btDst.assign(static_cast<size_t>(m_lngDstSize), 0);

    m_hdrStream = {};
    m_hdrStream.cbStruct = 84;
    m_hdrStream.cbDstLength = static_cast<uint32_t>(m_lngDstSize);
    m_hdrStream.cbSrcLength = static_cast<uint32_t>(m_lngSrcSize);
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
    if (buffer_ptr)
        std::memcpy(m_btSrc.data(), buffer_ptr, static_cast<size_t>(buffer_len));
    m_hdrStream.cbSrcLength = static_cast<uint32_t>(buffer_len);

    int32_t result = kOk;
    if (m_hStream->convert(m_hdrStream, platform::ACM_STREAMCONVERTF_BLOCKALIGN) != 0) {
        result = m_hdrStream.cbSrcLengthUsed == 0 ? kConvertFailed : kOk;
    } else if (m_fileBytes + m_hdrStream.cbDstLengthUsed > m_sizeLimit) {
        result = kSizeLimit;
    } else if (!writeAudio(m_btDst.data(), m_hdrStream.cbDstLengthUsed)) {
        result = kWriteFailed;
    } else if (m_blnWriteHeader) {
        m_sourceSinceRefresh += m_hdrStream.cbSrcLengthUsed;
        if (m_sourceSinceRefresh >= m_lngSrcSize) {
            RefreshWaveSizes(m_hOutFile, m_lngWfxLen, m_fileBytes);
            m_sourceSinceRefresh = 0;
        }
    }
    buffer_used = static_cast<int32_t>(m_hdrStream.cbSrcLengthUsed);
    return result;
}

int32_t EncoderWAV::Encoder_EncoderClose()
{
    if (!isOpen())
        return kNotCreated;
    m_hdrStream.cbSrcLength = 0;
    if (m_hStream->convert(m_hdrStream, platform::ACM_STREAMCONVERTF_END) != 0)
        m_hdrStream.cbDstLengthUsed = 0;
    m_hdrStream.cbSrcLength = static_cast<uint32_t>(m_lngSrcSize);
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
