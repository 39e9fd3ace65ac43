#include "acm/FormatChooser.h"

#include <utility>

namespace tarvendo::platform {
namespace {

// Set once by the application; used from the window thread only.
FormatChooser& installed()
{
    static FormatChooser chooser;
    return chooser;
}

} // namespace

FormatChooser setFormatChooser(FormatChooser chooser)
{
    return std::exchange(installed(), std::move(chooser));
}

std::optional<ChosenFormat> chooseFormat(int32_t rate, int16_t channels, void* owner, const std::string& title)
{
    const FormatChooser& chooser = installed();
    if (!chooser)
        return std::nullopt;
    return chooser(rate, channels, owner, title);
}

} // namespace tarvendo::platform
