#pragma once
#include "SampleMath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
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
// Lane vectors pass only to always inlined functions (see SampleMath.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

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

    // Lanes: double for a sample at a time, or a lane vector (sample::Quad, Oct)
    // for that many at once; each lane's result is the scalar one.
    template <class Lanes = double> [[gnu::always_inline]] void process(std::span<int16_t> samples) noexcept
    {
        if (line.empty())
            return;
        for (size_t done = 0; done < samples.size();) {
            // Up to the end of the line at most, so that the loop needs no wrap test.
            const size_t run = std::min(samples.size() - done, line.size() - pos);
            int16_t* x = samples.data() + done;
            int16_t* cell = line.data() + pos;
            size_t i = 0;
            if constexpr (!std::is_same_v<Lanes, double>) {
                // A cell is next read a whole line later: within a run no sample waits on another.
                constexpr size_t n = sample::kLanes<Lanes>;
                const Lanes g = Lanes{} + static_cast<double>(gain);
                for (; i + n <= run; i += n) {
                    const Lanes out = sample::clipToSample(sample::loadSamples<Lanes>(x + i) + sample::loadSamples<Lanes>(cell + i));
                    sample::storeSamples(x + i, out);
                    sample::storeSamples(cell + i, sample::roundEven(out * g));
                }
            }
            for (; i < run; ++i) {
                const double out = sample::clipToSample(x[i] + cell[i]); // an exact integer sum
                x[i] = static_cast<int16_t>(out);
                cell[i] = static_cast<int16_t>(sample::roundEven(out * gain)); // |gain| <= 0.9 keeps it in range
            }
            done += run;
            pos = (pos + run) % line.size();
        }
    }
};

#pragma GCC diagnostic pop

} // namespace tarvendo
