#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvendo {

// "1023 bytes", "2 KB", "4.8 MB", "1.0 GB"; empty text for a negative size or one
// between two ranges. A non-empty format replaces the KB/MB/GB pattern ("###0" for KB,
// "###0.0" for MB and GB): '0' a digit always shown, '#' a digit shown when significant,
// ',' thousands grouping in the integer part, '.' the decimal point. Ties round away
// from zero; the decimal point is '.'.
std::string FormatFileSize(double bytes, std::string_view format = {});

// Minutes and seconds of a duration, "m:ss", seconds rounded with halves to even;
// no hour field ("60:00" for one hour). A negative duration shows as "0:00".
std::string FormatDuration(std::int64_t milliseconds);

} // namespace tarvendo
