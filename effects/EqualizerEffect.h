#pragma once
#include "IIRFilter.h"
#include "SampleMath.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvendo {

// Equaliser: peaking biquads in cascade, band 0 (80 Hz) first, for each channel:
//
//   x --> band 0 --> band 1 --> ... --> band N-1 --> out
//
//   band: x / 32767 --> y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2 --> saturate, * 32767
//
// Each band re-quantises to 16 bits with its own saturation. IIRFilter designs
// the bands; both channels share a design and keep their own state. Stored
// float values are held in doubles, as the arithmetic uses them.
struct EqualizerEffect {
    static constexpr int kMaxChannels = 2;

    static constexpr size_t kMaxBands = 10;

    // One band, both channels side by side: lane ch holds channel ch (a
    // mono stream leaves lane 1 idle). Coefficients fill both lanes.
    struct Band {
        sample::Pair b0{}, b1{}, b2{}, a1{}, a2{};
        sample::Pair x1{}, x2{}; // previous inputs, as stored floats
        sample::Pair y1{}, y2{}; // previous outputs, as stored floats, unclipped

        // One frame of samples (whole numbers) in, one out.
        sample::Pair filter(sample::Pair s) noexcept
        {
            const sample::Pair x = s / 32767.0;
            const sample::Pair y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = sample::asStored(x);
            y2 = y1;
            y1 = sample::asStored(y);
            return sample::unitToSample(y1);
        }
    };

    std::vector<float> gainsDB;  // one per band
    std::vector<float> centresHz; // 0 until designed
    std::vector<Band> bands;

    explicit EqualizerEffect(size_t count) : gainsDB(count, 0.0f), centresHz(count, 0.0f), bands(count) {}

    size_t bandCount() const noexcept { return bands.size(); }

    // Designs every band from its gain, spread logarithmically from 80 Hz to
    // a third of the rate, and clears its state.
    void prepare(int32_t samplerateHz) noexcept
    {
        const double fs = samplerateHz;
        const double topHz = std::nearbyint(fs / 3.0);
        const size_t n = bandCount();
        const float bwOctaves = static_cast<float>(std::log(topHz / 80.0) / 4.0);
        for (size_t i = 0; i < n; ++i) {
            // One band sits at the geometric middle of 80 Hz .. top.
            const double position = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.5;
            IIRFilter design;
            design.CreateBiquadIIR(IIRFilter::Peaking, gainsDB[i], static_cast<float>(80.0 * std::pow(topHz / 80.0, position)),
                                   static_cast<float>(fs), bwOctaves);
            const IIRFilter::Coefficients k = design.coefficients();
            centresHz[i] = design.Frequency();
            const auto both = [](float v) { return sample::Pair{v, v}; };
            bands[i] = Band{both(k.b0), both(k.b1), both(k.b2), both(k.a1), both(k.a2)};
        }
    }
};

} // namespace tarvendo
