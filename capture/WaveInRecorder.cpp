#include "WaveInRecorder.h"

namespace tarvendo {

WaveInRecorder::WaveInRecorder() = default;

WaveInRecorder::~WaveInRecorder()
{
    StopRecord();
}

bool WaveInRecorder::IsRecording() const
{
    return false;
}

bool WaveInRecorder::StartRecord(int32_t, int16_t)
{
    return false; // capture arrives with the ALSA wave-input layer
}

bool WaveInRecorder::StopRecord()
{
    return true;
}

int32_t WaveInRecorder::DeviceCount()
{
    m_devices = platform::listCaptureDevices();
    return static_cast<int32_t>(m_devices.size());
}

std::string WaveInRecorder::DeviceName(int32_t Index)
{
    if (Index < 0 || static_cast<size_t>(Index) >= m_devices.size())
        return {};
    return m_devices[static_cast<size_t>(Index)].name;
}

} // namespace tarvendo
