#include "alsa/CaptureSwitchMux.h"

#include "alsa/Mixer.h"

#include <algorithm>
#include <optional>

namespace tarvendo::platform {

int readSwitchMux(const CaptureSwitches& lines, std::span<uint32_t> items)
{
    const std::size_t n = std::min(items.size(), lines.lineCount());
    std::optional<std::size_t> adcItem;
    bool otherOn = false;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t line = n - 1 - k;
        bool on = true;
        if (lines.hasSwitch(line) && lines.captureSwitch(line, on) != mixer::kNoError)
            return mixer::kError;
        items[k] = on ? 1 : 0;
        if (lines.isAdc(line))
            adcItem = k;
        else if (on)
            otherOn = true;
    }
    if (adcItem && otherOn)
        items[*adcItem] = 0;
    return mixer::kNoError;
}

int writeSwitchMux(CaptureSwitches& lines, std::span<const uint32_t> items)
{
    const std::size_t n = std::min(items.size(), lines.lineCount());
    const auto chosenItem = std::find_if(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n),
                                         [](uint32_t value) { return value != 0; });
    if (chosenItem == items.begin() + static_cast<std::ptrdiff_t>(n))
        return mixer::kNoError;
    const std::size_t chosen = n - 1 - static_cast<std::size_t>(chosenItem - items.begin());
    // On first, so the recording never passes through a moment with no line at all.
    if (lines.hasSwitch(chosen) && lines.setCaptureSwitch(chosen, true) != mixer::kNoError)
        return mixer::kError;
    int result = mixer::kNoError;
    for (std::size_t line = 0; line < n; ++line) {
        if (line == chosen || !lines.hasSwitch(line) || lines.isAdc(line))
            continue;
        if (lines.setCaptureSwitch(line, false) != mixer::kNoError && result == mixer::kNoError)
            result = mixer::kError;
    }
    return result;
}

} // namespace tarvendo::platform
