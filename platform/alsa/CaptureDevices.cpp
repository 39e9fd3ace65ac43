#include "alsa/CaptureDevices.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvendo::platform {
namespace {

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

// Probing a PCM behind a server that is not running makes ALSA's plug-ins and
// libjack print their connection errors; a device list is no place for them, but
// the same messages during a take still reach stderr.
std::atomic<bool> g_probing{false};

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

void jackMessage(const char* text)
{
    if (!g_probing.load(std::memory_order_relaxed))
        std::fprintf(stderr, "%s\n", text);
}

// The JACK plug-in loads libjack itself; holding our own reference keeps the
// message functions set here in place across its loads and unloads.
void routeJackMessages()
{
    static std::once_flag once;
    std::call_once(once, [] {
        void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (!jack)
            return;
        using SetFunction = void (*)(void (*)(const char*));
        for (const char* setter : {"jack_set_error_function", "jack_set_info_function"}) {
            if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, setter)))
                set(jackMessage);
        }
    });
}

class QuietProbe {
public:
    QuietProbe()
    {
        g_probing = true;
        snd_lib_error_set_handler(quietAlsa);
    }
    ~QuietProbe()
    {
        snd_lib_error_set_handler(nullptr);
        g_probing = false;
    }
    QuietProbe(const QuietProbe&) = delete;
    QuietProbe& operator=(const QuietProbe&) = delete;
};

// A PCM behind a sound server that is there but does not answer (stopped, hung)
// would hold the list for as long as the server stays silent: the probe runs on a
// thread of its own and is given up after this long; it closes what it opened
// whenever the open returns.
constexpr auto kProbeTimeout = std::chrono::milliseconds(250);

// Opens and closes at once, without waiting for a busy device; a PCM behind a
// server that is not running fails here instead of at the start of a take.
bool opensForCapture(const std::string& pcmId)
{
    if (pcmId == "jack")
        routeJackMessages();
    const QuietProbe quiet;
    struct Probe {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false; // under mutex
        bool opened = false;
    };
    auto probe = std::make_shared<Probe>();
    try {
        std::thread([probe, pcmId] {
            snd_pcm_t* pcm = nullptr;
            const bool opened = snd_pcm_open(&pcm, pcmId.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) >= 0;
            if (opened)
                snd_pcm_close(pcm);
            std::lock_guard lock(probe->mutex);
            probe->done = true;
            probe->opened = opened;
            probe->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    std::unique_lock lock(probe->mutex);
    return probe->finished.wait_for(lock, kProbeTimeout, [&] { return probe->done; }) && probe->opened;
}

} // namespace

std::string pulseSourcePcmId(const std::string& sourceName)
{
    if (sourceName.empty())
        return "pulse";
    // ALSA reads the argument as a configuration string: quoted, with its own escapes.
    std::string quoted = "\"";
    for (char ch : sourceName) {
        if (ch == '"' || ch == '\\' || ch == '\'')
            quoted.push_back('\\');
        quoted.push_back(ch);
    }
    return "pulse:DEVICE=" + quoted + "\"";
}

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

    // Probing the JACK plugin must never start a JACK server.
    setenv("JACK_NO_START_SERVER", "1", 0);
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
            defaults.push_back({shown.empty() ? "default" : shown, "default"});
        } else if (startsWith(id, "plughw:")) {
            // "Card, Device" already names the hardware; the second line only repeats the role.
            cards.push_back({shown.empty() ? std::string(id) : shown, std::string(id)});
        } else if (!isCardAlias(id) && !isHelperPlugin(id, desc.view()) && opensForCapture(std::string(id))) {
            servers.push_back({shown.empty() ? std::string(id) : shown, std::string(id)});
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
