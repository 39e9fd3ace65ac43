#pragma once
#include "IIRFilter.h"
#include "SampleMath.h"

#include <cmath>
#include <cstddef>
#include <algorithm>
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
// the bands; the channels share a design and keep their own state. Stored
// float values are held in doubles, as the arithmetic uses them.
//
// Every filter is a lane: lane b * channels + ch is band b of channel ch, and
// the lanes are grouped four to a block. filterBlock() runs one sample
// through each lane of a block at once.
struct EqualizerEffect {
    static constexpr int kMaxChannels = 2;
    static constexpr size_t kMaxBands = 10;
    static constexpr size_t kBlockLanes = 4;
    static constexpr size_t kMaxBlocks = (kMaxBands * kMaxChannels + kBlockLanes - 1) / kBlockLanes;
    using Block = sample::Quad;
    using BlockMask = long long __attribute__((vector_size(32), aligned(32))); // per lane: all ones or 0

    std::vector<float> gainsDB;   // one per band
    std::vector<float> centresHz; // 0 until designed
    int channels = 1;             // lanes per band

    // Per lane, in blocks: the band's design (0 in lanes without a band) and the filter's state.
    Block b0[kMaxBlocks] = {}, b1[kMaxBlocks] = {}, b2[kMaxBlocks] = {}, a1[kMaxBlocks] = {}, a2[kMaxBlocks] = {};
    Block x1[kMaxBlocks] = {}, x2[kMaxBlocks] = {}; // previous inputs, as stored floats
    Block y1[kMaxBlocks] = {}, y2[kMaxBlocks] = {}; // previous outputs, as stored floats, unclipped

    explicit EqualizerEffect(size_t count) : gainsDB(count, 0.0f), centresHz(count, 0.0f) {}

    size_t bandCount() const noexcept { return gainsDB.size(); }
    size_t blockCount() const noexcept { return (bandCount() * static_cast<size_t>(channels) + kBlockLanes - 1) / kBlockLanes; }

    // Designs every band from its gain, spread logarithmically from 80 Hz to
    // a third of the rate, lays the lanes out for this many channels (1 or 2)
    // and clears the state.
    void prepare(int32_t samplerateHz, int newChannels) noexcept
    {
        const double fs = samplerateHz;
        const double topHz = std::nearbyint(fs / 3.0);
        const size_t n = bandCount();
        const float bwOctaves = static_cast<float>(std::log(topHz / 80.0) / 4.0);
        channels = newChannels;
        for (Block* lanes : {b0, b1, b2, a1, a2, x1, x2, y1, y2})
            std::fill_n(lanes, kMaxBlocks, Block{});
        for (size_t i = 0; i < n; ++i) {
            // One band sits at the geometric middle of 80 Hz .. top.
            const double position = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.5;
            IIRFilter design;
            design.CreateBiquadIIR(IIRFilter::Peaking, gainsDB[i], static_cast<float>(80.0 * std::pow(topHz / 80.0, position)),
                                   static_cast<float>(fs), bwOctaves);
            const IIRFilter::Coefficients k = design.coefficients();
            centresHz[i] = design.Frequency();
            for (size_t lane = i * static_cast<size_t>(channels); lane < (i + 1) * static_cast<size_t>(channels); ++lane) {
                const size_t block = lane / kBlockLanes, j = lane % kBlockLanes;
                b0[block][j] = k.b0, b1[block][j] = k.b1, b2[block][j] = k.b2, a1[block][j] = k.a1, a2[block][j] = k.a2;
            }
        }
    }

    // One sample through each lane of block k: samples (whole numbers) are
    // replaced by the lanes' outputs. With a mask, lanes outside it keep
    // their state (their outputs are not used).
    [[gnu::always_inline]] void filterBlock(size_t k, Block& samples) noexcept
    {
        const Block x = samples / 32767.0;
        const Block y = b0[k] * x + b1[k] * x1[k] + b2[k] * x2[k] - a1[k] * y1[k] - a2[k] * y2[k];
        x2[k] = x1[k];
        x1[k] = sample::asStored(x);
        y2[k] = y1[k];
        y1[k] = sample::asStored(y);
        samples = sample::unitToSample(y1[k]);
    }
    [[gnu::always_inline]] void filterBlock(size_t k, Block& samples, BlockMask active) noexcept
    {
        const Block keep[] = {x1[k], x2[k], y1[k], y2[k]};
        filterBlock(k, samples);
        x1[k] = active ? x1[k] : keep[0];
        x2[k] = active ? x2[k] : keep[1];
        y1[k] = active ? y1[k] : keep[2];
        y2[k] = active ? y2[k] : keep[3];
    }
};

} // namespace tarvendo
