#pragma once
#include "DataSync.h"
#include "Encoder.h"
#include "WavFile.h"
#include "acm/AcmStream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvendo {

// Turns the 16-bit PCM buffers of a recording into a RIFF WAVE file in the
// chosen output format, through one compression-manager stream per opening.
// The Encoder interface drives the same file as the Encoder_* calls beside it.
class EncoderWAV final : public Encoder {
public:
    // Result codes.
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kNotCreated = 2;      // Init: file not created; Close: nothing open
    static constexpr int32_t kCannotConvert = 7;   // Init: bad rate/channels or no stream
    static constexpr int32_t kBufferTooLarge = 8;  // Encode: more than one second of input
    static constexpr int32_t kConvertFailed = 9;   // Encode: conversion failed, nothing used
    static constexpr int32_t kWriteFailed = 10;    // Encode/Close: a write, size refresh, sync or close failed
    static constexpr int32_t kFormatCancelled = 11;
    static constexpr int32_t kSizeLimit = 12;      // Encode: the file would pass the WAV size limit

    // How often a take's data is put on the disk while it runs (fdatasync).
    static constexpr std::chrono::milliseconds kDataSyncInterval{2000};

    // A RIFF size field is 32 bits: the whole file must stay below 4 GiB.
    static constexpr int64_t kWaveSizeLimit = 0xFFFFFFFFLL;

    EncoderWAV();
    ~EncoderWAV() override;
    EncoderWAV(const EncoderWAV&) = delete;
    EncoderWAV& operator=(const EncoderWAV&) = delete;

    int32_t Encoder_EncoderInit(int32_t samplerate, int16_t Channels, const std::string& output);
    // buffer_used is set to the bytes of this buffer taken: converted now or, when they
    // make no whole block of the output codec, held for the next call or the closing
    // (0 on result 9, left alone on result 8).
    int32_t Encoder_Encode(const void* buffer_ptr, int32_t buffer_len, int32_t& buffer_used);
    // Flushes the codec, writes its tail and the final header, fsyncs and closes the file.
    // 0 only when all of that and every write of this take succeeded; else 10
    // (kWriteFailed) with LastError(), the file closed all the same and as complete as
    // it could be made. 2 when nothing was open.
    int32_t Encoder_EncoderClose();
    // Why the last Encoder_EncoderInit, Encoder_Encode or Encoder_EncoderClose failed, in
    // words for the user (our own in Chinese, the system's and FFmpeg's as they give
    // them); empty after a success.
    const std::string& LastError() const { return m_lastError; }
    // "-": the take goes to standard output, as a stream nobody seeks in: the header
    // says "length unknown" (as arecord writes to a pipe) and is never rewritten.
    static bool IsStandardOutput(const std::string& path) { return path == "-"; }
    // Whether `path` could be opened as an output file, asked without creating or touching
    // anything: empty when it looks fine, else the reason. Only a hint: the opening itself
    // decides (a root user passes permission checks the opening may still fail).
    static std::string CheckOutputPath(const std::string& path);
    // 0: input bytes per frame, 1: input bytes per second (the largest buffer accepted); -1 while closed.
    int32_t Encoder_EncoderMetrics(int32_t info) const;
    // Audio bytes in the output file, header excluded, as of the last write or the closing.
    int64_t AudioBytesInFile() const { return std::max<int64_t>(0, m_fileBytes - headerBytes()); }
    // Bytes in the output file, header included, as of the last write.
    int64_t FileBytes() const { return m_fileBytes; }
    // The stored output format's bytes per second of audio; 0 when it does not say.
    int64_t OutputBytesPerSec() const { return outputFormat().nAvgBytesPerSec; }
    bool OutputIsPcm() const { return outputFormat().wFormatTag == platform::WAVE_FORMAT_PCM; }
    std::string Encoder_Description() const { return "Wave ACM Encoder"; }
    std::string Encoder_Extension() const { return "wav"; }

    const std::string& FormatTag() const { return m_strFormatTag; }
    const std::string& FormatID() const { return m_strFormatID; }

    bool WriteHeader() const { return m_blnWriteHeader; }
    // Raises 90 "Encoder already running!" while a file is open.
    void setWriteHeader(bool value);

    // Stores a format block (the 18 bytes and their extra bytes) with its two texts.
    void SetFormat(const void* wfx_ptr, int32_t wfx_len, const std::string& FormatID, const std::string& FormatTag);
    // Stores 16-bit PCM at `samplerate` Hz, `Channels` channels. An empty FormatID becomes
    // e.g. "44.1 16 Bit stereo" (kHz with the user's decimal separator), an empty FormatTag "PCM".
    void SetPCMFormat(int32_t samplerate, int16_t Channels, const std::string& FormatID, const std::string& FormatTag);
    // Lets the user choose among the formats 16-bit PCM at `samplerate` Hz, `Channels`
    // channels converts to, through the installed platform::FormatChooser, modal over
    // `hwndOwner` (a QWidget*, or null). 0 when a format was chosen and stored; 11
    // (kFormatCancelled) when cancelled, closed or no chooser is installed: nothing changes.
    int32_t SelectFormat(int32_t samplerate, int16_t Channels, void* hwndOwner, const std::string& Title);

    // The stored output format block (lngWfxLen bytes) and the buffer holding it.
    size_t formatBufferBytes() const { return m_btWfxOut.size(); }
    std::span<const uint8_t> formatBlock() const { return {m_btWfxOut.data(), static_cast<size_t>(m_lngWfxLen)}; }
    bool isOpen() const override { return m_hOutFile.hFile() != -1; }

    // The Encoder interface: the stored format at the target's rate and channels; the
    // target's type must be Wav, its quality and tags are not read. write() hands the
    // samples on in pieces of at most one second.
    EncoderResult open(const EncoderTarget& target) override;
    EncoderResult write(std::span<const int16_t> samples) override;
    EncoderResult close() override;
    int64_t framesInFile() const override;
    int64_t bytesWritten() const override { return FileBytes(); }
    const std::string& lastError() const override { return m_lastError; }
    std::vector<uint8_t> recoveryHeader() const override { return takeHeader(); }
    // Also reaches the periodic fdatasync (see setDataSync), on its thread.
    void setFileFaults(FileFaults faults) override;

    // Largest output file in bytes; tests lower it to reach the limit with a small file.
    void setSizeLimit(int64_t maxFileBytes) { m_sizeLimit = maxFileBytes; }
    int64_t sizeLimit() const { return m_sizeLimit; }

    // The header as this opening wrote it, before any audio (its sizes say no audio);
    // empty while closed or without a header. What a crash recovery compares the
    // file with, to know it is still this take's.
    std::vector<uint8_t> takeHeader() const;

    // Test seam: how the open file's data is put on the disk, and how often (by
    // default fdatasync every kDataSyncInterval); takes effect at the next opening.
    void setDataSync(DataSync::SyncFunction sync, std::chrono::milliseconds interval)
    {
        m_syncFunction = std::move(sync);
        m_syncInterval = interval;
    }

    // Test seam: writes past `fileBytes` bytes of output file are cut short there and fail
    // as on a full disk (ENOSPC), for this and later openings; negative turns it off.
    void simulateDiskFullAt(int64_t fileBytes) { m_hOutFile.file.simulateDiskFullAt(fileBytes); }

private:
    bool writeAudio(const uint8_t* data, uint32_t byteCount);
    // Writes what `converted` input bytes became, within the size limit, and keeps the
    // header's sizes current.
    int32_t writeConverted(const uint8_t* data, uint32_t byteCount, uint32_t converted);
    // After a write the file took only in part: the audio is cut back to whole blocks of
    // the output format and the header made to say so, so readers never meet half a block.
    void cutToWholeBlocks();
    int32_t fail(int32_t code, std::string reason);
    static EncoderResult resultOf(int32_t code);
    int32_t succeed();
    // A write failure of this take: reported now and again by the closing.
    int32_t writeFailed(std::string reason);
    // "<what> “path” 时出错：<the file's last system error>".
    std::string fileError(const std::string& what) const;
    std::string dataSyncError(int error) const;
    // The head of the stored output format block.
    platform::WaveFormatEx outputFormat() const;
    int64_t headerBytes() const { return m_blnWriteHeader ? waveHeaderBytes(m_lngWfxLen) : 0; }
    // The text up to its first NUL; all of it when it has none.
    static std::string TrimAtNull(const std::string& text);

    platform::WaveFormatEx m_wfxSource;
    std::vector<uint8_t> m_btWfxOut; // only ever grows
    int32_t m_lngWfxLen = 0;
    std::string m_strFormatID;
    std::string m_strFormatTag;
    std::vector<uint8_t> m_btSrc;
    std::vector<uint8_t> m_btDst;
    int32_t m_lngSrcSize = 0;    // one second of input: the largest buffer accepted
    int32_t m_lngCarry = 0;      // bytes at the start of btSrc that made no whole block yet
    int32_t m_lngDstSize = 0;
    platform::AcmStreamHeader m_hdrStream;
    std::unique_ptr<platform::AcmStream> m_hStream;
    FileHandle m_hOutFile;
    bool m_blnWriteHeader = true;
    bool m_streaming = false; // writing to standard output: no seek, no size refresh, no sync

    int64_t m_sizeLimit = kWaveSizeLimit;
    int64_t m_fileBytes = 0;          // bytes in the file, header included
    int64_t m_sourceSinceRefresh = 0; // input bytes since the size fields were last rewritten
    int64_t m_sourceHanded = 0;       // input bytes handed to Encoder_Encode since the opening
    bool m_cut = false;               // a write, the size limit or the closing cut this take short
    std::function<void()> m_beforeSync; // test seam, around the periodic sync

    DataSync m_dataSync;
    DataSync::SyncFunction m_syncFunction = &DataSync::fdatasyncOf;
    std::chrono::milliseconds m_syncInterval = kDataSyncInterval;

    std::string m_lastError;
    std::string m_takeFailure; // the first write failure since the opening
};

} // namespace tarvendo
