#pragma once
#include "SampleMath.h"

#include <cmath>
#include <cstdint>

namespace tarvendo {

// Phase shifter: four first-order all-pass stages with one swept coefficient,
// feedback and a dry/wet mix, for each channel:
//
//   x --+--(+)--> AP1 --> AP2 --> AP3 --> AP4 --+--> * wet --(+)--> out
//       |   ^                                   |             ^
//       |   +------------- * feedback ----------+             |
//       +------------------------------------------ * dry ----+
//
//   AP: y[n] = c * (v[n] + y[n-1]) - v[n-1],  c = (1 - w) / (1 + w)
//
// w = pi * all-pass frequency / rate moves geometrically between sweepMin and
// sweepMax, one step per frame, shared by the channels. Stored values are floats.
struct PhaserEffect {
    static constexpr int kMaxChannels = 2;
    static constexpr int kStages = 4;

    double dry = 0, wet = 0, feedback = 0; // floats, held as doubles
    float sweepMin = 0, sweepMax = 0;
    float sweep = 0;       // w of the next frame
    float sweepStep = 0;   // growth of w per frame
    float sweepFactor = 0; // sweepStep rising, its reciprocal falling
    // Previous input and output of each stage, a lane per channel (a mono
    // stream leaves lane 1 at rest); stored floats, held as doubles.
    sample::Pair apIn[kStages] = {};
    sample::Pair apOut[kStages] = {};

    // Restarts the sweep at its lowest point; the all-pass states stay.
    void prepare(int32_t samplerateHz, float newDry, float newWet, float newFeedback, float rateHz, float rangeOctaves,
                 float baseHz) noexcept
    {
        constexpr float kPi = 3.1415927f;
        dry = newDry;
        wet = newWet;
        feedback = newFeedback;
        const double fs = samplerateHz;
        const double p = std::pow(2.0, static_cast<double>(rangeOctaves));
        sweepMin = static_cast<float>(baseHz * static_cast<double>(kPi) / fs);
        sweepMax = static_cast<float>(baseHz * static_cast<double>(kPi) * p / fs);
        sweepStep = static_cast<float>(std::pow(p, 2.0 * rateHz / fs));
        sweepFactor = sweepStep;
        sweep = sweepMin;
    }

    // One frame of Channels samples, in place; returns it (lane per channel).
    template <int Channels> sample::Pair processFrame(int16_t* frame) noexcept
    {
        const double w = sweep;
        const double c = (1.0 - w) / (1.0 + w);
        const sample::Pair x = sample::toUnit(sample::loadFrame<Channels>(frame)); // the division, exactly
        sample::Pair v = x + feedback * apOut[kStages - 1];
#pragma GCC unroll 4
        for (int k = 0; k < kStages; ++k) {
            const sample::Pair y = c * (v + apOut[k]) - apIn[k];
            apIn[k] = sample::asStored(v);
            apOut[k] = sample::asStored(y);
            v = apOut[k];
        }
        const sample::Pair out = sample::clipToSample((dry * x + wet * v) * 32767.0);
        sample::storeFrame<Channels>(frame, out);
        sweep = static_cast<float>(w * sweepFactor);
        if (sweep > sweepMax)
            sweepFactor = static_cast<float>(1.0 / sweepStep);
        else if (sweep < sweepMin)
            sweepFactor = sweepStep;
        return out;
    }
};

} // namespace tarvendo
