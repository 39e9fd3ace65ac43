#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarvendo::platform {

struct CaptureDevice {
    std::string name;  // what the device list shows: at most 31 bytes, whole UTF-8 characters
    std::string pcmId; // what snd_pcm_open takes
};

// The capture devices a user would recognise: the system default first, then
// sound-server and user-defined PCMs, then each card's capture devices through
// the plug layer (so any rate and channel count can be asked for).
std::vector<CaptureDevice> listCaptureDevices();

// Cuts a name to at most maxBytes bytes without splitting a UTF-8 character.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

} // namespace tarvendo::platform
