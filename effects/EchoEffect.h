#pragma once
#include "SampleMath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvendo {

// Feedback echo over interleaved samples:
//
//   x --(+)--> saturate --+--> out
//        ^                |
//        +-- delay line <-+-- * gain (rounded)
//
// The line holds Channels cells per frame of delay, so each cell is heard by
// the same channel that filled it. It keeps scaled output: every repeat comes
// back at gain times the one before.
struct EchoEffect {
    std::vector<int16_t> line; // empty: nothing to delay, samples pass
    size_t pos = 0;            // next cell to use
    float gain = 0;            // copy of EchoAmp taken when the line is rebuilt

    // Rebuilds the line empty for lengthMs at this rate and channel count.
    void prepare(int32_t samplerateHz, int16_t channels, int32_t lengthMs, float newGain)
    {
        const double frames = sampleCount(samplerateHz, lengthMs);
        std::vector<int16_t> empty(static_cast<size_t>(frames) * static_cast<size_t>(channels), 0);
        line.swap(empty);
        pos = 0;
        gain = newGain;
    }

    // Frames of delay for lengthMs: rate / 1000 * lengthMs rounded; 0 when not positive.
    static double sampleCount(int32_t samplerateHz, int32_t lengthMs) noexcept
    {
        const double frames = std::nearbyint(samplerateHz / 1000.0 * lengthMs);
        return frames > 0 ? frames : 0;
    }

    void process(std::span<int16_t> samples) noexcept
    {
        if (line.empty())
            return;
        for (size_t done = 0; done < samples.size();) {
            // Up to the end of the line at most, so that the loop needs no wrap test.
            const size_t run = std::min(samples.size() - done, line.size() - pos);
            int16_t* x = samples.data() + done;
            int16_t* cell = line.data() + pos;
            for (size_t i = 0; i < run; ++i) {
                const double out = sample::clipToSample(x[i] + cell[i]); // an exact integer sum
                x[i] = static_cast<int16_t>(out);
                cell[i] = static_cast<int16_t>(sample::roundEven(out * gain)); // |gain| <= 0.9 keeps it in range
            }
            done += run;
            pos = (pos + run) % line.size();
        }
    }
};

} // namespace tarvendo
