/*
 * Builds and maintains a RIFF WAVE file through a handle that pairs an open file with its path.
 * The header is computed from the format block and the total file length, so it can be written for
 * an expected length, have its sizes refreshed during writing, and be rewritten at the end from
 * the real length. Header writes go to explicit offsets, apart from the sequential audio writes.
 */
#include "WavFile.h"

#include <cstring>

namespace tarvendo {
// Shifts rather than copying memory, so the byte order does not depend on the machine: 1036
// becomes 0C 04 00 00.
void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

namespace {

// Both size fields are the low 32 bits of the computed values.
uint32_t riffSize(int64_t fileBytes) { return static_cast<uint32_t>(fileBytes - 8); }
// What remains after the header, so fileBytes must include it: 1044 bytes with a 16-byte block
// give 1044 - 44 = 1000.
uint32_t dataSize(int64_t fileBytes, int32_t formatBlockBytes)
{
    return static_cast<uint32_t>(fileBytes - waveHeaderBytes(formatBlockBytes));
}

} // namespace

// The path is set only on success, so it is empty whenever opening failed.
void FileOpen(FileHandle& handle, const std::string& path)
{
    if (handle.file.createForWriting(path))
        handle.strPath = path;
    else
        handle.strPath.clear();
}

bool FileClose(FileHandle& handle)
{
    const bool closed = handle.file.close();
    handle.strPath.clear();
    return closed;
}

bool FileSync(FileHandle& handle)
{
    return handle.hFile() != -1 && handle.file.sync();
}

bool FileTruncate(FileHandle& handle, int64_t fileBytes)
{
    return handle.hFile() != -1 && handle.file.truncate(fileBytes);
}

// May write less than asked; callers compare the returned count with byteCount.
int64_t FileWrite(FileHandle& handle, const void* data, int64_t byteCount)
{
    if (handle.hFile() == -1)
        return 0;
    return handle.file.write(data, byteCount);
}

int64_t FileSeek(FileHandle& handle, int64_t distance, SeekMethod method)
{
    if (handle.hFile() == -1)
        return -1;
    using O = platform::File::Origin;
    const O origin = method == SeekMethod::FILE_BEGIN ? O::Begin : method == SeekMethod::FILE_CURRENT ? O::Current : O::End;
    return handle.file.seek(distance, origin);
}

int64_t FilePosition(FileHandle& handle)
{
    return FileSeek(handle, 0, SeekMethod::FILE_CURRENT);
}

int64_t FileLength(FileHandle& handle)
{
    return handle.file.size();
}

// Offsets after the block shift with its length L. For L = 16 the "data" tag is at 36, its size at
// 40 and the audio at 44; an empty block is allowed and copies nothing.
std::vector<uint8_t> waveHeader(std::span<const uint8_t> formatBlock, int64_t fileBytes)
{
    const auto L = static_cast<int32_t>(formatBlock.size());
    std::vector<uint8_t> head(static_cast<size_t>(waveHeaderBytes(L)));
    std::memcpy(head.data(), "RIFF", 4);
    put32(head.data() + 4, riffSize(fileBytes));
    std::memcpy(head.data() + 8, "WAVEfmt ", 8);
    put32(head.data() + 16, static_cast<uint32_t>(L));
    if (L > 0)
        std::memcpy(head.data() + 20, formatBlock.data(), static_cast<size_t>(L));
    std::memcpy(head.data() + 20 + L, "data", 4);
    put32(head.data() + 24 + L, dataSize(fileBytes, L));
    return head;
}

bool WriteWaveHeaderFor(FileHandle& handle, std::span<const uint8_t> formatBlock, int64_t fileBytes)
{
    const std::vector<uint8_t> head = waveHeader(formatBlock, fileBytes);
    return handle.file.writeAt(0, head.data(), static_cast<int64_t>(head.size()));
}

// formatBlockBytes must match the header already written, or the second field lands in the wrong
// place. If the first write fails, the second is not tried.
bool RefreshWaveSizes(FileHandle& handle, int32_t formatBlockBytes, int64_t fileBytes)
{
    uint8_t field[4];
    put32(field, riffSize(fileBytes));
    if (!handle.file.writeAt(4, field, 4))
        return false;
    put32(field, dataSize(fileBytes, formatBlockBytes));
    return handle.file.writeAt(24 + formatBlockBytes, field, 4);
}

bool WriteWaveHeader(FileHandle& handle, std::span<const uint8_t> formatBlock)
{
    const int64_t n = FileLength(handle);
    const bool written = n >= 0 && WriteWaveHeaderFor(handle, formatBlock, n);
    // Done even after a failure, so later writes append instead of landing elsewhere; its own
    // result does not affect the return value.
    FileSeek(handle, 0, SeekMethod::FILE_END);
    return written;
}

} // namespace tarvendo
