/*
 * Turns a byte count or a duration in milliseconds into short display text. A size is sorted by
 * range: plain bytes take their shortest exact digits, while larger sizes are divided by their
 * unit and pass through a digit-pattern formatter that rounds, pads, groups and trims. A duration
 * is rounded to whole seconds before it is split into minutes and seconds. No state is kept
 * between calls.
 */
#include "StatusText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvendo {

namespace {

// A number by a digit pattern of '0', '#', ',' and '.'.
std::string formatNumber(double value, std::string_view pattern)
{
    const std::size_t point = pattern.find('.');
    const std::string_view integerPattern = pattern.substr(0, point);
    const std::string_view fractionPattern =
        point == std::string_view::npos ? std::string_view{} : pattern.substr(point + 1);

    std::size_t minIntegerDigits = 0;
    bool grouping = false;
    for (char c : integerPattern) {
        minIntegerDigits += c == '0';
        grouping = grouping || c == ',';
    }
    int requiredDecimals = 0;
    int decimals = 0;
    // The last '0' decides how many decimals must stay, so "0.#0" requires two even though its
    // first place is a '#'.
    for (char c : fractionPattern) {
        if (c == '0' || c == '#') {
            ++decimals;
            if (c == '0')
                requiredDecimals = decimals;
        }
    }

    const double scale = std::pow(10.0, decimals);
    // Rounding comes before printing because "%.2f" alone would turn 0.125 into 0.12; here 12.5
    // becomes 13 and prints as 0.13.
    const double rounded = std::round(std::fabs(value) * scale) / scale; // ties away from zero
    char digits[64];
    const int length = std::snprintf(digits, sizeof digits, "%.*f", decimals, rounded);
    if (length <= 0 || length >= int(sizeof digits))
        return {};
    std::string_view text(digits, std::size_t(length));
    const std::size_t textPoint = text.find('.');
    std::string_view integerDigits = text.substr(0, textPoint);
    std::string_view fractionDigits = textPoint == std::string_view::npos ? std::string_view{} : text.substr(textPoint + 1);
    while (fractionDigits.size() > std::size_t(requiredDecimals) && fractionDigits.back() == '0')
        fractionDigits.remove_suffix(1);
    // Without a '0' before the point a lone zero is dropped: 0.5 with "#.0" gives ".5".
    if (integerDigits == "0" && minIntegerDigits == 0)
        integerDigits = {};

    std::string padded(minIntegerDigits > integerDigits.size() ? minIntegerDigits - integerDigits.size() : 0, '0');
    padded += integerDigits;

    std::string result;
    // Testing the rounded value keeps a minus sign off zero: -0.04 with one decimal gives "0.0".
    if (value < 0 && rounded != 0.0)
        result += '-';
    for (std::size_t i = 0; i < padded.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets
        // one before i = 1 and i = 4. Padding zeros are grouped too.
        if (grouping && i > 0 && (padded.size() - i) % 3 == 0)
            result += ',';
        result += padded[i];
    }
    if (!fractionDigits.empty()) {
        result += '.';
        result += fractionDigits;
    }
    return result;
}

std::string unitText(double value, std::string_view format, std::string_view defaultPattern, std::string_view unit)
{
    std::string text = formatNumber(value, format.empty() ? defaultPattern : format);
    text += unit;
    return text;
}

} // namespace

std::string FormatFileSize(double bytes, std::string_view format)
{
    if (bytes >= 0.0 && bytes <= 1023.0) {
        // Shortest text that reads back as the same number: whole numbers without decimals.
        char digits[32];
        const auto result = std::to_chars(digits, digits + sizeof digits, bytes);
        std::string text(digits, result.ptr);
        text += " bytes";
        return text;
    }
    // The unit is chosen before rounding, so 1048575 bytes, 1023.999 KB, shows as "1024 KB" and
    // not as "1.0 MB".
    if (bytes >= 1024.0 && bytes <= 1048575.0)
        return unitText(bytes / 1024.0, format, "###0", " KB");
    if (bytes >= 1048576.0 && bytes <= 1073741823.0)
        return unitText(bytes / 1048576.0, format, "###0.0", " MB");
    if (bytes > 1073741823.0)
        return unitText(bytes / 1073741824.0, format, "###0.0", " GB");
    // Reached by negative sizes, NaN and fractions in a gap, such as 1023.5.
    return {};
}

std::string FormatDuration(std::int64_t milliseconds)
{
    if (milliseconds < 0)
        milliseconds = 0;
    std::int64_t seconds = milliseconds / 1000;
    const std::int64_t rest = milliseconds % 1000;
    // An exact half moves only odd seconds up: 2500 ms stays at 2, 3500 ms becomes 4. Rounding
    // before the split lets 59500 ms carry into "1:00" instead of showing "0:60".
    if (rest > 500 || (rest == 500 && seconds % 2 == 1))
        ++seconds;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

} // namespace tarvendo
