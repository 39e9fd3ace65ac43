#include "EffectsPipeline.h"

// The wide lane types only ever live inside the kernels below, never across
// a call, so their calling convention does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "SampleMath.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace tarvendo {

namespace {
using sample::Lanes;
using sample::laneCount;
using sample::Pair;

constexpr size_t kLaneCapacity = 32; // 10 bands x 2 channels, rounded up to whole chunks of 8
// Steps between a band and the next one working on the same frame: the
// longer, the more steps' worth of band work can overlap.
constexpr size_t kSkew = 2;

template <class T> [[gnu::always_inline]] inline T load(const double* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> [[gnu::always_inline]] inline void store(double* p, T v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

// One frame of samples as one lane per channel: double for mono, Pair for stereo.
template <class T> [[gnu::always_inline]] inline T loadFrame(const int16_t* s) noexcept
{
    if constexpr (laneCount<T> == 1)
        return s[0];
    else
        return T{static_cast<double>(s[0]), static_cast<double>(s[1])};
}

template <class T> [[gnu::always_inline]] inline void storeFrame(int16_t* s, T v) noexcept
{
    if constexpr (laneCount<T> == 1) {
        s[0] = static_cast<int16_t>(v);
    } else {
        s[0] = static_cast<int16_t>(v[0]);
        s[1] = static_cast<int16_t>(v[1]);
    }
}

// The phase shifter's all-pass chain, one lane per channel:
//
//   x --+--> AP1 --> AP2 --> AP3 --> AP4 --+--> * wet --+--> out
//       ^                                  |            ^
//       +------------- * feedback ---------+            |
//   x ------------------------------------------ * dry -+
//
// with AP: y[n] = c * (v[n] + y[n-1]) - v[n-1]. Stored values are floats held in doubles.
template <class T> struct AllPassChain {
    T in[EffectsPipeline::kStages];  // previous input of each stage
    T out[EffectsPipeline::kStages]; // previous output of each stage

    [[gnu::always_inline]] T run(T samples, double c, double feedback, double dry, double wet) noexcept
    {
        const T x = sample::toUnit(samples);
        T v = x + feedback * out[EffectsPipeline::kStages - 1];
#pragma GCC unroll 4
        for (int k = 0; k < EffectsPipeline::kStages; ++k) {
            const T y = c * (v + out[k]) - in[k];
            in[k] = sample::asStored(v);
            out[k] = sample::asStored(y);
            v = out[k];
        }
        return sample::clipToSample((dry * x + wet * out[EffectsPipeline::kStages - 1]) * 32767.0);
    }
};

// Every equaliser filter of every channel as one lane, lane = band * CH + ch:
//   y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2
// Stored values are floats held in doubles.
struct EqLanes {
    alignas(64) double b0[kLaneCapacity], b1[kLaneCapacity], b2[kLaneCapacity], a1[kLaneCapacity], a2[kLaneCapacity];
    alignas(64) double x1[kLaneCapacity], x2[kLaneCapacity], y1[kLaneCapacity], y2[kLaneCapacity];

    // Lanes l.. (as many as T holds) filter one sample each and return
    // their outputs. Lanes never depend on each other within a step.
    template <class T> [[gnu::always_inline]] T step(size_t l, T samples) noexcept
    {
        const T x = sample::toUnit(samples);
        const T y = load<T>(b0 + l) * x + load<T>(b1 + l) * load<T>(x1 + l) + load<T>(b2 + l) * load<T>(x2 + l) -
                    load<T>(a1 + l) * load<T>(y1 + l) - load<T>(a2 + l) * load<T>(y2 + l);
        const T stored = sample::asStored(y);
        store(x2 + l, load<T>(x1 + l));
        store(x1 + l, sample::asStored(x));
        store(y2 + l, load<T>(y1 + l));
        store(y1 + l, stored);
        return sample::unitToSample(stored);
    }
};

// Lanes W-CH.. of a, then lanes ..W-CH-1 of b: b moved up by CH lanes, the
// gap filled from the top of a.
template <class T, int CH, size_t... I> inline T shiftIn(T a, T b, std::index_sequence<I...>) noexcept
{
    constexpr int W = laneCount<T>;
    return __builtin_shufflevector(a, b, (W - CH + static_cast<int>(I))...);
}

template <class T, int CH> inline T shiftIn(T a, T b) noexcept
{
    return shiftIn<T, CH>(a, b, std::make_index_sequence<laneCount<T>>{});
}

// A frame (one lane per channel) in the top lanes of a chunk.
template <class T, class F> inline T inTopLanes(F frame) noexcept
{
    constexpr int W = laneCount<T>;
    double lanes[W] = {};
    std::memcpy(lanes + W - laneCount<F>, &frame, sizeof frame);
    return load<T>(lanes);
}

// One frame through amplifier, echo and phase shifter. Frame is double for
// mono, Pair for stereo: one lane per channel.
template <class Frame> struct HeadStage {
    static constexpr int CH = laneCount<Frame>;

    bool amplify, echo, phaser;
    double amplifyFactor, echoGain, dry, wet, feedback;
    int16_t* echoLine;
    size_t echoCells, echoPos;
    float sweep, sweepFactor, sweepMin, sweepMax, sweepStep;
    AllPassChain<Frame> chain;

    // Amplifier and echo: no chain from frame to frame (the echo's is as long
    // as its delay), so they run a frame ahead of the phaser.
    [[gnu::always_inline]] Frame runAmplifierAndEcho(Frame x) noexcept
    {
        if (amplify)
            x = sample::clipToSample(x * amplifyFactor);
        if (echo) {
            // The line holds what each cell's sample will hear, already scaled.
            int16_t* cell = echoLine + echoPos;
            x = sample::clipToSample(x + loadFrame<Frame>(cell));
            storeFrame(cell, sample::roundEven(x * echoGain)); // |gain| <= 0.9 keeps it in range
            echoPos += CH;
            if (echoPos == echoCells)
                echoPos = 0;
        }
        return x;
    }

    [[gnu::always_inline]] Frame runPhaser(Frame x) noexcept
    {
        if (phaser) {
            const double w = sweep;
            const double c = (1.0 - w) / (1.0 + w); // the frame's all-pass coefficient
            x = chain.run(x, c, feedback, dry, wet);
            sweep = static_cast<float>(w * sweepFactor);
            if (sweep > sweepMax)
                sweepFactor = static_cast<float>(1.0 / sweepStep);
            else if (sweep < sweepMin)
                sweepFactor = sweepStep;
        }
        return x;
    }
};

// Frames pass the head stage in order, one per step. The bands run in
// cascade as if each went over the whole buffer in turn, but skewed: in step
// n band b works on frame n - kSkew * (b + 1), so within a step all bands and
// channels are independent and run side by side in vector lanes, W at a
// time, and the head stage's serial chain (the phaser's above all) runs
// beside them.
template <int CH, int W>
[[gnu::always_inline]] inline void runPipeline(EffectsPipeline& p, int16_t* s, size_t frames) noexcept
{
    using Frame = std::conditional_t<CH == 2, Pair, double>;
    using Chunk = Lanes<W>;
    const size_t bands = p.bands;
    const size_t lanes = bands * CH;
    const size_t chunks = (lanes + W - 1) / W; // spare lanes at the end compute on zeros and are thrown away

    EqLanes eq{};
    for (size_t b = 0; b < bands; ++b)
        for (size_t ch = 0; ch < CH; ++ch) {
            const auto& k = p.design[b];
            const auto& st = p.state[ch][b];
            const size_t l = b * CH + ch;
            eq.b0[l] = k.b0, eq.b1[l] = k.b1, eq.b2[l] = k.b2, eq.a1[l] = k.a1, eq.a2[l] = k.a2;
            eq.x1[l] = st.x1, eq.x2[l] = st.x2, eq.y1[l] = st.y1, eq.y2[l] = st.y2;
        }

    HeadStage<Frame> head{p.amplify,
                          p.echo && !p.echoLine.empty(),
                          p.phaser,
                          p.amplifyFactor,
                          p.echoGain,
                          p.dry,
                          p.wet,
                          p.feedback,
                          p.echoLine.data(),
                          p.echoLine.size(),
                          p.echoPos,
                          p.sweep,
                          p.sweepFactor,
                          p.sweepMin,
                          p.sweepMax,
                          p.sweepStep,
                          {}};
    for (int k = 0; k < EffectsPipeline::kStages; ++k) {
        if constexpr (CH == 1) {
            head.chain.in[k] = p.apIn[0][k];
            head.chain.out[k] = p.apOut[0][k];
        } else {
            head.chain.in[k] = Pair{p.apIn[0][k], p.apIn[1][k]};
            head.chain.out[k] = Pair{p.apOut[0][k], p.apOut[1][k]};
        }
    }

    // Band b's input sits at lane b * CH. A step's outputs are the next
    // bands' inputs kSkew steps later, so a ring of kSkew + 1 arrays holds
    // them; they are written whole chunks at a time, so that every load of a
    // chunk finds exactly one earlier store to forward from.
    alignas(64) double ring[kSkew + 1][kLaneCapacity + 8] = {};
    const size_t steps = frames + kSkew * bands;
    const size_t lastLane = lanes - CH; // first lane of the last band
    Frame ahead = head.runAmplifierAndEcho(loadFrame<Frame>(s)); // frame 0
    size_t inRing = 0; // ring[inRing] holds this step's inputs
    for (size_t n = 0; n < steps; ++n, inRing = inRing == kSkew ? 0 : inRing + 1) {
        Frame headOut{}; // band 0's input kSkew steps later
        if (n < frames) {
            const Frame x = ahead;
            if (n + 1 < frames)
                ahead = head.runAmplifierAndEcho(loadFrame<Frame>(s + (n + 1) * CH));
            headOut = head.runPhaser(x);
            if (bands == 0) {
                storeFrame(s + n * CH, headOut);
                continue;
            }
        }
        const double* in = ring[inRing];
        double* later = ring[inRing == 0 ? kSkew : inRing - 1];
        // Band b works on frame n - kSkew * (b + 1) when that lies within 0..frames-1.
        const size_t firstBand = n + 1 > frames ? (n + 1 - frames + kSkew - 1) / kSkew - 1 : 0;
        const size_t lastBand = std::min(bands, n / kSkew) - 1; // wraps when no band has a frame yet
        const bool anyBand = n >= kSkew && firstBand <= lastBand;
        int16_t* done = anyBand && lastBand == bands - 1 ? s + (n - kSkew * bands) * CH : nullptr;
        if (anyBand && firstBand == 0 && lastBand == bands - 1) {
            Chunk carry = inTopLanes<Chunk>(headOut);
            for (size_t c = 0; c < chunks; ++c) {
                const Chunk o = eq.step(c * W, load<Chunk>(in + c * W));
                if (c == lastLane / W) {
                    double outLanes[W];
                    store(outLanes, o);
                    storeFrame(done, load<Frame>(outLanes + lastLane % W));
                }
                store(later + c * W, shiftIn<Chunk, CH>(carry, o));
                carry = o;
            }
        } else { // filling or draining the skew: only some bands, one lane at a time
            store(later, headOut);
            if (anyBand)
                for (size_t l = firstBand * CH; l < (lastBand + 1) * CH; ++l)
                    later[l + CH] = eq.step(l, in[l]);
            if (done)
                storeFrame(done, load<Frame>(later + lanes));
        }
    }

    for (size_t b = 0; b < bands; ++b)
        for (size_t ch = 0; ch < CH; ++ch) {
            const size_t l = b * CH + ch;
            p.state[ch][b] = {static_cast<float>(eq.x1[l]), static_cast<float>(eq.x2[l]), static_cast<float>(eq.y1[l]),
                              static_cast<float>(eq.y2[l])};
        }
    for (int k = 0; k < EffectsPipeline::kStages; ++k)
        for (int ch = 0; ch < CH; ++ch) {
            if constexpr (CH == 1) {
                p.apIn[0][k] = static_cast<float>(head.chain.in[k]);
                p.apOut[0][k] = static_cast<float>(head.chain.out[k]);
            } else {
                p.apIn[ch][k] = static_cast<float>(head.chain.in[k][ch]);
                p.apOut[ch][k] = static_cast<float>(head.chain.out[k][ch]);
            }
        }
    p.echoPos = head.echoPos;
    p.sweep = head.sweep;
    p.sweepFactor = head.sweepFactor;
}

using Kernel = void (*)(EffectsPipeline&, int16_t*, size_t, int) noexcept;

template <int W>
[[gnu::always_inline]] inline void runAnyChannels(EffectsPipeline& p, int16_t* s, size_t frames, int channels) noexcept
{
    if (channels == 2)
        runPipeline<2, W>(p, s, frames);
    else
        runPipeline<1, W>(p, s, frames);
}

void runSse2(EffectsPipeline& p, int16_t* s, size_t frames, int channels) noexcept
{
    runAnyChannels<2>(p, s, frames, channels);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with wider lanes where the processor has them. The
// arithmetic is IEEE double either way, without fused multiply-adds, so the
// results are identical.
[[gnu::target("avx2"), gnu::flatten]] void runAvx2(EffectsPipeline& p, int16_t* s, size_t frames, int channels) noexcept
{
    runAnyChannels<4>(p, s, frames, channels);
}

[[gnu::target("avx512f"), gnu::flatten]] void runAvx512(EffectsPipeline& p, int16_t* s, size_t frames, int channels) noexcept
{
    runAnyChannels<8>(p, s, frames, channels);
}

Kernel kernelFor(int lanes) noexcept
{
    __builtin_cpu_init();
    if (lanes == 8)
        return __builtin_cpu_supports("avx512f") ? runAvx512 : nullptr;
    if (lanes == 4)
        return __builtin_cpu_supports("avx2") ? runAvx2 : nullptr;
    return lanes == 2 ? runSse2 : nullptr;
}
#else
Kernel kernelFor(int lanes) noexcept
{
    return lanes == 2 ? runSse2 : nullptr;
}
#endif

Kernel widestKernel() noexcept
{
    for (int lanes : {8, 4, 2})
        if (Kernel k = kernelFor(lanes))
            return k;
    return runSse2;
}

} // namespace

void EffectsPipeline::run(std::span<int16_t> samples, int channels) noexcept
{
    static const Kernel kernel = widestKernel();
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    if (frames > 0)
        kernel(*this, samples.data(), frames, channels);
}

bool EffectsPipeline::runWithLanes(std::span<int16_t> samples, int channels, int lanes) noexcept
{
    const Kernel kernel = kernelFor(lanes);
    if (!kernel)
        return false;
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    if (frames > 0)
        kernel(*this, samples.data(), frames, channels);
    return true;
}

} // namespace tarvendo
