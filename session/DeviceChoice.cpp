/*
 * Turns text typed by a user or stored by a front end into an index in the capture engine's device
 * list, or into the index of a mixer line. The searches share one linear scan that returns the
 * first match, so of two entries with the same key the lower index wins. Plain device lookups go
 * through findOne(); the pair lookups resolve both halves with it and let pairOf() ask the engine
 * for a joint entry, which can change the device list. An empty result means that nothing matched
 * or that the engine refused the pair.
 */
#include "DeviceChoice.h"

#include "DeviceCatalogue.h"

#include <charconv>

namespace tarvendo {
namespace {

// The whole text has to be digits: "12" gives 12, while "", "12a", " 12", "-1" and a number too
// large for int32_t give nothing.
std::optional<int32_t> wholeNumber(const std::string& text)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 0)
        return std::nullopt;
    return value;
}

// The first of `count` entries whose key is `text`.
template <class Key>
std::optional<int32_t> firstWhere(int32_t count, const std::string& text, Key key)
{
    for (int32_t i = 0; i < count; ++i) {
        if (key(i) == text)
            return i;
    }
    return std::nullopt;
}

std::optional<int32_t> findOne(CaptureEngine& engine, const std::string& text)
{
    const int32_t count = engine.DeviceCount();
    if (const auto byId = firstWhere(count, text, [&](int32_t i) { return engine.DeviceId(i); }))
        return byId;
    // A number outside the list is not an error yet: with 3 entries "2" is the last one, but "7"
    // goes on to be tried as a name.
    if (const auto number = wholeNumber(text); number && *number < count)
        return *number;
    return firstWhere(count, text, [&](int32_t i) { return engine.DeviceName(i); });
}

std::optional<int32_t> pairOf(CaptureEngine& engine, int32_t first, int32_t second)
{
    const int32_t pair = engine.AddDevicePair(engine.DeviceId(first) + "+" + engine.DeviceId(second));
    return pair < 0 ? std::nullopt : std::optional<int32_t>(pair);
}

} // namespace

std::optional<int32_t> DeviceChoice::find(CaptureEngine& engine, const std::string& text)
{
    if (const auto found = findOne(engine, text))
        return found;
    // Names may contain '+' themselves, so each split is tried from the left: "A+B+C" is "A" with
    // "B+C", then "A+B" with "C". The first split with both halves known decides, even if the
    // engine then refuses the pair.
    for (size_t plus = text.find('+'); plus != std::string::npos; plus = text.find('+', plus + 1)) {
        const auto first = findOne(engine, text.substr(0, plus));
        const auto second = findOne(engine, text.substr(plus + 1));
        if (first && second)
            return pairOf(engine, *first, *second);
    }
    return std::nullopt;
}

std::optional<int32_t> DeviceChoice::findPair(CaptureEngine& engine, const std::string& first, const std::string& second)
{
    const auto a = findOne(engine, first);
    const auto b = findOne(engine, second);
    if (!a || !b)
        return std::nullopt;
    return pairOf(engine, *a, *b);
}

std::optional<int32_t> DeviceChoice::findById(CaptureEngine& engine, const std::string& id)
{
    // Entries without an id report an empty one, which an empty text would match.
    if (id.empty())
        return std::nullopt;
    return firstWhere(engine.DeviceCount(), id, [&](int32_t i) { return engine.DeviceId(i); });
}

std::string DeviceChoice::rememberedName(CaptureEngine& engine, int32_t index)
{
    const std::string id = engine.DeviceId(index);
    return id.empty() ? engine.DeviceName(index) : id;
}

std::optional<int32_t> DeviceChoice::findListed(CaptureEngine& engine, const std::string& text)
{
    // Compares with the same key that rememberedName() hands out, so an entry stored by name
    // because it had no id is found by name again.
    return firstWhere(engine.DeviceCount(), text, [&](int32_t i) { return rememberedName(engine, i); });
}

std::optional<int32_t> DeviceChoice::findRemembered(CaptureEngine& engine, const std::string& text)
{
    if (const auto listed = findListed(engine, text))
        return listed;
    if (text.find('+') == std::string::npos)
        return std::nullopt;
    // The stored text goes to the engine whole; unlike find(), no halves are looked up here.
    const int32_t added = engine.AddDevicePair(text);
    return added < 0 ? std::nullopt : std::optional<int32_t>(added);
}

std::optional<int32_t> DeviceChoice::serverDefault(CaptureEngine& engine)
{
    return findById(engine, DeviceCatalogue::kDefaultSourceId);
}

std::optional<int32_t> DeviceChoice::findLine(const CaptureEngine& engine, const std::string& text)
{
    const int32_t count = engine.MixerLineCount();
    if (const auto byName = firstWhere(count, text, [&](int32_t i) { return engine.MixerLineName(i); }))
        return byName;
    // Tried after the names, so a line called "1" wins over the line at index 1.
    if (const auto number = wholeNumber(text); number && *number < count)
        return *number;
    return std::nullopt;
}

} // namespace tarvendo
