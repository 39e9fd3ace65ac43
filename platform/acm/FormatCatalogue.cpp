/*
 * Builds the list of output formats for a capture format, each with its display text and
 * ready-made block. formatsFor() first crosses PCM rates, sample sizes and channel counts, then
 * asks the codec functions about each compressed family at the source's own rate and channel
 * count. The texts for both kinds come from describeFormat(), so they share one style.
 */
#include "acm/FormatCatalogue.h"
#include "acm/CodecFormats.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarvendo::platform {
namespace {

constexpr std::array<int32_t, 7> kStandardRates = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// Standard rates plus the source's own, sorted and without duplicates: 44100 yields seven rates,
// 96000 yields eight.
std::vector<int32_t> pcmRates(int32_t sourceRate)
{
    std::vector<int32_t> rates(kStandardRates.begin(), kStandardRates.end());
    if (std::find(rates.begin(), rates.end(), sourceRate) == rates.end())
        rates.push_back(sourceRate);
    std::sort(rates.begin(), rates.end());
    return rates;
}

} // namespace

std::string describeFormat(const WaveFormatEx& format)
{
    std::string text;
    char part[48];
    if (format.wFormatTag == WAVE_FORMAT_MPEGLAYER3) {
        std::snprintf(part, sizeof part, "%u kBit/s, ", format.nAvgBytesPerSec * 8 / 1000);
        text += part;
    }
    // The remainder is padded to three digits, so 11025 reads "11.025" and 8000 reads "8.000".
    std::snprintf(part, sizeof part, "%u.%03u kHz, ", format.nSamplesPerSec / 1000, format.nSamplesPerSec % 1000);
    text += part;
    // Codecs without a fixed sample size (GSM, MP3) say nothing about bits.
    if (format.wBitsPerSample != 0 && format.wFormatTag != WAVE_FORMAT_MPEGLAYER3) {
        std::snprintf(part, sizeof part, "%u Bit, ", static_cast<unsigned>(format.wBitsPerSample));
        text += part;
    }
    if (format.nChannels == 1) {
        text += "Mono";
    } else if (format.nChannels == 2) {
        text += "Stereo";
    } else {
        std::snprintf(part, sizeof part, "%u Channels", static_cast<unsigned>(format.nChannels));
        text += part;
    }
    return text;
}

std::vector<FormatChoice> formatsFor(int32_t rate, int16_t channels)
{
    std::vector<FormatChoice> choices;
    if (rate < 1 || channels < 1)
        return choices;
    for (int32_t outRate : pcmRates(rate)) {
        for (int16_t bits : {int16_t{8}, int16_t{16}}) {
            for (int16_t outChannels : {int16_t{1}, int16_t{2}}) {
                WaveFormatEx f = makePcmFormat(outRate, outChannels, bits);
                choices.push_back({"PCM", describeFormat(f), f.bytes()});
            }
        }
    }
    for (CodecFamily family : kCodecFamilies) {
        // Families without a bit rate choice get a single 0, so the loop below still runs once for
        // them. An empty MP3 list skips the family.
        const auto bitRates = family == CodecFamily::MpegLayer3 ? mp3OfferedBitRates(rate) : std::vector<uint32_t>{0};
        for (uint32_t bitRate : bitRates) {
            if (const auto f = offeredCodecFormat(family, rate, channels, bitRate))
                choices.push_back({codecFamilyName(family), describeCodecFormat(*f), makeCodecBlock(*f)});
        }
    }
    return choices;
}

} // namespace tarvendo::platform
