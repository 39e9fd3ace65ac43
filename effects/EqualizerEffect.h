#pragma once
#include "IIRFilter.h"
#include "SampleMath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvendo {

// Blocks pass only to always inlined functions (see SampleMath.h).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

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
// the lanes are grouped four to a block, which one vector instruction can
// take. A step runs one sample through every lane at once: band b's sample is
// the one band b - 1 gave in an earlier step, so a frame moves up one band
// per step (moveUpOneBand) and the bands work on different frames (clsDSP
// decides which). The samples in flight are the caller's, a Block array of
// kMaxBlocks; the filters' state is here.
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

    // Moves every sample in flight up one band (Channels lanes), so that
    // each band's output becomes the next band's input; the frame (none:
    // silence) enters band 0. Channels must be the prepared count.
    template <int Channels>
    [[gnu::always_inline]] void moveUpOneBand(Block* inFlight, const int16_t* frame) const noexcept
    {
        constexpr long long c = Channels;
        const BlockMask previousTopThenOwn{4 - c, 5 - c, 6 - c, 7 - c};
        for (size_t k = blockCount(); k-- > 1;)
            inFlight[k] = __builtin_shuffle(inFlight[k - 1], inFlight[k], previousTopThenOwn);
        // Built from scalars, not written lane by lane: the block stays in registers.
        const double first = frame ? frame[0] : 0.0, second = frame && Channels == 2 ? frame[1] : 0.0;
        const Block incoming = Channels == 2 ? Block{0.0, 0.0, first, second} : Block{0.0, 0.0, 0.0, first};
        inFlight[0] = __builtin_shuffle(incoming, inFlight[0], previousTopThenOwn);
    }

    // One step of bands first..last: each lane's sample in flight (a whole
    // number) is replaced by its output. Other bands keep their state.
    [[gnu::always_inline]] void filterBands(Block* inFlight, size_t first, size_t last) noexcept
    {
        const size_t lanes = static_cast<size_t>(channels);
        if (first == 0 && last + 1 == bandCount()) {
            for (size_t k = 0; k < blockCount(); ++k)
                filterBlock(k, inFlight[k]);
            return;
        }
        for (size_t k = 0; k < blockCount(); ++k) {
            const Block keep[] = {x1[k], x2[k], y1[k], y2[k]};
            filterBlock(k, inFlight[k]);
            const BlockMask lane = BlockMask{0, 1, 2, 3} + static_cast<long long>(k * kBlockLanes);
            const BlockMask active = (lane >= BlockMask{} + static_cast<long long>(first * lanes)) &
                                     (lane < BlockMask{} + static_cast<long long>((last + 1) * lanes));
            x1[k] = active ? x1[k] : keep[0];
            x2[k] = active ? x2[k] : keep[1];
            y1[k] = active ? y1[k] : keep[2];
            y2[k] = active ? y2[k] : keep[3];
        }
    }

    // Channel ch's sample in flight in band b.
    [[gnu::always_inline]] double sampleInFlight(const Block* inFlight, size_t b, size_t ch) const noexcept
    {
        const size_t lane = b * static_cast<size_t>(channels) + ch;
        return inFlight[lane / kBlockLanes][lane % kBlockLanes];
    }

private:
    // The band's recurrence in the four lanes of block k.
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
};

#pragma GCC diagnostic pop

} // namespace tarvendo
