// ProcessSamples runs in the capture path: it must allocate nothing. Every
// operator new of this executable counts, so the count around the calls
// shows any allocation, however deep.
#include "clsDSP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t bytes)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

// These replacements are the allocation functions: GCC takes their free() for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new[](std::size_t bytes)
{
    return operator new(bytes);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {
using tarvendo::clsDSP;

TEST(ProcessSamples, AllocatesNothingPerBuffer)
{
    for (int16_t channels : {1, 2}) {
        for (int32_t bands : {1, 7, 10}) {
            clsDSP dsp;
            dsp.setSamplerate(44100);
            dsp.setChannels(channels);
            dsp.setEqualizerBands(bands);
            for (int32_t i = 0; i < bands; ++i)
                dsp.setEqualizerBandGainDB(i, float(2 * i - 6));
            dsp.setEchoLength(40);
            dsp.setEffectsUsed(clsDSP::Amplify | clsDSP::Echo | clsDSP::PhaseShift | clsDSP::Equalizer);

            std::mt19937 rng(7);
            std::vector<int16_t> buffer(5120);
            const long before = g_allocations.load();
            for (int k = 0; k < 20; ++k) {
                for (auto& s : buffer)
                    s = static_cast<int16_t>(static_cast<int>(rng() % 40001) - 20000);
                // Capture-sized buffers and odd pieces, a part frame included.
                dsp.ProcessSamples(buffer);
                dsp.ProcessSamples(std::span(buffer).first(static_cast<size_t>(k) * 7 + 1));
            }
            const long after = g_allocations.load();
            EXPECT_EQ(after - before, 0) << channels << " channels, " << bands << " bands";
        }
    }
}

// The counter does see allocations, so a zero above means something.
TEST(ProcessSamples, CounterSeesASettingThatAllocates)
{
    clsDSP dsp;
    dsp.setSamplerate(44100);
    dsp.setChannels(2);
    const long before = g_allocations.load();
    dsp.setEchoLength(250);
    EXPECT_GT(g_allocations.load() - before, 0);
}

} // namespace
