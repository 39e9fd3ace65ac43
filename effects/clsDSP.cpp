#include "clsDSP.h"

#include "EffectsPipeline.h"
#include "RaisedError.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvendo {

namespace {
constexpr int kErrSetting = 32000;
constexpr float kPi = 3.1415927f;
// The sweep is designed from at least this base: at 0 Hz the all-pass
// stages lose their damping, below it they grow without bound.
constexpr float kMinPhaseFrequencyHz = 1.0f;

static_assert(EffectsPipeline::kMaxChannels == 2 && EffectsPipeline::kStages == 4, "state layouts must match");

void requireInRange(int64_t value, int64_t lowest, int64_t highest, const char* text)
{
    if (value < lowest || value > highest)
        throw RaisedError(kErrSetting, text);
}
} // namespace

clsDSP::clsDSP()
    : eqGains(static_cast<size_t>(m_eqBands), 0.0f)
{
    for (auto& bank : eqFilters)
        bank.resize(static_cast<size_t>(m_eqBands));
}

void clsDSP::setSamplerate(int32_t lngSR)
{
    requireInRange(lngSR, 1, 96000, "invalid samplerate");
    m_samplerateHz = lngSR;
    InitEffects();
}

void clsDSP::setChannels(int16_t intCh)
{
    requireInRange(intCh, 1, kMaxChannels, "invalid channels");
    m_channels = intCh;
    InitEffects();
}

void clsDSP::setEchoLength(int32_t lngMS)
{
    m_echoLengthMs = lngMS;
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
    if (Index < 0 || Index >= m_eqBands)
        return 0;
    return static_cast<int32_t>(std::nearbyint(eqFilters[0][static_cast<size_t>(Index)].Frequency()));
}

float clsDSP::EqualizerBandGainDB(int32_t Index) const noexcept
{
    if (Index < 0 || Index >= m_eqBands)
        return 0.0f;
    return eqGains[static_cast<size_t>(Index)];
}

void clsDSP::setEqualizerBandGainDB(int32_t Index, float gain_db) noexcept
{
    if (Index < 0 || Index >= m_eqBands)
        return;
    eqGains[static_cast<size_t>(Index)] = gain_db;
    InitEqualizer();
}

void clsDSP::setEqualizerBands(int32_t lngBands)
{
    requireInRange(lngBands, 1, 10, "Out Of Bounds!");
    const auto n = static_cast<size_t>(lngBands);
    std::vector<float> gains(n, 0.0f);
    std::array<std::vector<IIRFilter>, kMaxChannels> banks{std::vector<IIRFilter>(n), std::vector<IIRFilter>(n)};
    m_eqBands = lngBands;
    eqGains.swap(gains);
    eqFilters.swap(banks);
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
    const double cells = std::nearbyint(m_samplerateHz / 1000.0 * m_echoLengthMs);
    const auto frames = cells > 0 ? static_cast<size_t>(cells) : size_t{0};
    const auto channels = static_cast<size_t>(std::max<int16_t>(m_channels, 1));
    std::vector<int16_t> line(frames * channels, 0);
    echoBuffer.swap(line);
    echoGain = m_echoAmp;
    echoPos = 0;
}

void clsDSP::InitPhaseShift() noexcept
{
    if (m_samplerateHz == 0)
        return;
    const float baseHz = m_phaseFrequencyHz > kMinPhaseFrequencyHz ? m_phaseFrequencyHz : kMinPhaseFrequencyHz;
    const double fs = m_samplerateHz;
    const double p = std::pow(2.0, static_cast<double>(m_phaseSweepRangeOctaves));
    sweepMin = static_cast<float>(baseHz * static_cast<double>(kPi) / fs);
    sweepMax = static_cast<float>(baseHz * static_cast<double>(kPi) * p / fs);
    sweepStep = static_cast<float>(std::pow(p, 2.0 * m_phaseSweepRateHz / fs));
    sweepFactor = sweepStep;
    sweep = sweepMin;
}

void clsDSP::InitEqualizer() noexcept
{
    if (m_samplerateHz == 0)
        return;
    const double fs = m_samplerateHz;
    const double topHz = std::nearbyint(fs / 3.0);
    const int32_t n = m_eqBands;
    const float bwOctaves = static_cast<float>(std::log(topHz / 80.0) / 4.0);
    for (int32_t i = 0; i < n; ++i) {
        // One band sits at the geometric middle of 80 Hz .. top.
        const double position = n > 1 ? static_cast<double>(i) / (n - 1) : 0.5;
        const float centreHz = static_cast<float>(80.0 * std::pow(topHz / 80.0, position));
        for (auto& bank : eqFilters)
            bank[static_cast<size_t>(i)].CreateBiquadIIR(IIRFilter::Peaking, eqGains[static_cast<size_t>(i)], centreHz,
                                                         static_cast<float>(fs), bwOctaves);
    }
}

void clsDSP::ProcessSamples(std::span<int16_t> intSamples) noexcept
{
    if (m_samplerateHz == 0 || m_channels == 0)
        return;
    const auto channels = static_cast<size_t>(m_channels);
    const auto samples = intSamples.first(intSamples.size() / channels * channels);

    EffectsPipeline p;
    if (m_effectsUsed & Amplify) {
        p.amplify = true;
        p.amplifyFactor = static_cast<float>(std::pow(10.0, static_cast<float>(m_amplifyDB) / 20.0));
    }
    if (m_effectsUsed & Echo) {
        p.echo = true;
        p.echoLine = echoBuffer;
        p.echoPos = echoPos;
        p.echoGain = echoGain;
    }
    if (m_effectsUsed & PhaseShift) {
        p.phaser = true;
        p.dry = m_phaseDry;
        p.wet = m_phaseWet;
        p.feedback = m_phaseFeedback;
        p.sweep = sweep;
        p.sweepFactor = sweepFactor;
        p.sweepMin = sweepMin;
        p.sweepMax = sweepMax;
        p.sweepStep = sweepStep;
        std::memcpy(p.apIn, apIn, sizeof apIn);
        std::memcpy(p.apOut, apOut, sizeof apOut);
    }
    if (m_effectsUsed & Equalizer) {
        p.bands = static_cast<size_t>(m_eqBands);
        for (size_t b = 0; b < p.bands; ++b) {
            p.design[b] = eqFilters[0][b].coefficients();
            for (size_t ch = 0; ch < channels; ++ch)
                p.state[ch][b] = eqFilters[ch][b].state();
        }
    }
    if (!p.amplify && !p.echo && !p.phaser && p.bands == 0)
        return;

    p.run(samples, m_channels);

    echoPos = p.echoPos;
    if (p.phaser) {
        sweep = p.sweep;
        sweepFactor = p.sweepFactor;
        std::memcpy(apIn, p.apIn, sizeof apIn);
        std::memcpy(apOut, p.apOut, sizeof apOut);
    }
    for (size_t b = 0; b < p.bands; ++b)
        for (size_t ch = 0; ch < channels; ++ch)
            eqFilters[ch][b].setState(p.state[ch][b]);
}

} // namespace tarvendo
