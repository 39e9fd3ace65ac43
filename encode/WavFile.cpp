#include "WavFile.h"

#include <array>
#include <cstring>

namespace tarvendo {
namespace {

void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

// Both size fields are the low 32 bits of the computed values.
uint32_t riffSize(int64_t fileBytes) { return static_cast<uint32_t>(fileBytes - 8); }
uint32_t dataSize(int64_t fileBytes, int32_t formatBlockBytes)
{
    return static_cast<uint32_t>(fileBytes - waveHeaderBytes(formatBlockBytes));
}

} // namespace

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

bool WriteWaveHeaderFor(FileHandle& handle, std::span<const uint8_t> formatBlock, int64_t fileBytes)
{
    const auto L = static_cast<int32_t>(formatBlock.size());
    std::array<uint8_t, 20> head{};
    std::memcpy(head.data(), "RIFF", 4);
    put32(head.data() + 4, riffSize(fileBytes));
    std::memcpy(head.data() + 8, "WAVEfmt ", 8);
    put32(head.data() + 16, static_cast<uint32_t>(L));
    std::array<uint8_t, 8> dataHead{};
    std::memcpy(dataHead.data(), "data", 4);
    put32(dataHead.data() + 4, dataSize(fileBytes, L));
    return handle.file.writeAt(0, head.data(), head.size()) &&
           handle.file.writeAt(20, formatBlock.data(), L) &&
           handle.file.writeAt(20 + L, dataHead.data(), dataHead.size());
}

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
    FileSeek(handle, 0, SeekMethod::FILE_END);
    return written;
}

} // namespace tarvendo
