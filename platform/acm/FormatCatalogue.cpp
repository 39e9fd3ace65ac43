#include "acm/FormatCatalogue.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarvendo::platform {
namespace {

constexpr std::array<int32_t, 7> kStandardRates = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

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
    char text[96];
    const char* layout = format.nChannels == 1 ? "Mono" : format.nChannels == 2 ? "Stereo" : nullptr;
    char channels[24];
    if (!layout) {
        std::snprintf(channels, sizeof channels, "%u Channels", static_cast<unsigned>(format.nChannels));
        layout = channels;
    }
    std::snprintf(text, sizeof text, "%u.%03u kHz, %u Bit, %s", format.nSamplesPerSec / 1000,
                  format.nSamplesPerSec % 1000, static_cast<unsigned>(format.wBitsPerSample), layout);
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
    return choices;
}

} // namespace tarvendo::platform
