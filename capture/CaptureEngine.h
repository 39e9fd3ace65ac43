#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tarvendo {

// What the recording controller needs of a capture engine. The real one is
// WaveInRecorder; tests drive the window through scripted ones.
class CaptureEngine {
public:
    // One filled buffer: the engine's own samples (changeable in place, never resized)
    // and the bytes recorded into them. Raised on the window thread.
    using GotDataHandler = std::function<void(std::span<int16_t> intBuffer, int32_t lngLen)>;

    virtual ~CaptureEngine() = default;

    virtual bool IsRecording() const = 0;
    virtual bool StartRecord(int32_t samplerate, int16_t Channels) = 0;
    virtual bool StopRecord() = 0;
    virtual int32_t DeviceCount() = 0;
    virtual std::string DeviceName(int32_t Index) = 0;

    void setGotData(GotDataHandler handler) { m_gotData = std::move(handler); }

protected:
    void GotData(std::span<int16_t> intBuffer, int32_t lngLen)
    {
        if (m_gotData)
            m_gotData(intBuffer, lngLen);
    }

private:
    GotDataHandler m_gotData;
};

} // namespace tarvendo
