#pragma once
#include <string>

namespace tarvendo::platform {

// One place that turns ALSA's negative return codes into text.
std::string alsaErrorText(int code);

} // namespace tarvendo::platform
