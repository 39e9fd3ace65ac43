#pragma once
#include "FileType.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tarvendo {

enum class EncoderResult {
    Ok,
    NotCreated,    // open: the file was not made; write, close: nothing is open
    CannotConvert, // open: this rate, channel count or type cannot be encoded
    CodecFailed,   // write: the codec refused the audio
    WriteFailed,   // write, close: a write, sync or close of the file failed
    SizeLimit,     // write: the file would pass what its type can describe
};

// What a take's file is.
struct EncoderTarget {
    std::string path;          // "-": standard output
    FileType type = FileType::Wav;
    int32_t captureRateHz = 44100;
    int16_t channels = 2;
    FileQuality quality;       // the media types only
    MediaTags tags;            // the media types only
};

// Test seam: faults of the file, for this and later openings.
struct FileFaults {
    // Writes past this many bytes of file are cut there and fail as on a full disk
    // (ENOSPC); negative: off.
    int64_t diskFullAt = -1;
    // Called before each write(2) of the file, on the thread that writes: a test
    // blocks in it to stall the disk.
    std::function<void()> beforeWrite;
    // Called before each fsync/fdatasync of the file, on the thread that syncs (the WAV
    // encoder's periodic fdatasync runs on a thread of its own, the closing's fsync on
    // the closing thread).
    std::function<void()> beforeSync;
};

// One take's file, whatever its type. Not thread-safe: one thread at a time drives an
// encoder (TakeWriter hands it to its writer thread for the take and back after it).
class Encoder {
public:
    virtual ~Encoder() = default;

    // Makes the file and writes its header. A file that could not be made whole is
    // not left behind half made.
    virtual EncoderResult open(const EncoderTarget& target) = 0;
    // Interleaved 16-bit samples of whole frames, any number of them.
    virtual EncoderResult write(std::span<const int16_t> samples) = 0;
    // Flushes, writes the trailer or final header, syncs and closes. Ok only when all of
    // that and every write of the take succeeded; the file is closed either way.
    virtual EncoderResult close() = 0;
    virtual bool isOpen() const = 0;

    // Capture frames whose audio is in the file: after a cut (a failed write, the size
    // limit, a failed closing) those before the cut; a compressed WAV format, whose
    // bytes only estimate the time, counts the frames handed in unless the file was cut.
    virtual int64_t framesInFile() const = 0;
    // Bytes in the file, header included, as of the last write or the closing.
    virtual int64_t bytesWritten() const = 0;
    // Why the last call failed, for the user; empty after a success.
    virtual const std::string& lastError() const = 0;
    // What a crash recovery compares the file with to know it is still this take's;
    // empty: a file of this type is not mended.
    virtual std::vector<uint8_t> recoveryHeader() const { return {}; }

    virtual void setFileFaults(FileFaults faults) = 0;
};

} // namespace tarvendo
