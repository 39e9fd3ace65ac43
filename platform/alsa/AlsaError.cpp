#include "alsa/AlsaError.h"

#include <alsa/asoundlib.h>

namespace tarvendo::platform {

std::string alsaErrorText(int code)
{
    return std::string(snd_strerror(code)) + " (" + std::to_string(code) + ")";
}

} // namespace tarvendo::platform
