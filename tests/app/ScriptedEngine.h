#pragma once
#include "CaptureEngine.h"

#include <functional>
#include <string>
#include <vector>

namespace tarvendo::test {

// A capture engine that keeps the controller's contract and delivers what the test says.
class ScriptedEngine : public CaptureEngine {
public:
    std::vector<std::string> devices = {"默认设备", "USB Microphone", "Line In"};
    bool startSucceeds = true;
    bool stopSucceeds = true;
    bool recording = false;
    int starts = 0;
    int32_t startedRate = 0;
    int16_t startedChannels = 0;
    std::vector<int16_t> buffer = std::vector<int16_t>(5120);

    bool IsRecording() const override { return recording; }
    bool StartRecord(int32_t samplerate, int16_t Channels) override
    {
        ++starts;
        startedRate = samplerate;
        startedChannels = Channels;
        recording = startSucceeds;
        return startSucceeds;
    }
    bool StopRecord() override
    {
        recording = false;
        return stopSucceeds;
    }
    int32_t DeviceCount() override { return int32_t(devices.size()); }
    std::string DeviceName(int32_t Index) override { return devices.at(size_t(Index)); }

    // Fills the engine's buffer with `samples` (the rest keeps older contents) and raises GotData.
    void deliver(const std::vector<int16_t>& samples)
    {
        std::copy(samples.begin(), samples.end(), buffer.begin());
        GotData(buffer, int32_t(samples.size() * 2));
    }
};

} // namespace tarvendo::test
