// The display's cost per 25 ms tick. Goal: a whole recording tick under 1% of its period
// (250 us), so the display never competes with the audio.
#include "DisplayRefresh.h"
#include "LevelMeter.h"
#include "StatusText.h"
#include "PictureBox.h"
#include "clsDraw.h"
#include "clsFourier.h"
#include "clsSmooth.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#ifdef TARVENDO_BENCH_FFTW
#include <fftw3.h>
#endif

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarvendo;

namespace {

// One captured buffer: 10240 bytes of stereo, a tone on the left, noise on the right.
std::vector<int16_t> capturedBuffer()
{
    std::vector<int16_t> samples(5120);
    std::mt19937 random(1);
    std::uniform_int_distribution<int> noise(-4000, 4000);
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
        samples[2 * frame] = int16_t(std::lround(20000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * double(frame) / 44100.0)));
        samples[2 * frame + 1] = int16_t(noise(random));
    }
    return samples;
}

// The spectrum's use of the transform: 1024 windowed writes, the transform, 513 magnitudes.
void SpectrumTransform(benchmark::State& state)
{
    const std::vector<int16_t> samples = capturedBuffer();
    clsFourier fourier;
    fourier.setNumberOfSamples(1024);
    fourier.setWithTimeWindow(1);
    for (auto _ : state) {
        for (int32_t i = 0; i < 1024; ++i)
            fourier.setRealIn(i + 1, double(samples[std::size_t(i)]));
        double sum = 0.0;
        for (int32_t k = 1; k <= 513; ++k)
            sum += fourier.ComplexOut(k);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["Timing_ms"] = double(fourier.Timing()); // the class's own figure, last transform
}
BENCHMARK(SpectrumTransform)->Unit(benchmark::kMicrosecond);

// The transform alone: one write per call keeps the recompute flag set, so every read transforms.
void TransformOnly(benchmark::State& state)
{
    clsFourier fourier;
    fourier.setNumberOfSamples(1024);
    for (int32_t i = 1; i <= 1024; ++i)
        fourier.setRealIn(i, double(i % 97));
    for (auto _ : state) {
        fourier.setImagIn(1, 0.0);
        benchmark::DoNotOptimize(fourier.RealOut(1));
    }
}
BENCHMARK(TransformOnly)->Unit(benchmark::kMicrosecond);

#ifdef TARVENDO_BENCH_FFTW
// For scale only: FFTW's planned 1024-point complex transform (FFTW_MEASURE).
void FftwComplex1024(benchmark::State& state)
{
    const std::vector<int16_t> samples = capturedBuffer();
    fftw_complex* in = fftw_alloc_complex(1024);
    fftw_complex* out = fftw_alloc_complex(1024);
    fftw_plan plan = fftw_plan_dft_1d(1024, in, out, FFTW_BACKWARD, FFTW_MEASURE); // +i exponent
    for (int i = 0; i < 1024; ++i) {
        in[i][0] = samples[std::size_t(i)];
        in[i][1] = 0.0;
    }
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::DoNotOptimize(out[1][0]);
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
}
BENCHMARK(FftwComplex1024)->Unit(benchmark::kMicrosecond);
#endif

// The main window's four boxes at their pixel sizes, and its display objects.
struct Display {
    PictureBox picFreq, picAmpl, picVUL, picVUR;
    clsDraw clsVisual;
    clsSmooth clsSmoothL, clsSmoothR;
    DisplayRefresh refresh{picFreq, picAmpl, picVUL, picVUR, clsVisual, clsSmoothL, clsSmoothR};
    std::filesystem::path file;

    Display()
    {
        for (PictureBox* box : {&picFreq, &picAmpl}) {
            box->resize(103, 22);
            box->setBackColor(0x000000);
            box->setFillColor(0x000000);
            box->setFillSolid(true);
        }
        picVUL.resize(246, 13);
        picVUR.resize(246, 13);
        clsSmoothL.SmoothNew(3);
        clsSmoothR.SmoothNew(3);
        file = std::filesystem::temp_directory_path() / ("tarvendo-bench-" + std::to_string(::getpid()) + ".wav");
        std::ofstream(file, std::ios::binary) << std::string(5000000, '\0');
    }
    ~Display() { std::filesystem::remove(file); }
};

// One whole recording tick: waveform, spectrum, two meters, file size and both texts.
void RecordingTick(benchmark::State& state)
{
    const std::vector<int16_t> buffer = capturedBuffer();
    Display display;
    int64_t recordedMs = 0;
    for (auto _ : state) {
        const StatusTexts& texts = display.refresh.recordingTick(buffer, 2, display.file, recordedMs += 25);
        benchmark::DoNotOptimize(texts.fileSize.data());
    }
}
BENCHMARK(RecordingTick)->Unit(benchmark::kMicrosecond);

// The same tick on a buffer that hits full scale on both channels: both clip lights drawn every tick.
void RecordingTickClipping(benchmark::State& state)
{
    std::vector<int16_t> buffer = capturedBuffer();
    buffer[100] = 32767;
    buffer[101] = -32768;
    Display display;
    int64_t recordedMs = 0;
    for (auto _ : state) {
        const StatusTexts& texts = display.refresh.recordingTick(buffer, 2, display.file, recordedMs += 25);
        benchmark::DoNotOptimize(texts.fileSize.data());
    }
}
BENCHMARK(RecordingTickClipping)->Unit(benchmark::kMicrosecond);

// The same with the boxes on screen (offscreen platform) and their repaint run after the tick.
void RecordingTickWithRepaint(benchmark::State& state)
{
    const std::vector<int16_t> buffer = capturedBuffer();
    Display display;
    for (PictureBox* box : {&display.picFreq, &display.picAmpl, &display.picVUL, &display.picVUR})
        box->show();
    QApplication::processEvents();
    int64_t recordedMs = 0;
    for (auto _ : state) {
        display.refresh.recordingTick(buffer, 2, display.file, recordedMs += 25);
        QApplication::processEvents();
    }
}
BENCHMARK(RecordingTickWithRepaint)->Unit(benchmark::kMicrosecond);

// The tick's parts, for where the time goes.
void TickWaveform(benchmark::State& state)
{
    const std::vector<int16_t> buffer = capturedBuffer();
    Display display;
    for (auto _ : state)
        display.clsVisual.DrawAmplitudes(buffer, display.picAmpl);
}
BENCHMARK(TickWaveform)->Unit(benchmark::kMicrosecond);

void TickSpectrum(benchmark::State& state)
{
    const std::vector<int16_t> buffer = capturedBuffer();
    Display display;
    for (auto _ : state)
        display.clsVisual.DrawFrequencies(buffer, display.picFreq);
}
BENCHMARK(TickSpectrum)->Unit(benchmark::kMicrosecond);

void TickMeters(benchmark::State& state)
{
    Display display;
    for (auto _ : state) {
        DrawLevelMeter(display.picVUL, 0.7f);
        DrawLevelMeter(display.picVUR, 0.3f);
    }
}
BENCHMARK(TickMeters)->Unit(benchmark::kMicrosecond);

// What the meters draw on top of their bars, both lit.
void TickMeterMarks(benchmark::State& state)
{
    Display display;
    for (auto _ : state) {
        for (PictureBox* box : {&display.picVUL, &display.picVUR}) {
            DrawPeakHold(*box, 0.8f);
            DrawClipMark(*box);
        }
    }
}
BENCHMARK(TickMeterMarks)->Unit(benchmark::kMicrosecond);

// The meters' share of the samples: peak and full-scale test of both channels in one pass each.
void TickChannelScan(benchmark::State& state)
{
    const std::vector<int16_t> buffer = capturedBuffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ScanChannel(buffer, 0, 2));
        benchmark::DoNotOptimize(ScanChannel(buffer, 1, 2));
    }
}
BENCHMARK(TickChannelScan)->Unit(benchmark::kMicrosecond);

void TickFileSizeAndTexts(benchmark::State& state)
{
    Display display;
    int64_t recordedMs = 0;
    for (auto _ : state) {
        std::string size = "文件大小: " + FormatFileSize(double(std::filesystem::file_size(display.file)), {});
        std::string length = "长度: " + FormatDuration(recordedMs += 25);
        benchmark::DoNotOptimize(size.data());
        benchmark::DoNotOptimize(length.data());
    }
}
BENCHMARK(TickFileSizeAndTexts)->Unit(benchmark::kMicrosecond);

void IdleTick(benchmark::State& state)
{
    Display display;
    for (auto _ : state)
        benchmark::DoNotOptimize(display.refresh.idleTick().length.data());
}
BENCHMARK(IdleTick)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
