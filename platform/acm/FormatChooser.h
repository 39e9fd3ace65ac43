#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvendo::platform {

// What the user picked in the format chooser: the whole format block and the
// catalogue's two texts for it.
struct ChosenFormat {
    std::vector<uint8_t> block;
    std::string formatTag; // family name, e.g. "IMA ADPCM"
    std::string formatId;  // detail text, e.g. "44.100 kHz, 4 Bit, Stereo"
};

// Shows the formats 16-bit PCM at `rate` Hz with `channels` channels converts to,
// modal over `owner` (the toolkit's window, or null), titled `title` (UTF-8).
// Nothing when the user cancels or closes it.
using FormatChooser = std::function<std::optional<ChosenFormat>(int32_t rate, int16_t channels, void* owner,
                                                                const std::string& title)>;

// Installs the chooser the application shows; returns the one it replaces.
// Until one is installed, choosing always fails.
FormatChooser setFormatChooser(FormatChooser chooser);

// The chooser's answer; nothing when none is installed or it was cancelled.
std::optional<ChosenFormat> chooseFormat(int32_t rate, int16_t channels, void* owner, const std::string& title);

} // namespace tarvendo::platform
