#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarvendo::platform {

struct CaptureDevice {
    std::string name;  // what the device list shows, whole
    std::string pcmId; // what snd_pcm_open takes
};

// The capture devices a user would recognise: the system default first, then
// sound-server and user-defined PCMs, then each card's capture devices through
// the plug layer (so any rate and channel count can be asked for). A PCM that is
// not a card's is listed only when it opens for capture now (JACK or a sound
// server that is not running is left out); the list is read afresh on every call.
std::vector<CaptureDevice> listCaptureDevices();

// The PCM that records from a sound-server source through ALSA's pulse plugin
// ("pulse" with its DEVICE argument); an empty name gives the server's default
// source, followed as it changes. Every open makes a connection of its own.
std::string pulseSourcePcmId(const std::string& sourceName);

// Cuts a name to at most maxBytes bytes without splitting a UTF-8 character.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

} // namespace tarvendo::platform
