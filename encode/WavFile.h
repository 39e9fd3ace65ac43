#pragma once
#include "posix/File.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvendo {

// The encoder's output file. `hFile()` is -1 whenever no file is open.
struct FileHandle {
    platform::File file;
    std::string strPath;
    int hFile() const { return file.isOpen() ? file.descriptor() : -1; }
};

enum class SeekMethod { FILE_BEGIN, FILE_CURRENT, FILE_END };

// Creates or truncates `path` for writing, readable by others meanwhile. Anything but a
// regular file or a new name is refused; `handle.file` says why when hFile() stays -1.
void FileOpen(FileHandle& handle, const std::string& path);
// False when close(2) reported an error; the handle is closed either way.
bool FileClose(FileHandle& handle);
// Waits until what was written is on the disk.
bool FileSync(FileHandle& handle);
// Cuts the file to `fileBytes` bytes; the position stays.
bool FileTruncate(FileHandle& handle, int64_t fileBytes);
// Bytes written, -1 when the write failed, 0 without writing when no file is open.
int64_t FileWrite(FileHandle& handle, const void* data, int64_t byteCount);
int64_t FileSeek(FileHandle& handle, int64_t distance, SeekMethod method);
int64_t FilePosition(FileHandle& handle);
int64_t FileLength(FileHandle& handle);

// RIFF WAVE layout: "RIFF" size "WAVE" "fmt " L <block> "data" size <audio>.
// A RIFF size field: `value` little-endian at `at`.
void put32(uint8_t* at, uint32_t value);

constexpr int64_t waveHeaderBytes(int32_t formatBlockBytes) { return 28 + formatBlockBytes; }

// The whole header for a file of `fileBytes` bytes.
std::vector<uint8_t> waveHeader(std::span<const uint8_t> formatBlock, int64_t fileBytes);
// Writes the whole header at the start of the file for a file of `fileBytes` bytes.
bool WriteWaveHeaderFor(FileHandle& handle, std::span<const uint8_t> formatBlock, int64_t fileBytes);
// Rewrites only the two size fields for a file of `fileBytes` bytes; the file position stays.
bool RefreshWaveSizes(FileHandle& handle, int32_t formatBlockBytes, int64_t fileBytes);
// The closing header: sizes taken from the file's length, as the file really is; the
// position goes to the end. False when the length could not be read or a write failed.
bool WriteWaveHeader(FileHandle& handle, std::span<const uint8_t> formatBlock);

} // namespace tarvendo
