#include "OfferedFormat.h"

#include <algorithm>
#include <stdexcept>

namespace tarvendo::testing {

platform::FormatChoice offeredFormat(int32_t rateHz, int16_t channels, const std::string& tag, const std::string& id)
{
    const auto formats = platform::formatsFor(rateHz, channels);
    const auto it = std::find_if(formats.begin(), formats.end(), [&](const platform::FormatChoice& f) {
        return f.formatTag == tag && (id.empty() || f.formatId == id);
    });
    if (it == formats.end())
        throw std::runtime_error("not offered at " + std::to_string(rateHz) + " Hz, " + std::to_string(channels) +
                                 " channels: " + tag + (id.empty() ? "" : " - " + id));
    return *it;
}

} // namespace tarvendo::testing
