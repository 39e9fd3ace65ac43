#pragma once
#include "acm/FormatCatalogue.h"

#include <cstdint>
#include <string>

namespace tarvendo::rec {

// The output format -f names for a capture at rateHz with `channels`: a number
// of --list-formats, the entry's whole text "TAG - ID", or an ID only one entry
// has (letter case aside). Throws UsageError when it names no entry of that list,
// naming what the capture would have to be when it is an entry for another one.
platform::FormatChoice pickFormat(const std::string& text, int32_t rateHz, int16_t channels);

// One line of --list-formats: "NUMBER\tTAG\tID".
std::string formatListLine(size_t number, const platform::FormatChoice& choice);

} // namespace tarvendo::rec
