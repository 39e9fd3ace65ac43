#include "FormatPick.h"

#include "RecOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarvendo::rec {
namespace {

std::string folded(std::string text)
{
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string captureText(int32_t rateHz, int16_t channels)
{
    return std::to_string(rateHz) + " Hz " + (channels == 1 ? "单声道" : "立体声");
}

// Index of the entry `text` names in `list`; -1 for none, -2 when several have that ID.
long findByText(const std::vector<platform::FormatChoice>& list, const std::string& text)
{
    const std::string wanted = folded(text);
    for (size_t i = 0; i < list.size(); ++i) {
        if (folded(list[i].formatTag + " - " + list[i].formatId) == wanted)
            return long(i);
    }
    long found = -1;
    for (size_t i = 0; i < list.size(); ++i) {
        if (folded(list[i].formatId) == wanted) {
            if (found >= 0)
                return -2;
            found = long(i);
        }
    }
    return found;
}

} // namespace

std::string formatListLine(size_t number, const platform::FormatChoice& choice)
{
    return std::to_string(number) + "\t" + choice.formatTag + "\t" + choice.formatId;
}

platform::FormatChoice pickFormat(const std::string& text, int32_t rateHz, int16_t channels)
{
    const auto list = platform::formatsFor(rateHz, channels);
    size_t number = 0;
    const char* end = text.data() + text.size();
    if (const auto [ptr, ec] = std::from_chars(text.data(), end, number); ec == std::errc() && ptr == end) {
        if (number >= list.size())
            throw UsageError("-f: 没有编号为 " + text + " 的格式（" + captureText(rateHz, channels) + "的录音有 0 到 " +
                             std::to_string(list.size() - 1) + " 号，见 --list-formats）");
        return list[number];
    }
    const long found = findByText(list, text);
    if (found == -2)
        throw UsageError("-f: 有多个格式叫“" + text + "”，请用编号或“类别 - 说明”全文");
    if (found >= 0)
        return list[size_t(found)];

    // Codec formats are offered for one capture format only: say which one this entry wants.
    static constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
    for (int32_t otherRate : kRates) {
        for (int16_t otherChannels : {int16_t{1}, int16_t{2}}) {
            if (otherRate == rateHz && otherChannels == channels)
                continue;
            const auto other = platform::formatsFor(otherRate, otherChannels);
            if (findByText(other, text) >= 0)
                throw UsageError("-f: 格式“" + text + "”需要 " + captureText(otherRate, otherChannels) + "的录音，而录音是 " +
                                 captureText(rateHz, channels) + "（用 -r 和 -c 改变录音格式）");
        }
    }
    throw UsageError("-f: 没有格式“" + text + "”（见 --list-formats）");
}

} // namespace tarvendo::rec
