#pragma once
#include <string>
#include <vector>

namespace tarvendo {

// "a,,b" gives three parts, the middle one empty: an empty value is the caller's to refuse.
inline std::vector<std::string> splitCommas(const std::string& text)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

} // namespace tarvendo
