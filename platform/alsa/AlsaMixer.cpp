#include "alsa/AlsaMixer.h"

#include "alsa/CaptureSwitchMux.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tarvendo::platform {
namespace {

constexpr uint32_t kLevelMax = 65535;

// Integer quotient num / den (den > 0, num >= 0) rounded to nearest, halves to even.
__int128 roundedQuotient(__int128 num, __int128 den)
{
    __int128 q = num / den;
    const __int128 twiceRest = 2 * (num % den);
    if (twiceRest > den || (twiceRest == den && (q & 1)))
        ++q;
    return q;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return text;
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

std::string elementName(snd_mixer_elem_t* element)
{
    std::string name = snd_mixer_selem_get_name(element);
    const unsigned index = snd_mixer_selem_get_index(element);
    return index == 0 ? name : name + " " + std::to_string(index + 1);
}

bool isSourceEnumName(const std::string& name)
{
    const std::string l = lower(name);
    return l == "capture source" || l == "input source";
}

std::vector<int> captureChannels(snd_mixer_elem_t* element)
{
    if (snd_mixer_selem_is_capture_mono(element))
        return {SND_MIXER_SCHN_MONO};
    std::vector<int> channels;
    for (int ch = 0; ch <= SND_MIXER_SCHN_LAST; ++ch) {
        if (snd_mixer_selem_has_capture_channel(element, static_cast<snd_mixer_selem_channel_id_t>(ch)))
            channels.push_back(ch);
    }
    if (channels.empty())
        channels.push_back(SND_MIXER_SCHN_MONO);
    return channels;
}

bool ctlDefined(const std::string& name)
{
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0 || !top)
        return false;
    snd_config_t* node = nullptr;
    const bool found = snd_config_search(top, ("ctl." + name).c_str(), &node) >= 0;
    snd_config_unref(top);
    return found;
}

// The simple elements of a switch-chosen source selection.
class ElementSwitches final : public CaptureSwitches {
public:
    explicit ElementSwitches(const std::vector<snd_mixer_elem_t*>& elements) : m_elements(elements) {}

    std::size_t lineCount() const override { return m_elements.size(); }
    bool hasSwitch(std::size_t line) const override { return snd_mixer_selem_has_capture_switch(m_elements[line]); }
    bool isAdc(std::size_t line) const override { return lower(elementName(m_elements[line])) == "capture"; }
    int captureSwitch(std::size_t line, bool& on) const override
    {
        // Any channel on counts as capturing.
        on = false;
        for (int ch : captureChannels(m_elements[line])) {
            int value = 0;
            if (snd_mixer_selem_get_capture_switch(m_elements[line], static_cast<snd_mixer_selem_channel_id_t>(ch),
                                                   &value) < 0)
                return mixer::kError;
            on = on || value != 0;
        }
        return mixer::kNoError;
    }
    int setCaptureSwitch(std::size_t line, bool on) override
    {
        return snd_mixer_selem_set_capture_switch_all(m_elements[line], on ? 1 : 0) < 0 ? mixer::kError
                                                                                        : mixer::kNoError;
    }

private:
    const std::vector<snd_mixer_elem_t*>& m_elements;
};

} // namespace

uint32_t volumeToLevel(long raw, long minimum, long maximum)
{
    if (maximum <= minimum)
        return 0;
    raw = std::clamp(raw, minimum, maximum);
    return static_cast<uint32_t>(
        roundedQuotient(static_cast<__int128>(raw - minimum) * kLevelMax, static_cast<__int128>(maximum - minimum)));
}

long levelToVolume(uint32_t level, long minimum, long maximum)
{
    if (maximum <= minimum)
        return minimum;
    level = std::min(level, kLevelMax);
    return minimum + static_cast<long>(roundedQuotient(
                         static_cast<__int128>(level) * static_cast<__int128>(maximum - minimum), kLevelMax));
}

uint32_t componentTypeForName(const std::string& name)
{
    const std::string l = lower(name);
    struct Rule {
        std::string_view part;
        uint32_t type;
    };
    static constexpr std::array<Rule, 16> kRules = {{
        {"mic", mixer::kSrcMicrophone},     {"line", mixer::kSrcLine},
        {"cd", mixer::kSrcCompactDisc},     {"aux", mixer::kSrcAuxiliary},
        {"headphone", mixer::kSrcUndefined}, {"phone", mixer::kSrcTelephone},
        {"beep", mixer::kSrcPcSpeaker},     {"speaker", mixer::kSrcPcSpeaker},
        {"digital", mixer::kSrcDigital},    {"iec958", mixer::kSrcDigital},
        {"spdif", mixer::kSrcDigital},      {"synth", mixer::kSrcSynthesizer},
        {"midi", mixer::kSrcSynthesizer},   {"mix", mixer::kSrcWaveOut},
        {"wave", mixer::kSrcWaveOut},       {"video", mixer::kSrcAnalog},
    }};
    for (const Rule& rule : kRules) {
        if (contains(l, rule.part))
            return rule.type;
    }
    return mixer::kSrcUndefined;
}

std::vector<std::string> mixerCandidatesFor(const std::string& pcmId)
{
    const std::size_t colon = pcmId.find(':');
    const std::string base = pcmId.substr(0, colon);
    const std::string args = colon == std::string::npos ? std::string() : pcmId.substr(colon + 1);
    const std::size_t card = args.find("CARD=");
    if (card != std::string::npos) {
        std::string value = args.substr(card + 5, args.find(',', card) - (card + 5));
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        return {"hw:CARD=" + value};
    }
    static constexpr std::array<std::string_view, 6> kCardPlugins = {"hw", "plughw", "sysdefault", "dsnoop",
                                                                    "front", "plug"};
    if (!args.empty() && std::find(kCardPlugins.begin(), kCardPlugins.end(), base) != kCardPlugins.end())
        return {"hw:" + args.substr(0, args.find(','))};
    if (!args.empty())
        return {pcmId};
    return {base};
}

std::unique_ptr<AlsaMixer> AlsaMixer::open(const std::string& pcmId)
{
    std::unique_ptr<AlsaMixer> mixer(new AlsaMixer);
    for (const std::string& ctl : mixerCandidatesFor(pcmId)) {
        if (mixer->attach(ctl))
            break;
    }
    mixer->build();
    return mixer;
}

AlsaMixer::~AlsaMixer()
{
    if (m_mixer)
        snd_mixer_close(m_mixer);
}

bool AlsaMixer::attach(const std::string& ctlName)
{
    // A plain name without a ctl definition has no mixer; asking ALSA would only
    // print an error.
    if (ctlName.find(':') == std::string::npos && !ctlDefined(ctlName))
        return false;
    snd_mixer_t* handle = nullptr;
    if (snd_mixer_open(&handle, 0) < 0)
        return false;
    if (snd_mixer_attach(handle, ctlName.c_str()) < 0 || snd_mixer_selem_register(handle, nullptr, nullptr) < 0 ||
        snd_mixer_load(handle) < 0) {
        snd_mixer_close(handle);
        return false;
    }
    m_mixer = handle;
    m_ctlName = ctlName;
    return true;
}

void AlsaMixer::build()
{
    struct Planned {
        std::string name;
        snd_mixer_elem_t* volume = nullptr; // element whose capture volume is the line's
        uint32_t channels = 1;
    };
    std::vector<snd_mixer_elem_t*> captureElements;
    snd_mixer_elem_t* sourceEnum = nullptr;
    if (m_mixer) {
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(m_mixer); e; e = snd_mixer_elem_next(e)) {
            if (!snd_mixer_selem_is_active(e))
                continue;
            if (snd_mixer_selem_is_enumerated(e)) {
                const bool named = isSourceEnumName(elementName(e));
                const bool capture = snd_mixer_selem_is_enum_capture(e);
                if ((named || capture) && snd_mixer_selem_get_enum_items(e) > 0 &&
                    (!sourceEnum || (named && !isSourceEnumName(elementName(sourceEnum)))))
                    sourceEnum = e;
                continue;
            }
            if (snd_mixer_selem_has_capture_volume(e) || snd_mixer_selem_has_capture_switch(e))
                captureElements.push_back(e);
        }
    }

    std::vector<Planned> lines;
    if (sourceEnum) {
        // The enumeration picks the input; the level is the input's own capture
        // volume, else the ADC's ("Capture"), else the first capture volume there is.
        snd_mixer_elem_t* common = nullptr;
        for (snd_mixer_elem_t* e : captureElements) {
            if (!snd_mixer_selem_has_capture_volume(e))
                continue;
            if (lower(elementName(e)) == "capture") {
                common = e;
                break;
            }
            if (!common)
                common = e;
        }
        const int items = snd_mixer_selem_get_enum_items(sourceEnum);
        for (int i = 0; i < items; ++i) {
            std::array<char, 64> text{};
            snd_mixer_selem_get_enum_item_name(sourceEnum, static_cast<unsigned>(i), text.size() - 1, text.data());
            Planned line{text.data(), common, 1};
            for (snd_mixer_elem_t* e : captureElements) {
                if (snd_mixer_selem_has_capture_volume(e) && lower(elementName(e)) == lower(line.name)) {
                    line.volume = e;
                    break;
                }
            }
            lines.push_back(line);
        }
    } else {
        for (snd_mixer_elem_t* e : captureElements) {
            lines.push_back({elementName(e), snd_mixer_selem_has_capture_volume(e) ? e : nullptr,
                             static_cast<uint32_t>(captureChannels(e).size())});
        }
    }
    uint32_t destinationChannels = 2;
    for (Planned& line : lines) {
        if (line.volume)
            line.channels = static_cast<uint32_t>(captureChannels(line.volume).size());
        destinationChannels = std::max(destinationChannels, line.channels);
    }

    const uint32_t d = addDestination("Recording", mixer::kDstWaveIn, destinationChannels);
    for (const Planned& line : lines) {
        const uint32_t s = addSource(d, line.name, componentTypeForName(line.name), line.channels);
        if (line.volume)
            addVolume(sourceLineId(d, s), line.volume);
    }
    if (lines.empty())
        return;
    const auto count = static_cast<uint32_t>(lines.size());
    Binding mux;
    if (sourceEnum) {
        mux.kind = Kind::EnumMux;
        mux.element = sourceEnum;
    } else {
        mux.kind = Kind::SwitchMux;
        mux.lines = captureElements;
    }
    const uint32_t id = addControl(destinationLineId(d), mixer::kControlMux,
                                   sourceEnum ? elementName(sourceEnum) : "Recording Source", count);
    m_bindings[id] = std::move(mux);
}

void AlsaMixer::addVolume(uint32_t lineId, snd_mixer_elem_t* element)
{
    Binding volume;
    volume.kind = Kind::Volume;
    volume.element = element;
    volume.channels = captureChannels(element);
    snd_mixer_selem_get_capture_volume_range(element, &volume.minimum, &volume.maximum);
    const uint32_t id = addControl(lineId, mixer::kControlVolume, elementName(element) + " Capture Volume");
    m_bindings[id] = std::move(volume);
}

int AlsaMixer::loadValues(ControlNode& control, std::vector<uint32_t>& values)
{
    const auto found = m_bindings.find(control.info.controlId);
    if (found == m_bindings.end() || !m_mixer)
        return MixerTree::loadValues(control, values);
    const Binding& b = found->second;
    // Picks up what others changed since the last look.
    snd_mixer_handle_events(m_mixer);
    switch (b.kind) {
    case Kind::Volume:
        for (std::size_t c = 0; c < b.channels.size() && c < values.size(); ++c) {
            long raw = 0;
            if (snd_mixer_selem_get_capture_volume(b.element, static_cast<snd_mixer_selem_channel_id_t>(b.channels[c]),
                                                   &raw) < 0)
                return mixer::kError;
            values[c] = volumeToLevel(raw, b.minimum, b.maximum);
        }
        return mixer::kNoError;
    case Kind::EnumMux: {
        unsigned item = 0;
        if (snd_mixer_selem_get_enum_item(b.element, SND_MIXER_SCHN_MONO, &item) < 0)
            return mixer::kError;
        const std::size_t n = values.size();
        for (std::size_t k = 0; k < n; ++k)
            values[k] = (n - 1 - k == item) ? 1 : 0;
        return mixer::kNoError;
    }
    case Kind::SwitchMux:
        return readSwitchMux(ElementSwitches(b.lines), values);
    }
    return mixer::kError;
}

int AlsaMixer::storeValues(ControlNode& control, const std::vector<uint32_t>& values)
{
    const auto found = m_bindings.find(control.info.controlId);
    if (found == m_bindings.end() || !m_mixer)
        return MixerTree::storeValues(control, values);
    const Binding& b = found->second;
    switch (b.kind) {
    case Kind::Volume:
        for (std::size_t c = 0; c < b.channels.size() && c < values.size(); ++c) {
            if (snd_mixer_selem_set_capture_volume(b.element, static_cast<snd_mixer_selem_channel_id_t>(b.channels[c]),
                                                   levelToVolume(values[c], b.minimum, b.maximum)) < 0)
                return mixer::kError;
        }
        return mixer::kNoError;
    case Kind::EnumMux: {
        // An enumeration always names one input: writing no item changes nothing.
        const std::size_t n = values.size();
        for (std::size_t k = 0; k < n; ++k) {
            if (values[k] == 0)
                continue;
            const auto item = static_cast<unsigned>(n - 1 - k);
            if (snd_mixer_selem_set_enum_item(b.element, SND_MIXER_SCHN_MONO, item) < 0)
                return mixer::kError;
            for (int ch = 1; ch <= SND_MIXER_SCHN_LAST; ++ch) {
                if (snd_mixer_selem_set_enum_item(b.element, static_cast<snd_mixer_selem_channel_id_t>(ch), item) < 0)
                    break;
            }
            return mixer::kNoError;
        }
        return mixer::kNoError;
    }
    case Kind::SwitchMux: {
        ElementSwitches switches(b.lines);
        return writeSwitchMux(switches, values);
    }
    }
    return mixer::kError;
}

} // namespace tarvendo::platform
