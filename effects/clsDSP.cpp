#include "clsDSP.h"

#include "RaisedError.h"
#include "SampleMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tarvendo {

namespace {
constexpr int kErrSetting = 32000;
constexpr float kPi = 3.1415927f;
// The sweep is designed from at least this base: at 0 Hz the all-pass
// stages lose their damping, below it they grow without bound.
constexpr float kMinPhaseFrequencyHz = 1.0f;

inline int16_t ClipSample(int32_t v) noexcept
{
    return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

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
    const float baseHz = std::max(m_phaseFrequencyHz, kMinPhaseFrequencyHz);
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
    const size_t frames = intSamples.size() / static_cast<size_t>(m_channels);
    const auto samples = intSamples.first(frames * static_cast<size_t>(m_channels));

    if (m_effectsUsed & Amplify)
        ApplyAmplify(samples);
    if (m_effectsUsed & Echo)
        ApplyEcho(samples);
    const bool phaser = (m_effectsUsed & PhaseShift) != 0;
    const bool equalizer = (m_effectsUsed & Equalizer) != 0;
    if (phaser || equalizer) {
        if (m_channels == 2)
            ApplyPhaseShiftAndEqualizer<2>(samples, phaser, equalizer);
        else
            ApplyPhaseShiftAndEqualizer<1>(samples, phaser, equalizer);
    }
}

void clsDSP::ApplyAmplify(std::span<int16_t> samples) const noexcept
{
    const float factor = static_cast<float>(std::pow(10.0, static_cast<float>(m_amplifyDB) / 20.0));
    for (int16_t& s : samples)
        s = static_cast<int16_t>(sample::clipToSample(s * static_cast<double>(factor)));
}

void clsDSP::ApplyEcho(std::span<int16_t> samples) noexcept
{
    if (echoBuffer.empty())
        return; // no delay: nothing to add
    const double gain = echoGain;
    const size_t cells = echoBuffer.size();
    size_t done = 0;
    while (done < samples.size()) {
        // Run up to the end of the samples or of the line, whichever comes first.
        const size_t run = std::min(samples.size() - done, cells - echoPos);
        int16_t* x = samples.data() + done;
        int16_t* line = echoBuffer.data() + echoPos;
        for (size_t i = 0; i < run; ++i) {
            const int16_t out = ClipSample(int32_t{x[i]} + line[i]);
            x[i] = out;
            line[i] = static_cast<int16_t>(sample::roundEven(out * gain)); // |gain| <= 0.9 keeps it in range
        }
        done += run;
        echoPos += run;
        if (echoPos == cells)
            echoPos = 0;
    }
}

namespace {
using sample::Pair;

constexpr size_t kMaxBands = 10;
constexpr size_t kMaxLanes = kMaxBands * 2;

template <class T> inline T loadLanes(const double* p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> inline void storeLanes(double* p, T v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

// One frame of samples as one lane per channel: double for mono, Pair for stereo.
template <class T> inline T loadFrame(const int16_t* s) noexcept
{
    if constexpr (sizeof(T) == sizeof(double))
        return s[0];
    else
        return T{static_cast<double>(s[0]), static_cast<double>(s[1])};
}

template <class T> inline void storeFrame(int16_t* s, T v) noexcept
{
    if constexpr (sizeof(T) == sizeof(double)) {
        s[0] = static_cast<int16_t>(v);
    } else {
        s[0] = static_cast<int16_t>(v[0]);
        s[1] = static_cast<int16_t>(v[1]);
    }
}

// The phase shifter's four all-pass stages, one lane per channel, fed back
// from the last stage and mixed dry/wet. Stored values are floats held in
// doubles.
template <class T> struct AllPassChain {
    static constexpr int kStages = 4;
    T in[kStages];  // previous input of each stage
    T out[kStages]; // previous output of each stage

    // One frame of samples in, one out; c is the frame's all-pass coefficient.
    T run(T samples, double c, double feedback, double dry, double wet) noexcept
    {
        const T x = sample::toUnit(samples);
        T v = x + feedback * out[kStages - 1];
        for (int k = 0; k < kStages; ++k) {
            // y[n] = c * (v[n] + y[n-1]) - v[n-1]
            const T y = c * (v + out[k]) - in[k];
            in[k] = sample::asStored(v);
            out[k] = sample::asStored(y);
            v = out[k];
        }
        return sample::clipToSample((dry * x + wet * out[kStages - 1]) * 32767.0);
    }
};

// Every equaliser filter of every channel as one lane: lane = band * CH + ch.
// Stored values are floats held in doubles.
struct EqLanes {
    alignas(16) double b0[kMaxLanes], b1[kMaxLanes], b2[kMaxLanes], a1[kMaxLanes], a2[kMaxLanes];
    alignas(16) double x1[kMaxLanes], x2[kMaxLanes], y1[kMaxLanes], y2[kMaxLanes];

    // Lane l takes in[l] and leaves its output in out[l + CH], the next
    // band's input. The lanes are independent of each other, so they run in
    // pairs; T is double for one lane at a time or Pair for two.
    template <class T, int CH> void run(size_t l, const double* in, double* out) noexcept
    {
        const T x = sample::toUnit(loadLanes<T>(in + l));
        const T y = loadLanes<T>(b0 + l) * x + loadLanes<T>(b1 + l) * loadLanes<T>(x1 + l) +
                    loadLanes<T>(b2 + l) * loadLanes<T>(x2 + l) - loadLanes<T>(a1 + l) * loadLanes<T>(y1 + l) -
                    loadLanes<T>(a2 + l) * loadLanes<T>(y2 + l);
        const T stored = sample::asStored(y);
        storeLanes(x2 + l, loadLanes<T>(x1 + l));
        storeLanes(x1 + l, sample::asStored(x));
        storeLanes(y2 + l, loadLanes<T>(y1 + l));
        storeLanes(y1 + l, stored);
        storeLanes(out + l + CH, sample::unitToSample(stored));
    }
};
} // namespace

// The phase shifter and the equaliser bands as one pipeline. The bands run in
// cascade as if each went over the whole buffer in turn, but skewed: in step n
// band b works on frame n - b, so within a step all bands and channels are
// independent and their recurrences overlap instead of waiting on each other.
template <int CH>
void clsDSP::ApplyPhaseShiftAndEqualizer(std::span<int16_t> samples, bool phaser, bool equalizer) noexcept
{
    using Frame = std::conditional_t<CH == 2, Pair, double>;
    const size_t frames = samples.size() / CH;
    if (frames == 0)
        return;
    const size_t bands = equalizer ? static_cast<size_t>(m_eqBands) : 0;
    const size_t lanes = bands * CH;
    // Lanes run in pairs; an odd count gets a silent partner whose state is thrown away.
    const size_t lanePairs = (lanes + 1) / 2;

    EqLanes eq{};
    for (size_t b = 0; b < bands; ++b)
        for (size_t ch = 0; ch < CH; ++ch) {
            const IIRFilter& f = eqFilters[ch][b];
            const auto k = f.coefficients();
            const auto st = f.state();
            const size_t l = b * CH + ch;
            eq.b0[l] = k.b0, eq.b1[l] = k.b1, eq.b2[l] = k.b2, eq.a1[l] = k.a1, eq.a2[l] = k.a2;
            eq.x1[l] = st.x1, eq.x2[l] = st.x2, eq.y1[l] = st.y1, eq.y2[l] = st.y2;
        }

    AllPassChain<Frame> chain;
    for (int k = 0; k < kStages; ++k)
        for (int ch = 0; ch < CH; ++ch) {
            reinterpret_cast<double*>(&chain.in[k])[ch] = apIn[ch][k];
            reinterpret_cast<double*>(&chain.out[k])[ch] = apOut[ch][k];
        }
    const double dry = m_phaseDry;
    const double wet = m_phaseWet;
    const double feedback = m_phaseFeedback;

    // Band b's input sits at lane b * CH; the last band's output at lanes.
    alignas(16) double pipeA[kMaxLanes + 4] = {};
    alignas(16) double pipeB[kMaxLanes + 4] = {};
    double* in = pipeA;
    double* out = pipeB;
    int16_t* s = samples.data();
    // With the phaser on, band 0 takes the frame the phaser finished in the
    // previous step, so the phaser's long serial chain runs beside the bands'
    // work of the same step instead of before it.
    const size_t lag = phaser ? 1 : 0;
    const size_t steps = frames + (bands > 0 ? lag + bands - 1 : 0);
    for (size_t n = 0; n < steps; ++n) {
        if (!phaser && n < frames)
            storeLanes(in, loadFrame<Frame>(s + n * CH));
        if (phaser && n < frames) {
            const double w = sweep;
            const double c = (1.0 - w) / (1.0 + w); // the frame's all-pass coefficient
            const Frame y = chain.run(loadFrame<Frame>(s + n * CH), c, feedback, dry, wet);
            if (bands == 0)
                storeFrame(s + n * CH, y);
            else
                storeLanes(out, y); // band 0's input in the next step; the bands' lanes leave it alone
            sweep = static_cast<float>(w * sweepFactor);
            if (sweep > sweepMax)
                sweepFactor = static_cast<float>(1.0 / sweepStep);
            else if (sweep < sweepMin)
                sweepFactor = sweepStep;
        }
        if (bands > 0 && n >= lag) {
            // Bands with a frame to work on: m - b within 0..frames-1.
            const size_t m = n - lag;
            const size_t firstBand = m >= frames ? m - frames + 1 : 0;
            const size_t lastBand = std::min(bands - 1, m);
            if (firstBand == 0 && lastBand == bands - 1) {
                for (size_t p = 0; p < lanePairs; ++p)
                    eq.run<Pair, CH>(2 * p, in, out);
            } else {
                for (size_t l = firstBand * CH; l < (lastBand + 1) * CH; ++l)
                    eq.run<double, CH>(l, in, out);
            }
            if (lastBand == bands - 1)
                storeFrame(s + (m - lastBand) * CH, loadLanes<Frame>(out + lanes));
        }
        std::swap(in, out);
    }

    for (size_t b = 0; b < bands; ++b)
        for (size_t ch = 0; ch < CH; ++ch) {
            const size_t l = b * CH + ch;
            eqFilters[ch][b].setState({static_cast<float>(eq.x1[l]), static_cast<float>(eq.x2[l]),
                                       static_cast<float>(eq.y1[l]), static_cast<float>(eq.y2[l])});
        }
    for (int k = 0; k < kStages; ++k)
        for (int ch = 0; ch < CH; ++ch) {
            apIn[ch][k] = static_cast<float>(reinterpret_cast<const double*>(&chain.in[k])[ch]);
            apOut[ch][k] = static_cast<float>(reinterpret_cast<const double*>(&chain.out[k])[ch]);
        }
}

} // namespace tarvendo
