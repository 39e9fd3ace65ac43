#pragma once
#include "alsa/MixerTree.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _snd_mixer snd_mixer_t;
typedef struct _snd_mixer_elem snd_mixer_elem_t;

namespace tarvendo::platform {

// The recording side of a capture device's ALSA mixer, as one recording destination
// (component type 7) whose sources are the capture lines:
// - where the mixer has a capture-source enumeration ("Capture Source", "Input
//   Source" or any capture enum), its items are the lines and it is the
//   destination's MUX control;
// - otherwise each simple element with a capture volume or capture switch is a line,
//   and the MUX control reads the lines' capture switches (a line without a switch
//   always captures). Writing it switches on the line whose item is set and
//   switches the others' capture off (CaptureSwitchMux.h), except the ADC's own
//   element, whose switch would silence the recording.
// MUX item k belongs to line count - 1 - k. A line with a capture volume has a
// VOLUME control whose 0 to 65535 maps linearly onto the element's range.
// A device without a mixer gives a recording destination without lines.
class AlsaMixer : public MixerTree {
public:
    // Never null. The ctl tried is the card behind pcmId ("hw:CARD=..." for card
    // devices) or the ctl of the same name ("default", "pulse", user definitions).
    static std::unique_ptr<AlsaMixer> open(const std::string& pcmId);
    ~AlsaMixer() override;

    // False when the device has no mixer of its own.
    bool hasDeviceMixer() const { return m_mixer != nullptr; }
    const std::string& ctlName() const { return m_ctlName; }

protected:
    int loadValues(ControlNode& control, std::vector<uint32_t>& values) override;
    int storeValues(ControlNode& control, const std::vector<uint32_t>& values) override;

private:
    AlsaMixer() = default;

    enum class Kind { Volume, EnumMux, SwitchMux };
    struct Binding {
        Kind kind = Kind::Volume;
        snd_mixer_elem_t* element = nullptr;   // Volume, EnumMux
        std::vector<int> channels;             // Volume: ALSA channel ids in order
        long minimum = 0;
        long maximum = 0;
        std::vector<snd_mixer_elem_t*> lines;  // SwitchMux: the element of each line
    };

    bool attach(const std::string& ctlName);
    void build();
    void addVolume(uint32_t lineId, snd_mixer_elem_t* element);

    snd_mixer_t* m_mixer = nullptr;
    std::string m_ctlName;
    std::map<uint32_t, Binding> m_bindings; // by control identifier
};

// The ctl names worth trying for a capture PCM, best first.
std::vector<std::string> mixerCandidatesFor(const std::string& pcmId);

// A raw volume in [minimum, maximum] as 0 to 65535, rounded to nearest (halves to even).
uint32_t volumeToLevel(long raw, long minimum, long maximum);
// 0 to 65535 back into [minimum, maximum], rounded to nearest. When the range has
// at least 65536 steps, volumeToLevel(levelToVolume(v)) == v for every v.
long levelToVolume(uint32_t level, long minimum, long maximum);

// The source component type a line's name suggests (kSrcMicrophone for "Mic", ...).
uint32_t componentTypeForName(const std::string& name);

} // namespace tarvendo::platform
