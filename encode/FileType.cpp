/*
 * Ties the file types to their names, path extensions, encoder sample rates and bit rates, and
 * words a chosen type and quality for the user. A path is reduced to its extension, which is then
 * matched against the type names without regard to case. The rate is settled before the bit rate,
 * because the MP3 cap depends on the encoder's rate and not on the capture's. Nothing here keeps
 * state; the tables are constants.
 */
#include "FileType.h"

#include "Ranges.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tarvendo {
namespace {

constexpr std::array<int, 14> kMp3BitRatesKbps{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int32_t, 5> kOpusRatesHz{8000, 12000, 16000, 24000, 48000};
constexpr std::array<int32_t, 9> kMp3RatesHz{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// The STREAMINFO field is 20 bits, but frame headers can only name rates up to this.
constexpr int32_t kFlacHighestRateHz = 655350;

// Converts ASCII letters alone, so the result does not depend on the user's locale.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Where the extension's dot is in `path`, or npos.
size_t extensionDot(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    // The dot must lie after the first character of the file name: ".wav" has no extension, nor
    // has "/a.b/take", whose dot belongs to the folder. "take." does have one, an empty one that
    // matches no type.
    if (dot == std::string::npos || dot <= start)
        return std::string::npos;
    return dot;
}

// On equal distance the higher rate wins: 10000 Hz lies 2000 from both 8000 and 12000 and gives
// 12000. The table's order does not matter.
template <size_t N>
int32_t nearest(const std::array<int32_t, N>& rates, int32_t rateHz)
{
    int32_t best = rates[0];
    for (const int32_t r : rates) {
        // Widened to 64 bits first, so that the difference cannot overflow for extreme rates.
        const int64_t distance = std::llabs(int64_t{r} - rateHz);
        const int64_t bestDistance = std::llabs(int64_t{best} - rateHz);
        if (distance < bestDistance || (distance == bestDistance && r > best))
            best = r;
    }
    return best;
}

// 48000 -> "48", 44100 -> "44.1", 11025 -> "11.025".
std::string kiloHertzText(int32_t rateHz)
{
    std::string text = std::to_string(rateHz / 1000);
    int32_t rest = rateHz % 1000;
    if (rest != 0) {
        // Adding 1000 keeps the leading zeros: a rest of 25 becomes "1025" and then "025", so
        // 11025 Hz reads "11.025" and not "11.25".
        std::string decimals = std::to_string(1000 + rest).substr(1);
        while (!decimals.empty() && decimals.back() == '0')
            decimals.pop_back();
        text += "." + decimals;
    }
    return text;
}

bool isMp3BitRate(int kbps)
{
    for (const int r : kMp3BitRatesKbps) {
        if (r == kbps)
            return true;
    }
    return false;
}

} // namespace

const char* fileTypeName(FileType type)
{
    switch (type) {
    case FileType::Wav: return "wav";
    case FileType::Mp3: return "mp3";
    case FileType::Flac: return "flac";
    case FileType::Opus: return "opus";
    }
    // Reached only by a value outside the enumerators.
    return "wav";
}

std::optional<FileType> fileTypeNamed(std::string_view name)
{
    for (const FileType type : {FileType::Wav, FileType::Mp3, FileType::Flac, FileType::Opus}) {
        if (sameLetters(name, fileTypeName(type)))
            return type;
    }
    return std::nullopt;
}

std::optional<FileType> fileTypeOfPath(const std::string& path)
{
    const size_t dot = extensionDot(path);
    if (dot == std::string::npos)
        return std::nullopt;
    return fileTypeNamed(std::string_view(path).substr(dot + 1));
}

bool hasExtension(const std::string& path)
{
    return extensionDot(path) != std::string::npos;
}

// MP3 and Opus take the nearest rate in their table, FLAC keeps the capture's rate within 1 to
// 655350 Hz, and WAV keeps it unchanged.
int32_t encoderRateFor(FileType type, int32_t captureRateHz)
{
    switch (type) {
    case FileType::Mp3: return nearest(kMp3RatesHz, captureRateHz);
    case FileType::Opus: return nearest(kOpusRatesHz, captureRateHz);
    case FileType::Flac:
        return captureRateHz < 1 ? 1 : captureRateHz > kFlacHighestRateHz ? kFlacHighestRateHz : captureRateHz;
    case FileType::Wav: break;
    }
    return captureRateHz;
}

// The pointer refers to a constant table that lasts as long as the program; callers must not free
// it.
const int* mp3BitRates(int& count)
{
    count = static_cast<int>(kMp3BitRatesKbps.size());
    return kMp3BitRatesKbps.data();
}

// Expects the rate from encoderRateFor, not the capture's. At 22050 Hz a wish for 192 becomes 160,
// at 44100 Hz it stays 192. Both caps are themselves entries of the bit rate table.
int mp3BitRateAt(int kbps, int32_t encoderRateHz)
{
    if (encoderRateHz < 16000)
        return std::min(kbps, 64);
    if (encoderRateHz < 32000)
        return std::min(kbps, 160);
    return kbps;
}

// Shows what will really be used: the quality is corrected first and the MP3 bit rate capped. A
// 96000 Hz capture as MP3 also gets a note about 48 kHz. WAV returns early, without quality or
// note.
std::string fileTypeText(FileType type, const FileQuality& quality, int32_t captureRateHz)
{
    const FileQuality q = saneQuality(quality);
    const int32_t encoderRateHz = encoderRateFor(type, captureRateHz);
    std::string text;
    switch (type) {
    case FileType::Wav: return "WAV";
    case FileType::Mp3:
        text = q.mp3VbrQuality >= 0
                   ? "MP3 - VBR 质量 " + std::to_string(q.mp3VbrQuality)
                   : "MP3 - " + std::to_string(mp3BitRateAt(q.mp3BitRateKbps, encoderRateHz)) + " kbit/s";
        break;
    case FileType::Flac: text = "FLAC - 压缩级别 " + std::to_string(q.flacLevel); break;
    case FileType::Opus: text = "Opus - " + std::to_string(q.opusBitRateKbps) + " kbit/s"; break;
    }
    if (encoderRateHz != captureRateHz)
        text += "（以 " + kiloHertzText(encoderRateHz) + " kHz 编码）";
    return text;
}

// Replaces each unusable field by its own default and leaves the others alone, so one bad value
// does not discard the rest.
FileQuality saneQuality(FileQuality quality)
{
    const FileQuality defaults;
    if (!isMp3BitRate(quality.mp3BitRateKbps))
        quality.mp3BitRateKbps = defaults.mp3BitRateKbps;
    // -1 lies outside the check on purpose: fileTypeText reads a negative value as constant bit
    // rate.
    if (quality.mp3VbrQuality != -1 && !QualityRanges::mp3VbrQuality.contains(quality.mp3VbrQuality))
        quality.mp3VbrQuality = defaults.mp3VbrQuality;
    if (!QualityRanges::opusBitRateKbps.contains(quality.opusBitRateKbps))
        quality.opusBitRateKbps = defaults.opusBitRateKbps;
    if (!QualityRanges::flacLevel.contains(quality.flacLevel))
        quality.flacLevel = defaults.flacLevel;
    return quality;
}

} // namespace tarvendo
