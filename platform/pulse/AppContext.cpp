/*
 * Makes an unconnected libpulse context that carries the program's identity; the caller connects
 * it, and null comes back when memory runs out.
 */
#include "pulse/AppContext.h"

#include "Version.h"

#include <pulse/proplist.h>

namespace tarvendo::platform::pulse {

pa_context* newAppContext(pa_mainloop_api* api)
{
    pa_proplist* props = pa_proplist_new();
    if (!props)
        return nullptr;
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tarvendo");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, TARVENDO_APP_ID);
    pa_proplist_sets(props, PA_PROP_APPLICATION_VERSION, TARVENDO_VERSION);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, TARVENDO_ICON_NAME);
    pa_context* context = pa_context_new_with_proplist(api, "Tarvendo", props);
    // The context holds its own copy, so the list goes either way.
    pa_proplist_free(props);
    return context;
}

} // namespace tarvendo::platform::pulse
