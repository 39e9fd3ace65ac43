#include "clsDSP.h"

#include "AmplifierEffect.h"
#include "RaisedError.h"

#include <algorithm>
#include <cmath>

namespace tarvendo {

namespace {
constexpr int kErrSetting = 32000;
// The sweep is designed from at least this base: at 0 Hz the all-pass
// stages lose their damping, below it they grow without bound.
constexpr float kMinPhaseFrequencyHz = 1.0f;

static_assert(PhaserEffect::kMaxChannels == 2 && EqualizerEffect::kMaxChannels == 2, "Channels accepts 1 or 2");

void requireInRange(int64_t value, int64_t lowest, int64_t highest, const char* text)
{
    if (value < lowest || value > highest)
        throw RaisedError(kErrSetting, text);
}
using Block = EqualizerEffect::Block;
using BlockMask = EqualizerEffect::BlockMask;

// The lanes lo..hi-1 that fall into block k.
[[gnu::always_inline]] inline BlockMask lanesBetween(size_t k, size_t lo, size_t hi) noexcept
{
    const BlockMask lane = BlockMask{0, 1, 2, 3} + static_cast<long long>(k * EqualizerEffect::kBlockLanes);
    return (lane >= BlockMask{} + static_cast<long long>(lo)) & (lane < BlockMask{} + static_cast<long long>(hi));
}

// Moves every sample up Channels lanes, so that each band's output becomes
// the next band's input; the frame (none: silence) enters lanes 0..Channels-1.
template <int Channels>
[[gnu::always_inline]] inline void moveUpOneBand(Block* carried, size_t blocks, const int16_t* frame) noexcept
{
    constexpr long long c = Channels;
    const BlockMask previousTopThenOwn{4 - c, 5 - c, 6 - c, 7 - c};
    for (size_t k = blocks; k-- > 1;)
        carried[k] = __builtin_shuffle(carried[k - 1], carried[k], previousTopThenOwn);
    // Built from scalars, not written lane by lane: the block stays in registers.
    const double first = frame ? frame[0] : 0.0, second = frame && Channels == 2 ? frame[1] : 0.0;
    const Block incoming = Channels == 2 ? Block{0.0, 0.0, first, second} : Block{0.0, 0.0, 0.0, first};
    carried[0] = __builtin_shuffle(incoming, carried[0], previousTopThenOwn);
}

// The phase shifter and the equaliser bands as stages of one pipeline over
// the frames. In step n the phaser takes frame n and band b frame
// n - lag - kBandSkew * b, which band b - 1 finished kBandSkew steps before;
// every stage still sees its frames in order, so the result is that of each
// effect over the whole buffer in turn. No stage waits for another within a
// step, so the processor overlaps the phaser's long serial chain with the
// equaliser, which runs all its lanes at once. A block of lanes holds several
// bands and so waits for its own output of kBandSkew steps before: the skew
// of 2 halves that wait per step. Between bands the frames move up the lanes
// of carried[n % kBandSkew] in registers; only the last band stores them.
template <int Channels>
[[gnu::always_inline]] inline void runStaggered(int16_t* samples, size_t frames, PhaserEffect* phaser,
                                                EqualizerEffect* equalizer) noexcept
{
    constexpr size_t channels = Channels;
    constexpr size_t kBandSkew = 2;
    const size_t lag = phaser ? 1 : 0; // steps from a frame's phaser stage to its band 0
    const size_t bands = equalizer ? equalizer->bandCount() : 0;
    const size_t blocks = equalizer ? equalizer->blockCount() : 0;
    // Lane i: the sample band i / channels takes, then gives.
    Block carried[kBandSkew][EqualizerEffect::kMaxBlocks] = {};
    const size_t steps = frames + lag + (bands > 0 ? kBandSkew * (bands - 1) : 0);
    for (size_t step = 0; step < steps; ++step) {
        if (phaser && step < frames)
            phaser->processFrame<Channels>(samples + step * channels);
        if (bands == 0 || step < lag)
            continue;
        // Band b takes frame n - kBandSkew * b (n = step - lag) when that frame exists.
        const size_t n = step - lag;
        Block* lanes = carried[n % kBandSkew];
        moveUpOneBand<Channels>(lanes, blocks, n < frames ? samples + n * channels : nullptr);
        const size_t first = n < frames ? 0 : (n - frames) / kBandSkew + 1;
        const size_t last = std::min(n / kBandSkew, bands - 1);
        if (first == 0 && last == bands - 1) {
            for (size_t k = 0; k < blocks; ++k)
                equalizer->filterBlock(k, lanes[k]);
        } else {
            for (size_t k = 0; k < blocks; ++k)
                equalizer->filterBlock(k, lanes[k], lanesBetween(k, first * channels, (last + 1) * channels));
        }
        if (last == bands - 1) {
            for (size_t ch = 0; ch < channels; ++ch) {
                const size_t lane = last * channels + ch;
                samples[(n - kBandSkew * last) * channels + ch] =
                    static_cast<int16_t>(lanes[lane / EqualizerEffect::kBlockLanes][lane % EqualizerEffect::kBlockLanes]);
            }
        }
    }
}

template <int Channels>
void runBaseline(int16_t* samples, size_t frames, PhaserEffect* phaser, EqualizerEffect* equalizer) noexcept
{
    runStaggered<Channels>(samples, frames, phaser, equalizer);
}

#if defined(__x86_64__)
// The same pipeline built for AVX2, where a block of four lanes fits one
// register; chosen at run time on processors that have it.
template <int Channels>
[[gnu::target("avx2")]] void runAvx2(int16_t* samples, size_t frames, PhaserEffect* phaser, EqualizerEffect* equalizer) noexcept
{
    runStaggered<Channels>(samples, frames, phaser, equalizer);
}

bool hasAvx2() noexcept
{
    static const bool present = __builtin_cpu_supports("avx2");
    return present;
}
#endif

template <int Channels>
void runPipeline(int16_t* samples, size_t frames, PhaserEffect* phaser, EqualizerEffect* equalizer) noexcept
{
#if defined(__x86_64__)
    if (hasAvx2())
        return runAvx2<Channels>(samples, frames, phaser, equalizer);
#endif
    runBaseline<Channels>(samples, frames, phaser, equalizer);
}
} // namespace

clsDSP::clsDSP() = default;

void clsDSP::setSamplerate(int32_t lngSR)
{
    requireInRange(lngSR, 1, 96000, "invalid samplerate");
    m_samplerateHz = lngSR;
    InitEffects();
}

void clsDSP::setChannels(int16_t intCh)
{
    requireInRange(intCh, 1, 2, "invalid channels");
    m_channels = intCh;
    InitEffects();
}

void clsDSP::setEchoLength(int32_t lngMS)
{
    m_echoLengthMs = std::min(lngMS, kMaxEchoLengthMs);
    InitEcho();
}

void clsDSP::setEchoAmp(float sngAmp)
{
    // Beyond +-0.9 repeats would not die away; NaN would poison the line.
    m_echoAmp = std::isnan(sngAmp) ? 0.0f : std::clamp(sngAmp, -0.9f, 0.9f);
    InitEcho();
}

void clsDSP::setPhaseShiftWet(float sng) noexcept
{
    m_phaseWet = sng;
    InitPhaseShift();
}

void clsDSP::setPhaseShiftDry(float sng) noexcept
{
    m_phaseDry = sng;
    InitPhaseShift();
}

void clsDSP::setPhaseShiftFeedback(float sng) noexcept
{
    m_phaseFeedback = sng;
    InitPhaseShift();
}

void clsDSP::setPhaseShiftSweepRate(float sng) noexcept
{
    m_phaseSweepRateHz = sng;
    InitPhaseShift();
}

void clsDSP::setPhaseShiftSweepRange(float sng) noexcept
{
    m_phaseSweepRangeOctaves = sng;
    InitPhaseShift();
}

void clsDSP::setPhaseShiftFrequency(float sng) noexcept
{
    m_phaseFrequencyHz = sng;
    InitPhaseShift();
}

int32_t clsDSP::EqualizerBandFrequency(int32_t Index) const noexcept
{
    if (Index < 0 || Index >= EqualizerBands())
        return 0;
    return static_cast<int32_t>(std::nearbyint(m_equalizer.centresHz[static_cast<size_t>(Index)]));
}

float clsDSP::EqualizerBandGainDB(int32_t Index) const noexcept
{
    if (Index < 0 || Index >= EqualizerBands())
        return 0.0f;
    return m_equalizer.gainsDB[static_cast<size_t>(Index)];
}

void clsDSP::setEqualizerBandGainDB(int32_t Index, float gain_db) noexcept
{
    if (Index < 0 || Index >= EqualizerBands())
        return;
    m_equalizer.gainsDB[static_cast<size_t>(Index)] = gain_db;
    InitEqualizer();
}

void clsDSP::setEqualizerBands(int32_t lngBands)
{
    requireInRange(lngBands, 1, EqualizerEffect::kMaxBands, "Out Of Bounds!");
    EqualizerEffect fresh(static_cast<size_t>(lngBands));
    m_equalizer = std::move(fresh);
    InitEqualizer();
}

void clsDSP::InitEffects()
{
    if (m_samplerateHz == 0 || m_channels == 0)
        return;
    InitEcho();
    InitPhaseShift();
    InitEqualizer();
}

void clsDSP::InitEcho()
{
    if (m_samplerateHz == 0)
        return;
    // Until the channel count is known the line is sized for mono; setting it rebuilds the line.
    m_echo.prepare(m_samplerateHz, std::max<int16_t>(m_channels, 1), m_echoLengthMs, m_echoAmp);
}

void clsDSP::InitPhaseShift() noexcept
{
    if (m_samplerateHz == 0)
        return;
    m_phaser.prepare(m_samplerateHz, m_phaseDry, m_phaseWet, m_phaseFeedback, m_phaseSweepRateHz, m_phaseSweepRangeOctaves,
                     std::max(m_phaseFrequencyHz, kMinPhaseFrequencyHz));
}

void clsDSP::InitEqualizer() noexcept
{
    if (m_samplerateHz == 0)
        return;
    m_equalizer.prepare(m_samplerateHz, std::max<int16_t>(m_channels, 1));
}

void clsDSP::ProcessSamples(std::span<int16_t> intSamples) noexcept
{
    if (m_samplerateHz == 0 || m_channels == 0)
        return;
    const int channels = m_channels;
    const auto samples = intSamples.first(intSamples.size() / static_cast<size_t>(channels) * static_cast<size_t>(channels));

    // Fixed order whatever the bit values: amplifier, echo, phase shifter, equaliser.
    if (m_effectsUsed & Amplify)
        AmplifierEffect::process(samples, m_amplifyDB);
    if (m_effectsUsed & Echo)
        m_echo.process(samples);
    PhaserEffect* phaser = (m_effectsUsed & PhaseShift) ? &m_phaser : nullptr;
    EqualizerEffect* equalizer = (m_effectsUsed & Equalizer) ? &m_equalizer : nullptr;
    const size_t frames = samples.size() / static_cast<size_t>(channels);
    if ((phaser || equalizer) && frames > 0) {
        if (channels == 2)
            runPipeline<2>(samples.data(), frames, phaser, equalizer);
        else
            runPipeline<1>(samples.data(), frames, phaser, equalizer);
    }
}

} // namespace tarvendo
