#pragma once
#include "CaptureEngine.h"
#include "alsa/CaptureDevices.h"

#include <vector>

namespace tarvendo {

// The capture engine over ALSA.
class WaveInRecorder : public CaptureEngine {
public:
    WaveInRecorder();
    ~WaveInRecorder() override;

    bool IsRecording() const override;
    bool StartRecord(int32_t samplerate, int16_t Channels) override;
    bool StopRecord() override;
    int32_t DeviceCount() override;
    std::string DeviceName(int32_t Index) override;

private:
    std::vector<platform::CaptureDevice> m_devices;
};

} // namespace tarvendo
