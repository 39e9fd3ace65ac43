#pragma once
#include "alsa/MixerTree.h"
#include "pulse/SoundServer.h"

#include <memory>
#include <string>
#include <vector>

namespace tarvendo::platform::pulse {

// One sound-server source in the classic mixer model: a recording destination
// (component type 7) whose source lines are the source's ports in the server's
// order, with a MUX control that reads and sets the active port (item k belongs to
// line count - 1 - k) and, on every line, a VOLUME control that is the source's
// volume on all channels (0 to 65535 for 0 to the server's normal volume). A source
// without ports has one line named after the source. The layout is read once; the
// values are asked of the server on every read, so changes made elsewhere show.
class PulseMixer : public MixerTree {
public:
    // Never null: a source the server does not know gives a destination without lines.
    static std::unique_ptr<PulseMixer> open(std::shared_ptr<SoundServer> server, const std::string& sourceName);

    const std::string& sourceName() const { return m_source; }

protected:
    int loadValues(ControlNode& control, std::vector<uint32_t>& values) override;
    int storeValues(ControlNode& control, const std::vector<uint32_t>& values) override;

private:
    PulseMixer(std::shared_ptr<SoundServer> server, std::string sourceName);
    void build(const SourceInfo& source);

    std::shared_ptr<SoundServer> m_server;
    std::string m_source;
    std::vector<std::string> m_ports; // by line; empty for a source without ports
    uint32_t m_muxId = 0;
};

// The slider's 0 to 65535 onto 0 to kVolumeNorm, rounded to nearest; the two
// round-trip exactly for every level.
uint32_t levelToServerVolume(uint32_t level);
// Server volume as 0 to 65535, rounded to nearest; louder than normal reads 65535.
uint32_t serverVolumeToLevel(uint32_t volume);

} // namespace tarvendo::platform::pulse
