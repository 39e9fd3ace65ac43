#pragma once
#include "posix/File.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvendo::platform {

enum class MediaCodec { Mp3, Flac, Opus };

struct MediaSettings {
    MediaCodec codec = MediaCodec::Flac;
    int32_t inputRateHz = 44100;   // of the 16-bit interleaved samples handed in
    int channels = 2;              // 1 or 2
    int32_t encoderRateHz = 44100; // resampled to this when it differs
    int bitRateKbps = 0;           // MP3 constant bit rate, Opus bit rate
    int mp3VbrQuality = -1;        // 0 (best) to 9: MP3 variable bit rate instead; -1: off
    int flacLevel = 5;             // FLAC compression level
    std::string title;
    std::string date;
    std::string encoder;
};

// One audio stream through a libavformat muxer ("mp3", "flac", "ogg") into a file or
// standard output. Every packet is on its way to the file (a write(2)) once the muxer
// has made it; Opus pages are closed every fifth of a second. A failed write cuts the
// file back to its last whole packet or page and nothing more is written to it.
class MediaWriter {
public:
    enum class Result { Ok, NotCreated, CannotEncode, CodecFailed, WriteFailed };

    MediaWriter();
    ~MediaWriter(); // frees everything; a file still open is closed without its trailer
    MediaWriter(const MediaWriter&) = delete;
    MediaWriter& operator=(const MediaWriter&) = delete;

    // "-" is standard output: never seeked, never closed. The encoder is opened before
    // the file is made; a file this call made is removed again when it fails later.
    Result open(const std::string& path, const MediaSettings& settings);
    Result write(const int16_t* samples, int64_t frames);
    // Drains the resampler and the encoder and writes the trailer (none after a failed
    // write), syncs and closes the file. WriteFailed also when a write failed before.
    Result close();
    bool isOpen() const;

    // The errno of the last failed file operation (0 when FFmpeg failed instead).
    int lastErrno() const;
    // What an opening refused instead of a regular file.
    std::optional<PathKind> refusedKind() const;
    // FFmpeg's reason for the last CannotEncode or CodecFailed, in words for the user.
    const std::string& codecError() const;
    // Whether a write of this file has failed; it is cut and written no more then.
    bool writeFailed() const;
    // What the last file failure was doing: "header", "audio", "trailer", "sync", "close".
    const char* failedStep() const;

    int64_t bytesInFile() const;
    // Input frames whose coded audio is in the file; all of them after a clean close().
    int64_t inputFramesInFile() const;
    int64_t inputFrames() const;

    // Writes past `fileBytes` bytes of file fail with ENOSPC; negative: off. Kept across openings.
    void simulateDiskFullAt(int64_t fileBytes);
    // Test seam: called before each write(2) of the file and before its fsync(2), on the
    // calling thread. Kept across openings.
    void setFaultHooks(std::function<void()> beforeWrite, std::function<void()> beforeSync);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace tarvendo::platform
