#pragma once
#include "Encoder.h"
#include "FileType.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarvendo {

namespace platform {
class MediaWriter;
}

// Writes a take as .mp3, .flac or .opus through the container writer: 16-bit PCM
// buffers in at the capture rate, resampled where the type's encoder needs it. Every
// packet reaches the file as it is made, so a take cut off by a crash plays up to
// close to where it stopped; after a write failure the file is cut back to whole
// frames or pages.
class EncoderMedia final : public Encoder {
public:
    EncoderMedia();
    ~EncoderMedia() override; // closes an open file as close() would
    EncoderMedia(const EncoderMedia&) = delete;
    EncoderMedia& operator=(const EncoderMedia&) = delete;

    // The target's type is not Wav. "-" writes to standard output (nothing seeks back then).
    EncoderResult open(const EncoderTarget& target) override;
    // Ok, CodecFailed or WriteFailed; NotCreated when nothing is open.
    EncoderResult write(std::span<const int16_t> samples) override;
    // Flushes the encoder and the resampler, writes the trailer and closes. Ok only when
    // all of that and every write of this take succeeded, else WriteFailed with
    // lastError(); NotCreated when nothing was open.
    EncoderResult close() override;
    bool isOpen() const override;

    // Capture frames handed in whose audio is in the file (after a write failure, those
    // before the cut); after close() what the file holds.
    int64_t framesInFile() const override;
    int64_t bytesWritten() const override;
    const std::string& lastError() const override { return m_lastError; }
    void setFileFaults(FileFaults faults) override;

    // The rate the file is encoded at.
    int32_t EncoderRateHz() const;

    // Test seam: writes past `fileBytes` bytes of file fail as on a full disk (ENOSPC),
    // for this and later openings; negative turns it off.
    void simulateDiskFullAt(int64_t fileBytes) { m_diskFullAt = fileBytes; }

private:
    EncoderResult fail(EncoderResult result, std::string reason);
    EncoderResult succeed();
    // The writer's last file failure in the user's words, naming the file.
    std::string fileError() const;
    EncoderResult writeFailed();

    std::unique_ptr<platform::MediaWriter> m_writer;
    std::string m_lastError;
    std::string m_path;
    std::string m_takeFailure; // the first write failure of this take, for the closing
    FileType m_type = FileType::Flac;
    int32_t m_encoderRateHz = 0;
    int16_t m_channels = 1;
    int64_t m_diskFullAt = -1;
};

} // namespace tarvendo
