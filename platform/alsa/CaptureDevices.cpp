#include "alsa/CaptureDevices.h"

#include <alsa/asoundlib.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace tarvendo::platform {
namespace {

constexpr std::size_t kMaxNameBytes = 31;

struct HintField {
    char* text;
    explicit HintField(const void* hint, const char* id) : text(snd_device_name_get_hint(hint, id)) {}
    ~HintField() { std::free(text); }
    HintField(const HintField&) = delete;
    HintField& operator=(const HintField&) = delete;
    std::string_view view() const { return text ? std::string_view(text) : std::string_view(); }
};

std::string firstLine(std::string_view text)
{
    return std::string(text.substr(0, text.find('\n')));
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Card-bound aliases that either play only or duplicate the plughw entry of the same device.
bool isCardAlias(std::string_view name)
{
    static constexpr std::array<std::string_view, 10> kAliases = {
        "hw:", "sysdefault:", "front:", "rear:", "center_lfe:", "side:",
        "surround", "iec958:", "dmix:", "dsnoop:"};
    for (auto prefix : kAliases) {
        if (startsWith(name, prefix))
            return true;
    }
    return startsWith(name, "hdmi:") || startsWith(name, "usbstream:");
}

// Helper plugins (resamplers, channel mixers) that alsa-plugins lists beside real sources.
bool isHelperPlugin(std::string_view id, std::string_view desc)
{
    return startsWith(desc, "Rate Converter") || startsWith(desc, "Plugin ") || id == "oss";
}

} // namespace

std::string cutUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    std::size_t end = maxBytes;
    // Step back over continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::vector<CaptureDevice> listCaptureDevices()
{
    std::vector<CaptureDevice> defaults;
    std::vector<CaptureDevice> servers;
    std::vector<CaptureDevice> cards;

    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints)
        return {{"default", "default"}};

    for (void** hint = hints; *hint; ++hint) {
        HintField name(*hint, "NAME");
        HintField desc(*hint, "DESC");
        HintField ioid(*hint, "IOID");
        const std::string_view id = name.view();
        if (id.empty() || ioid.view() == "Output" || id == "null")
            continue;
        std::string shown = firstLine(desc.view());
        if (id == "default") {
            defaults.push_back({cutUtf8(shown.empty() ? "default" : shown, kMaxNameBytes), "default"});
        } else if (startsWith(id, "plughw:")) {
            // "Card, Device" already names the hardware; the second line only repeats the role.
            cards.push_back({cutUtf8(shown.empty() ? std::string(id) : shown, kMaxNameBytes), std::string(id)});
        } else if (!isCardAlias(id) && !isHelperPlugin(id, desc.view())) {
            servers.push_back({cutUtf8(shown.empty() ? std::string(id) : shown, kMaxNameBytes), std::string(id)});
        }
    }
    snd_device_name_free_hint(hints);

    if (defaults.empty())
        defaults.push_back({"default", "default"});
    std::vector<CaptureDevice> all = std::move(defaults);
    all.insert(all.end(), servers.begin(), servers.end());
    all.insert(all.end(), cards.begin(), cards.end());
    return all;
}

} // namespace tarvendo::platform
