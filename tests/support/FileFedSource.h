#pragma once
#include "AlsaTestConfig.h"
#include "KnownSignal.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvendo::testing {

// The file-fed capture device the tests record from: a PCM "tarvendo_file", listed as
// "Tarvendo file source", that reads `frames` frames of `signal` from `rawPath` as fast
// as they are asked for, so a take can be checked sample for sample.
struct FileFedSource {
    static constexpr const char* kPcm = "tarvendo_file";
    static constexpr const char* kName = "Tarvendo file source";

    // Writes the samples and adds the device to `config`, then applies it; false when either fails.
    static bool install(AlsaTestConfig& config, const KnownSignal& signal, const std::string& rawPath,
                        std::size_t frames)
    {
        if (!signal.writeRawFile(rawPath, frames))
            return false;
        config.addFileCapture(kPcm, kName, rawPath);
        return config.apply();
    }
};

// The list number of the device a capture engine lists as `name`, or -1.
template <typename Engine>
int32_t deviceNamed(Engine& engine, const std::string& name)
{
    const int32_t count = engine.DeviceCount();
    for (int32_t i = 0; i < count; ++i) {
        if (engine.DeviceName(i) == name)
            return i;
    }
    return -1;
}

} // namespace tarvendo::testing
