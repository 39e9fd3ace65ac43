#pragma once
#include "Ranges.h"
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
// Every filter is a lane: lane b * channels + ch is band b of channel ch. A
// step runs one sample through every lane, a block of lanes at a time
// (sample::Pair, Quad or Oct, whichever the processor takes in one
// instruction). Band b's sample is the one band b - 1 gave in an earlier
// step, so a frame moves up one band per step (moveUpOneBand) and the bands
// work on different frames (clsDSP decides which). The samples in flight are
// the caller's, an array of blocks; the filters' state is here, per lane.
struct EqualizerEffect {
    static constexpr int kMaxChannels = EffectRanges::channels.highest;
    static constexpr size_t kMaxBands = EffectRanges::equalizerBands.highest;
    // Every band of every channel, rounded up to a whole number of blocks of any width.
    static constexpr size_t kMaxLanes = (kMaxBands * kMaxChannels + 7) / 8 * 8;
    template <class Block> static constexpr size_t kBlockLanes = sizeof(Block) / sizeof(double);
    template <class Block> static constexpr size_t kMaxBlocks = kMaxLanes / kBlockLanes<Block>;

    std::vector<float> gainsDB;   // one per band
    std::vector<float> centresHz; // 0 until designed
    int channels = 1;             // lanes per band

    // Per lane: the band's design (0 in lanes without a band) and the filter's state.
    alignas(64) double b0[kMaxLanes] = {}, b1[kMaxLanes] = {}, b2[kMaxLanes] = {}, a1[kMaxLanes] = {}, a2[kMaxLanes] = {};
    alignas(64) double x1[kMaxLanes] = {}, x2[kMaxLanes] = {}; // previous inputs, as stored floats
    alignas(64) double y1[kMaxLanes] = {}, y2[kMaxLanes] = {}; // previous outputs, as stored floats, unclipped

    explicit EqualizerEffect(size_t count) : gainsDB(count, 0.0f), centresHz(count, 0.0f) {}

    size_t bandCount() const noexcept { return gainsDB.size(); }
    template <class Block> size_t blockCount() const noexcept
    {
        return (bandCount() * static_cast<size_t>(channels) + kBlockLanes<Block> - 1) / kBlockLanes<Block>;
    }

    // Designs every band from its gain, spread logarithmically from 80 Hz to
    // a third of the rate, lays the lanes out for this many channels (1 or 2)
    // and clears the state.
    void prepare(int32_t samplerateHz, int newChannels) noexcept
    {
        channels = newChannels;
        for (double* lanes : {b0, b1, b2, a1, a2, x1, x2, y1, y2})
            std::fill_n(lanes, kMaxLanes, 0.0);
        for (size_t i = 0; i < bandCount(); ++i)
            design(i, samplerateHz);
    }

    // Designs band `band` again from its gain, at the prepared channel count.
    // Its state and every other band's stay: the signal goes on through the
    // new response without a jump, as when a slider moves during a take.
    void retune(size_t band, int32_t samplerateHz) noexcept
    {
        if (band < bandCount())
            design(band, samplerateHz);
    }

    // Moves every sample in flight up one band (Channels lanes), so that
    // each band's output becomes the next band's input; the frame (a lane
    // per channel) enters band 0. Channels must be the prepared count.
    template <class Block, int Channels>
    [[gnu::always_inline]] void moveUpOneBand(Block* inFlight, sample::Pair frame) const noexcept
    {
        using Mask = decltype(Block{} < Block{});
        constexpr long long w = kBlockLanes<Block>, c = Channels;
        Mask previousTopThenOwn{};
        for (long long j = 0; j < w; ++j)
            previousTopThenOwn[j] = w - c + j;
        for (size_t k = blockCount<Block>(); k-- > 1;)
            inFlight[k] = __builtin_shuffle(inFlight[k - 1], inFlight[k], previousTopThenOwn);
        // The frame in the top lanes of a block, built whole so that it stays in registers.
        Block incoming;
        if constexpr (w == 2)
            incoming = Channels == 2 ? Block{frame[0], frame[1]} : Block{0.0, frame[0]};
        else if constexpr (w == 4)
            incoming = Channels == 2 ? Block{0.0, 0.0, frame[0], frame[1]} : Block{0.0, 0.0, 0.0, frame[0]};
        else
            incoming = Channels == 2 ? Block{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, frame[0], frame[1]}
                                     : Block{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, frame[0]};
        inFlight[0] = __builtin_shuffle(incoming, inFlight[0], previousTopThenOwn);
    }

    // One step of bands first..last: each lane's sample in flight (a whole
    // number) is replaced by its output. Other bands keep their state.
    template <class Block> [[gnu::always_inline]] void filterBands(Block* inFlight, size_t first, size_t last) noexcept
    {
        constexpr size_t w = kBlockLanes<Block>;
        if (first == 0 && last + 1 == bandCount()) {
            for (size_t k = 0; k < blockCount<Block>(); ++k)
                filterBlock(k * w, inFlight[k]);
            return;
        }
        const size_t perBand = static_cast<size_t>(channels);
        for (size_t k = 0; k < blockCount<Block>(); ++k) {
            const size_t lane = k * w;
            const Block keep[] = {load<Block>(x1, lane), load<Block>(x2, lane), load<Block>(y1, lane), load<Block>(y2, lane)};
            filterBlock(lane, inFlight[k]);
            decltype(Block{} < Block{}) active{};
            for (size_t j = 0; j < w; ++j)
                active[j] = lane + j >= first * perBand && lane + j < (last + 1) * perBand ? -1 : 0;
            store(x1, lane, active ? load<Block>(x1, lane) : keep[0]);
            store(x2, lane, active ? load<Block>(x2, lane) : keep[1]);
            store(y1, lane, active ? load<Block>(y1, lane) : keep[2]);
            store(y2, lane, active ? load<Block>(y2, lane) : keep[3]);
        }
    }

    // Channel ch's sample in flight in band b.
    template <class Block>
    [[gnu::always_inline]] double sampleInFlight(const Block* inFlight, size_t b, size_t ch) const noexcept
    {
        const size_t lane = b * static_cast<size_t>(channels) + ch;
        return inFlight[lane / kBlockLanes<Block>][lane % kBlockLanes<Block>];
    }

private:
    // Band i's coefficients into its lanes; the state is not touched.
    void design(size_t i, int32_t samplerateHz) noexcept
    {
        const double fs = samplerateHz;
        const double topHz = std::nearbyint(fs / 3.0);
        const size_t n = bandCount();
        const float bwOctaves = static_cast<float>(std::log(topHz / 80.0) / 4.0);
        // One band sits at the geometric middle of 80 Hz .. top.
        const double position = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.5;
        IIRFilter filter;
        filter.CreateBiquadIIR(IIRFilter::Peaking, gainsDB[i], static_cast<float>(80.0 * std::pow(topHz / 80.0, position)),
                               static_cast<float>(fs), bwOctaves);
        const IIRFilter::Coefficients k = filter.coefficients();
        centresHz[i] = filter.Frequency();
        for (size_t lane = i * static_cast<size_t>(channels); lane < (i + 1) * static_cast<size_t>(channels); ++lane)
            b0[lane] = k.b0, b1[lane] = k.b1, b2[lane] = k.b2, a1[lane] = k.a1, a2[lane] = k.a2;
    }

    template <class Block> [[gnu::always_inline]] static Block load(const double* lanes, size_t first) noexcept
    {
        Block b;
        __builtin_memcpy(&b, lanes + first, sizeof b);
        return b;
    }
    template <class Block> [[gnu::always_inline]] static void store(double* lanes, size_t first, Block b) noexcept
    {
        __builtin_memcpy(lanes + first, &b, sizeof b);
    }

    // The band's recurrence in the block of lanes from `first` on:
    //   y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2
    template <class Block> [[gnu::always_inline]] void filterBlock(size_t first, Block& samples) noexcept
    {
        // The samples in flight are whole and within range, where toUnit is the
        // division exactly, without the divider's wait on every band's step.
        const Block x = sample::toUnit(samples);
        const Block xPrev = load<Block>(x1, first), xPrev2 = load<Block>(x2, first);
        const Block yPrev = load<Block>(y1, first), yPrev2 = load<Block>(y2, first);
        const Block y = load<Block>(b0, first) * x + load<Block>(b1, first) * xPrev + load<Block>(b2, first) * xPrev2 -
                        load<Block>(a1, first) * yPrev - load<Block>(a2, first) * yPrev2;
        const Block yStored = sample::asStored(y);
        store(x2, first, xPrev);
        store(x1, first, sample::asStored(x));
        store(y2, first, yPrev);
        store(y1, first, yStored);
        samples = sample::unitToSample(yStored);
    }
};

#pragma GCC diagnostic pop

} // namespace tarvendo
