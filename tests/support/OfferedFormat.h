#pragma once
#include "acm/FormatCatalogue.h"

#include <cstdint>
#include <string>

namespace tarvendo::testing {

// The catalogue's entry of family `tag` offered for 16-bit PCM input at `rateHz` and
// `channels`: the one named `id`, or the family's first when `id` is empty. Throws
// std::runtime_error naming what was asked for when no such entry is offered.
platform::FormatChoice offeredFormat(int32_t rateHz, int16_t channels, const std::string& tag,
                                     const std::string& id = {});

} // namespace tarvendo::testing
