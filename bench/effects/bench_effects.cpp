// Throughput of the live effects at 44100 Hz stereo, in capture-sized
// buffers, reported as seconds of audio processed per second.
#include "clsDSP.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int32_t kRateHz = 44100;
constexpr int16_t kChannels = 2;
constexpr size_t kBufferSamples = 10240 / sizeof(int16_t);
constexpr size_t kSignalBuffers = 64; // ~3.7 s of varied input, so no buffer repeats too soon

std::vector<int16_t> noise()
{
    std::mt19937 rng(1234);
    std::normal_distribution<double> dist(0.0, 6000.0);
    std::vector<int16_t> v(kBufferSamples * kSignalBuffers);
    for (auto& s : v)
        s = static_cast<int16_t>(std::clamp(dist(rng), -32768.0, 32767.0));
    return v;
}

void run(benchmark::State& state, int32_t effects, int16_t channels = kChannels)
{
    tarvendo::clsDSP dsp;
    dsp.setSamplerate(kRateHz);
    dsp.setChannels(channels);
    dsp.setAmplifyDB(3);
    dsp.setEchoLength(100);
    dsp.setEchoAmp(0.4f);
    const float gainsDB[] = {3, -2, 1, 0, 2, -3, 4};
    for (int32_t i = 0; i < 7; ++i)
        dsp.setEqualizerBandGainDB(i, gainsDB[i]);
    dsp.setEffectsUsed(effects);

    const std::vector<int16_t> source = noise();
    std::vector<int16_t> buffer(kBufferSamples);
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(next * kBufferSamples), kBufferSamples, buffer.begin());
        next = (next + 1) % kSignalBuffers;
        state.ResumeTiming();
        dsp.ProcessSamples(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    const double bufferSeconds = static_cast<double>(kBufferSamples) / channels / kRateHz;
    state.counters["audio_s_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * bufferSeconds, benchmark::Counter::kIsRate);
}

using E = tarvendo::clsDSP;
void BM_Amplify(benchmark::State& s) { run(s, E::Amplify); }
void BM_Echo(benchmark::State& s) { run(s, E::Echo); }
void BM_PhaseShift(benchmark::State& s) { run(s, E::PhaseShift); }
void BM_Equalizer7(benchmark::State& s) { run(s, E::Equalizer); }
void BM_WholeChain(benchmark::State& s) { run(s, E::Amplify | E::Echo | E::PhaseShift | E::Equalizer); }
void BM_PhaserEq(benchmark::State& s) { run(s, E::PhaseShift | E::Equalizer); }
BENCHMARK(BM_PhaserEq);

BENCHMARK(BM_Amplify);
BENCHMARK(BM_Echo);
BENCHMARK(BM_PhaseShift);
BENCHMARK(BM_Equalizer7);
BENCHMARK(BM_WholeChain);
void BM_WholeChainMono(benchmark::State& s) { run(s, E::Amplify | E::Echo | E::PhaseShift | E::Equalizer, 1); }
BENCHMARK(BM_WholeChainMono);

} // namespace

BENCHMARK_MAIN();
