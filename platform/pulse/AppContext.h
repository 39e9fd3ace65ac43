#pragma once
#include <pulse/context.h>
#include <pulse/mainloop-api.h>

namespace tarvendo::platform::pulse {

// A connection that names the program as the desktop knows it: the sound server's
// mixers show its streams with the program's name and icon, and match them to its
// desktop entry and software-centre id.
pa_context* newAppContext(pa_mainloop_api* api);

} // namespace tarvendo::platform::pulse
