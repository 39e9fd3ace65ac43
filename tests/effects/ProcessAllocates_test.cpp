// ProcessSamples runs in the capture path: it must allocate nothing. Every
// operator new of this executable counts, so the count around the calls
// shows any allocation, however deep.
#include "CountingNew.h"
#include "clsDSP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {
using tarvendo::clsDSP;
namespace allocations = tarvendo::testing::allocations;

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
            const long before = allocations::total.load();
            for (int k = 0; k < 20; ++k) {
                for (auto& s : buffer)
                    s = static_cast<int16_t>(static_cast<int>(rng() % 40001) - 20000);
                // Capture-sized buffers and odd pieces, a part frame included.
                dsp.ProcessSamples(buffer);
                dsp.ProcessSamples(std::span(buffer).first(static_cast<size_t>(k) * 7 + 1));
                // A band slider moved during the take.
                dsp.setEqualizerBandGainDB(k % bands, float(k % 25 - 12));
            }
            const long after = allocations::total.load();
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
    const long before = allocations::total.load();
    dsp.setEchoLength(250);
    EXPECT_GT(allocations::total.load() - before, 0);
}

} // namespace
