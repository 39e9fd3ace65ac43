#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvendo {

// What kind of file a take is written as. Wav is the RIFF WAVE file with the
// chosen compression-manager format; the others are the files people share.
enum class FileType { Wav, Mp3, Flac, Opus };

// How a non-WAV type is encoded; each type reads only its own fields.
struct FileQuality {
    int mp3BitRateKbps = 192; // constant bit rate, one of mp3BitRates()
    int mp3VbrQuality = -1;   // 0 (best) to 9: variable bit rate instead; -1: off
    int opusBitRateKbps = 96; // 6 to 256
    int flacLevel = 5;        // compression level 0 (fastest) to 8 (smallest)
};

// What a shared file says about itself (the non-WAV types).
struct MediaTags {
    std::string title;   // the file's name without its extension
    std::string date;    // "YYYY-MM-DD"
};

// "wav", "mp3", "flac", "opus": the -t names and the extensions, without a dot.
const char* fileTypeName(FileType type);
// A -t name or an extension, any case; none for anything else.
std::optional<FileType> fileTypeNamed(std::string_view name);
// The type a path's extension names; none when it has no extension or an unknown one.
std::optional<FileType> fileTypeOfPath(const std::string& path);
// Whether the path has an extension at all (a dot in its last component, not leading).
bool hasExtension(const std::string& path);

// The rate the type's encoder runs at for a capture at `captureRateHz`: the capture's
// own when the encoder takes it, else the nearest it takes (above on a tie).
int32_t encoderRateFor(FileType type, int32_t captureRateHz);

// The MP3 constant bit rates offered, in kbit/s.
const int* mp3BitRates(int& count);
// The bit rate an MP3 file at encoderRateHz really gets for `kbps`: the lower MPEG
// versions stop at 160 kbit/s (16 to 24 kHz) and 64 kbit/s (8 to 12 kHz).
int mp3BitRateAt(int kbps, int32_t encoderRateHz);

// What the format box shows for a non-WAV type: "MP3 - 192 kbit/s", "MP3 - VBR 质量 2",
// "FLAC - 压缩级别 5", "Opus - 96 kbit/s"; with "（以 48 kHz 编码）" after it when
// the encoder runs at another rate than the capture.
std::string fileTypeText(FileType type, const FileQuality& quality, int32_t captureRateHz);

// The quality settings made sane: anything out of range becomes the default.
FileQuality saneQuality(FileQuality quality);

} // namespace tarvendo
