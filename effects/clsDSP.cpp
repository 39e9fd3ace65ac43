#include "clsDSP.h"

#include "AmplifierEffect.h"
#include "RaisedError.h"
#include "Ranges.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tarvendo {

namespace {
constexpr int kErrSetting = 32000;

static_assert(PhaserEffect::kMaxChannels == EffectRanges::channels.highest &&
                  EqualizerEffect::kMaxChannels == EffectRanges::channels.highest,
              "every accepted channel count has its lanes");

void requireInRange(int32_t value, EffectRange<int32_t> range, const char* text)
{
    if (!range.contains(value))
        throw RaisedError(kErrSetting, text);
}

// The pipeline passes blocks of lanes only to functions that are always
// inlined (see SampleMath.h), so GCC's note on their ABI does not apply (the
// note comes where templates are instantiated: at the end of this file).
#pragma GCC diagnostic ignored "-Wpsabi"

// The phase shifter and the equaliser bands as stages of one pipeline over
// the frames: in step n stage j (the phaser, then band 0, band 1, ...) takes
// frame n - j, which stage j - 1 finished in step n - 1. Every stage still
// sees its frames in order, so the result is that of each effect over the
// whole buffer in turn. No stage waits for another within a step, so the
// processor overlaps the phaser's long serial chain with the equaliser, which
// runs all its lanes at once. Between bands the frames stay in flight, in
// registers; only the last band stores them.
template <int Channels, class Block>
[[gnu::always_inline]] inline void runStaggered(int16_t* samples, size_t frames, PhaserEffect* phaser,
                                                EqualizerEffect* equalizer) noexcept
{
    constexpr size_t channels = Channels;
    const size_t lag = phaser ? 1 : 0; // steps from a frame's phaser stage to its band 0
    const size_t bands = equalizer ? equalizer->bandCount() : 0;
    Block inFlight[EqualizerEffect::kMaxBlocks<Block>] = {};
    sample::Pair phased{}; // the frame the phaser gave, band 0's next
    // The phaser's state stays in registers for the buffer: in the object, which the
    // equaliser's stores might alias, every frame's feedback would wait on a store.
    PhaserEffect ownPhaser = phaser ? *phaser : PhaserEffect{};
    for (size_t step = 0; step < frames + lag + bands - 1; ++step) {
        sample::Pair next{};
        if (phaser && step < frames)
            next = ownPhaser.processFrame<Channels>(samples + step * channels);
        if (bands != 0 && step >= lag) {
            // Band b takes frame n - b (n = step - lag) when that frame exists;
            // after the last frame silence enters band 0, never to be stored.
            const size_t n = step - lag;
            sample::Pair entering{};
            if (n < frames)
                entering = phaser ? phased : sample::loadFrame<Channels>(samples + n * channels);
            equalizer->moveUpOneBand<Block, Channels>(inFlight, entering);
            const size_t first = n < frames ? 0 : n - frames + 1;
            const size_t last = std::min(n, bands - 1);
            equalizer->filterBands(inFlight, first, last);
            if (last + 1 == bands) {
                int16_t* done = samples + (n - last) * channels;
                for (size_t ch = 0; ch < channels; ++ch)
                    done[ch] = static_cast<int16_t>(equalizer->sampleInFlight(inFlight, last, ch));
            }
        }
        phased = next;
    }
    if (phaser)
        *phaser = ownPhaser;
}

// Every effect of a buffer in the fixed order, whatever the bit values:
// amplifier, echo, phase shifter, equaliser; a null effect is off. The
// amplifier and the echo work sample by sample, Lanes (double: one) at a time.
template <int Channels, class Lanes, class Block>
[[gnu::always_inline]] inline void runEffects(std::span<int16_t> samples, const int32_t* amplifyDB, EchoEffect* echo,
                                              PhaserEffect* phaser, EqualizerEffect* equalizer) noexcept
{
    if (amplifyDB)
        AmplifierEffect::process<Lanes>(samples, *amplifyDB);
    if (echo)
        echo->process<Lanes>(samples);
    const size_t frames = samples.size() / Channels;
    if ((phaser || equalizer) && frames > 0)
        runStaggered<Channels, Block>(samples.data(), frames, phaser, equalizer);
}

// The effects are built for three kinds of x86-64 processor, chosen once at
// run time, from the same code:
//   baseline  every x86-64 (SSE2): a sample at a time, equaliser blocks of two lanes (Pair)
//   AVX2      four samples at a time, blocks of four (Quad)
//   AVX-512   eight, blocks of eight (Oct), with mask registers for the selects
// Everything the effects call with lane vectors is inlined into each build.
// TARVENDO_EFFECTS_BUILD=baseline or =avx2 picks a lower build than the
// processor allows, so that tests check each one.
using Pipeline = void (*)(std::span<int16_t>, const int32_t*, EchoEffect*, PhaserEffect*, EqualizerEffect*) noexcept;

template <int Channels>
void runBaseline(std::span<int16_t> samples, const int32_t* amplifyDB, EchoEffect* echo, PhaserEffect* phaser,
                 EqualizerEffect* equalizer) noexcept
{
    runEffects<Channels, double, sample::Pair>(samples, amplifyDB, echo, phaser, equalizer);
}

#if defined(__x86_64__)
template <int Channels>
[[gnu::target("avx2")]] void runAvx2(std::span<int16_t> samples, const int32_t* amplifyDB, EchoEffect* echo,
                                     PhaserEffect* phaser, EqualizerEffect* equalizer) noexcept
{
    runEffects<Channels, sample::Quad, sample::Quad>(samples, amplifyDB, echo, phaser, equalizer);
}

template <int Channels>
[[gnu::target("avx512f,avx512vl")]] void runAvx512(std::span<int16_t> samples, const int32_t* amplifyDB, EchoEffect* echo,
                                                   PhaserEffect* phaser, EqualizerEffect* equalizer) noexcept
{
    runEffects<Channels, sample::Oct, sample::Oct>(samples, amplifyDB, echo, phaser, equalizer);
}
#endif

template <int Channels> Pipeline choosePipeline() noexcept
{
#if defined(__x86_64__)
    const char* wanted = std::getenv("TARVENDO_EFFECTS_BUILD");
    const bool baseline = wanted && std::strcmp(wanted, "baseline") == 0;
    const bool avx2 = wanted && std::strcmp(wanted, "avx2") == 0;
    if (!baseline && !avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
        return &runAvx512<Channels>;
    if (!baseline && __builtin_cpu_supports("avx2"))
        return &runAvx2<Channels>;
#endif
    return &runBaseline<Channels>;
}

template <int Channels>
void runPipeline(std::span<int16_t> samples, const int32_t* amplifyDB, EchoEffect* echo, PhaserEffect* phaser,
                 EqualizerEffect* equalizer) noexcept
{
    static const Pipeline chosen = choosePipeline<Channels>();
    chosen(samples, amplifyDB, echo, phaser, equalizer);
}
} // namespace

clsDSP::clsDSP() = default;

void clsDSP::setSamplerate(int32_t lngSR)
{
    requireInRange(lngSR, EffectRanges::samplerateHz, "invalid samplerate");
    m_samplerateHz = lngSR;
    InitEffects();
}

void clsDSP::setChannels(int16_t intCh)
{
    requireInRange(intCh, EffectRanges::channels, "invalid channels");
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
    const float most = EffectRanges::echoAmp.highest;
    m_echoAmp = std::isnan(sngAmp) ? 0.0f : std::clamp(sngAmp, -most, most);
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
    if (m_channels == 0) {
        InitEqualizer(); // nothing has run yet: no state to keep
        return;
    }
    // Only this band's response changes; the filters keep their state, so a
    // slider moved during a take leaves no click in the file.
    m_equalizer.retune(static_cast<size_t>(Index), m_samplerateHz);
}

void clsDSP::setEqualizerBands(int32_t lngBands)
{
    requireInRange(lngBands, EffectRanges::equalizerBands, "Out Of Bounds!");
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
                     std::max(m_phaseFrequencyHz, EffectRanges::kLowestSweepBaseHz));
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

    const int32_t* amplifyDB = (m_effectsUsed & Amplify) ? &m_amplifyDB : nullptr;
    EchoEffect* echo = (m_effectsUsed & Echo) ? &m_echo : nullptr;
    PhaserEffect* phaser = (m_effectsUsed & PhaseShift) ? &m_phaser : nullptr;
    EqualizerEffect* equalizer = (m_effectsUsed & Equalizer) ? &m_equalizer : nullptr;
    if (samples.empty() || !(amplifyDB || echo || phaser || equalizer))
        return;
    if (channels == 2)
        runPipeline<2>(samples, amplifyDB, echo, phaser, equalizer);
    else
        runPipeline<1>(samples, amplifyDB, echo, phaser, equalizer);
}

} // namespace tarvendo
