#pragma once
#include "alsa/Mixer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvendo {

// The recording lines of the selected device's mixer: the sources of its recording
// destination (the first destination of component type 7), the one chosen by the
// destination's MUX control, and that line's volume. Line numbers are source
// indices; MUX item k belongs to line count - 1 - k.
//
// Borrows the mixer; the capture engine owns it and hands it over on every device
// change. Window thread only.
class MixerLines {
public:
    // mixer: null while no device is selected.
    explicit MixerLines(platform::Mixer* mixer = nullptr) : m_mixer(mixer) {}

    void setMixer(platform::Mixer* mixer) { m_mixer = mixer; }

    // 0 without a device or recording destination.
    int32_t MixerLineCount() const;
    // Empty without a device or recording destination, or for an index naming no line.
    std::string MixerLineName(int32_t Index) const;
    // The line's source component type (mixer::kSrc...); -1 = the selected line.
    // 0 when there is no such line.
    int32_t MixerLineType(int32_t Index) const;
    // Makes the line the recording source. False without a device, recording
    // destination or MUX control, or when the mixer refuses the write; true without
    // change for an index whose item lies past the control's items.
    bool SelectMixerLine(int32_t Index);
    // The line whose MUX item is set (the lowest line when several are); the last
    // line when none is.
    int32_t SelectedMixerLine() const;
    // Channel 0 of the selected line's VOLUME control, in the control's units
    // (0 to 65535 on ALSA); 0 when there is none.
    int32_t MixerLineVolume() const;
    // Every channel of the selected line takes Volume; nothing happens when the
    // line has no VOLUME control.
    void setMixerLineVolume(int32_t Volume);

private:
    uint32_t DestinationCount() const;
    uint32_t DestinationType(uint32_t d) const;
    uint32_t SourceCount(uint32_t d) const;
    std::string SourceName(uint32_t d, uint32_t s) const;
    uint32_t SourceType(uint32_t d, uint32_t s) const;
    std::optional<uint32_t> recordingDestination() const;

    // 0 when the line has no control of that type.
    uint32_t FindLineControl(uint32_t componentType, uint32_t controlType, uint32_t lineId) const;
    // Every channel's value; empty when the line or its volume control is missing.
    std::vector<uint32_t> GetSourceVolume(uint32_t d, uint32_t s) const;
    void SetSourceVolume(uint32_t d, uint32_t s, uint32_t value);

    // The recording destination's MUX control; nullopt when there is none.
    std::optional<platform::MixerControl> findMux() const;
    bool SetMuxItem(int64_t item);
    uint32_t GetMuxItem() const;

    platform::Mixer* m_mixer = nullptr;
};

} // namespace tarvendo
