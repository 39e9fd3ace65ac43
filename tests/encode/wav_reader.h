#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarvendo::test {

// A RIFF WAVE file as its bytes say, with no repair: what a strict reader sees.
struct WavFileView {
    std::vector<uint8_t> bytes;
    uint32_t riffSize = 0;
    uint32_t fmtSize = 0;
    std::vector<uint8_t> formatBlock;
    uint32_t dataSize = 0;
    size_t dataOffset = 0;
    bool valid = false; // "RIFF", "WAVE", "fmt ", "data" where they belong
};

std::vector<uint8_t> readAll(const std::string& path);
WavFileView parseWav(const std::string& path);

} // namespace tarvendo::test
