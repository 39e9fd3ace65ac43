#pragma once
#include "IIRFilter.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvendo {

// The effects chain of clsDSP over one buffer in a single pass:
//
//   frame --> amplifier --> echo --> phase shifter --> band 0 --> ... --> band N-1
//
// clsDSP copies its settings and state in, runs the pass and takes the state
// back. The results are exactly those of running each effect over the whole
// buffer in turn; doing it frame by frame lets the effects' serial chains
// overlap. Each channel is its own signal with its own state.
struct EffectsPipeline {
    static constexpr size_t kMaxChannels = 2;
    static constexpr size_t kMaxBands = 10;
    static constexpr int kStages = 4;

    // Amplifier: factor applied with saturation.
    bool amplify = false;
    float amplifyFactor = 1;

    // Echo: a delay line of Channels cells per frame over the interleaved
    // stream, holding scaled output. Off while echoLine is empty.
    bool echo = false;
    std::span<int16_t> echoLine;
    size_t echoPos = 0; // next cell, a multiple of the channel count
    float echoGain = 0;

    // Phase shifter: four all-pass stages per channel with a common swept
    // coefficient; the sweep moves once per frame.
    bool phaser = false;
    float dry = 0, wet = 0, feedback = 0;
    float sweep = 0, sweepFactor = 0, sweepMin = 0, sweepMax = 0, sweepStep = 0;
    float apIn[kMaxChannels][kStages] = {};
    float apOut[kMaxChannels][kStages] = {};

    // Equaliser: bands in cascade, one design for every channel and a state
    // per channel. 0 bands: the equaliser is off.
    size_t bands = 0;
    IIRFilter::Coefficients design[kMaxBands] = {};
    IIRFilter::State state[kMaxChannels][kMaxBands] = {};

    // Interleaved whole frames of 1 or 2 channels, changed in place.
    void run(std::span<int16_t> samples, int channels) noexcept;

    // The same with a given vector width (2, 4 or 8 lanes), for tests;
    // false when this processor lacks it.
    bool runWithLanes(std::span<int16_t> samples, int channels, int lanes) noexcept;
};

} // namespace tarvendo
