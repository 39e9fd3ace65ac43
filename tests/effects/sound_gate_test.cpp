// The sound-started take's gate on made-up buffers: what reaches the file, when
// it waits, what pre-roll goes ahead of the sound.
#include "CountingNew.h"
#include "SoundGate.h"
#include "TestSeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {
using tarvendo::SoundGate;
using tarvendo::VoiceStart;
namespace allocations = tarvendo::testing::allocations;

// At 1000 Hz a millisecond is a frame: hold 20 frames, pre-roll 10, sound from 328 (-40 dBFS).
constexpr int32_t kRate = 1000;
constexpr size_t kHold = 20;
constexpr size_t kPreRoll = 10;
constexpr int16_t kPeak = 328;
const VoiceStart kVoice{-40.0, 0.020, 0.010};

using Samples = std::vector<int16_t>;
using Range = std::pair<size_t, size_t>; // frames [first, last)

// Quiet samples, each frame told apart from its neighbours, up to one below the peak.
int16_t quietSample(size_t frame, size_t channel)
{
    const int v = int((frame * 37 + channel * 101) % size_t(2 * kPeak - 1)) - (kPeak - 1);
    return int16_t(v);
}

Samples quietSignal(size_t frames, size_t channels)
{
    Samples s(frames * channels);
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c)
            s[f * channels + c] = quietSample(f, c);
    return s;
}

// The input's frames in the given ranges, one after the other.
Samples framesIn(const Samples& input, size_t channels, const std::vector<Range>& ranges)
{
    Samples out;
    for (const auto& [first, last] : ranges)
        out.insert(out.end(), input.begin() + std::ptrdiff_t(first * channels),
                   input.begin() + std::ptrdiff_t(last * channels));
    return out;
}

struct Fed {
    Samples out;
    std::vector<size_t> opened; // buffers, by index, where sound ended a wait
    std::vector<size_t> closed; // buffers where the hold ran out
    std::vector<size_t> pieces; // pieces of each buffer
    bool waitingAtEnd = false;
};

// The input in buffers of the given frame counts (the last one takes what is left).
Fed feed(SoundGate& gate, const Samples& input, size_t channels, const std::vector<size_t>& bufferFrames)
{
    Fed fed;
    fed.waitingAtEnd = gate.waiting();
    size_t at = 0;
    for (size_t i = 0; at < input.size(); ++i) {
        const size_t n = i < bufferFrames.size() ? bufferFrames[i] * channels : input.size() - at;
        const auto out = gate.process(std::span<const int16_t>(input).subspan(at, std::min(n, input.size() - at)));
        at += n;
        for (const auto piece : out) {
            EXPECT_FALSE(piece.empty()) << "buffer " << i;
            fed.out.insert(fed.out.end(), piece.begin(), piece.end());
        }
        if (out.opened)
            fed.opened.push_back(i);
        if (out.closed)
            fed.closed.push_back(i);
        EXPECT_FALSE(out.opened && out.closed) << "buffer " << i;
        EXPECT_EQ(gate.waiting(), out.closed || (!out.opened && fed.waitingAtEnd)) << "buffer " << i;
        fed.pieces.push_back(out.count);
        fed.waitingAtEnd = gate.waiting();
    }
    return fed;
}

std::string framesText(const Samples& s, size_t channels)
{
    return std::to_string(s.size() / channels) + " frames";
}

class SoundGateChannels : public ::testing::TestWithParam<int16_t> {};

TEST_P(SoundGateChannels, SilenceOnlyWritesNothing)
{
    const size_t channels = size_t(GetParam());
    Samples input = quietSignal(200, channels);
    input[channels * 50] = kPeak - 1; // as loud as quiet gets, on every channel
    input[channels * 90 + channels - 1] = -(kPeak - 1);
    for (size_t frames : {size_t(1), size_t(7), size_t(64), size_t(200)}) {
        SoundGate gate;
        gate.prepare(kVoice, kRate, int16_t(channels));
        ASSERT_TRUE(gate.waiting());
        const Fed fed = feed(gate, input, channels, std::vector<size_t>(200, frames));
        EXPECT_TRUE(fed.out.empty()) << frames << "-frame buffers: " << framesText(fed.out, channels);
        EXPECT_TRUE(fed.opened.empty());
        EXPECT_TRUE(fed.closed.empty());
        EXPECT_TRUE(fed.waitingAtEnd);
    }
}

// Sound after silence: the last pre-roll frames, then the whole buffer with the sound.
struct OpeningCase {
    const char* name;
    std::vector<size_t> quietBuffers; // frames of each buffer before the one with the sound
    size_t expectPieces;              // pre-roll pieces (a wrapped ring gives two) and the buffer
};

// "Name_2ch" for a case of a table crossed with the channel counts.
const auto caseName = [](const auto& tested) {
    return std::string(std::get<0>(tested.param).name) + "_" + std::to_string(std::get<1>(tested.param)) + "ch";
};

void PrintTo(const OpeningCase& c, std::ostream* os) { *os << c.name; }

class SoundGateOpening : public ::testing::TestWithParam<std::tuple<OpeningCase, int16_t>> {};

TEST_P(SoundGateOpening, WritesTheLastPreRollFramesThenTheBuffer)
{
    const auto& [c, ch] = GetParam();
    const size_t channels = size_t(ch);
    constexpr size_t kLoudBuffer = 8, kLoudAt = 3;
    size_t quietFrames = 0;
    for (size_t frames : c.quietBuffers)
        quietFrames += frames;
    Samples input = quietSignal(quietFrames + kLoudBuffer, channels);
    input[(quietFrames + kLoudAt) * channels + channels - 1] = kPeak; // on the last channel

    std::vector<size_t> buffers = c.quietBuffers;
    buffers.push_back(kLoudBuffer);
    SoundGate gate;
    gate.prepare(kVoice, kRate, ch);
    const Fed fed = feed(gate, input, channels, buffers);

    const size_t preRollFrom = quietFrames - std::min(quietFrames, kPreRoll);
    const Samples expected = framesIn(input, channels, {{preRollFrom, quietFrames + kLoudBuffer}});
    EXPECT_EQ(fed.out, expected) << framesText(fed.out, channels) << ", expected " << framesText(expected, channels);
    EXPECT_EQ(fed.opened, std::vector<size_t>{buffers.size() - 1});
    EXPECT_TRUE(fed.closed.empty());
    EXPECT_FALSE(fed.waitingAtEnd);
    EXPECT_EQ(fed.pieces.back(), c.expectPieces);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SoundGateOpening,
    ::testing::Combine(::testing::Values(OpeningCase{"NoSilence", {}, 1},
                                         OpeningCase{"ShorterThanThePreRoll", {3, 1}, 2},
                                         OpeningCase{"RingExactlyFull", {5, 5}, 2},
                                         OpeningCase{"RingWrappedBySmallBuffers", {7, 7, 7, 7, 7}, 3},
                                         OpeningCase{"RingWrappedByUnevenBuffers", {6, 6, 6, 6, 6, 1}, 3},
                                         OpeningCase{"RingWrappedOneFrameAtATime", std::vector<size_t>(33, 1), 3},
                                         OpeningCase{"OneBufferLargerThanTheRing", {25}, 2},
                                         OpeningCase{"SmallBuffersThenOneLargerThanTheRing", {6, 6, 3, 17}, 2},
                                         OpeningCase{"LargerThanTheRingThenSmallOnes", {25, 3, 4}, 3}),
                       ::testing::Values(int16_t(1), int16_t(2))),
    caseName);

// Sound, then silence: kept up to the hold to the frame, then waiting again.
struct HoldCase {
    const char* name;
    VoiceStart voice;
    size_t frames;
    std::vector<size_t> loud;     // frames at exactly the peak
    std::vector<size_t> buffers;  // frames of each buffer
    std::vector<Range> written;
    std::vector<size_t> opened;
    std::vector<size_t> closed;
    bool waitingAtEnd;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class SoundGateHold : public ::testing::TestWithParam<std::tuple<HoldCase, int16_t>> {};

TEST_P(SoundGateHold, CutsTheSilenceAtTheHold)
{
    const auto& [c, ch] = GetParam();
    const size_t channels = size_t(ch);
    Samples input = quietSignal(c.frames, channels);
    for (size_t i = 0; i < c.loud.size(); ++i) // alternate the channel and the sign
        input[c.loud[i] * channels + i % channels] = i % 2 ? -kPeak : kPeak;
    SoundGate gate;
    gate.prepare(c.voice, kRate, ch);
    const Fed fed = feed(gate, input, channels, c.buffers);
    const Samples expected = framesIn(input, channels, c.written);
    EXPECT_EQ(fed.out, expected) << framesText(fed.out, channels) << ", expected " << framesText(expected, channels);
    EXPECT_EQ(fed.opened, c.opened);
    EXPECT_EQ(fed.closed, c.closed);
    EXPECT_EQ(fed.waitingAtEnd, c.waitingAtEnd);
}

const VoiceStart kNoHold{-40.0, 0.0, 0.010};

INSTANTIATE_TEST_SUITE_P(
    Table, SoundGateHold,
    ::testing::Combine(
        ::testing::Values(
            // 20 quiet frames after the sound at 9: the third quiet buffer keeps 4 of its 8.
            HoldCase{"CutInsideABuffer", kVoice, 42, {9}, {10, 8, 8, 8, 8}, {{0, 30}}, {0}, {3}, true},
            HoldCase{"ReachedAtABuffersEnd", kVoice, 40, {9}, {10, 10, 10, 10}, {{0, 30}}, {0}, {2}, true},
            // The buffer that ends a wait goes out whole, its long quiet tail too: the next keeps nothing.
            HoldCase{"OpeningBufferOutlastsTheHold", kVoice, 48, {5}, {40, 8}, {{0, 40}}, {0}, {1}, true},
            // Sound at 27 starts the hold afresh: waiting from frame 48.
            HoldCase{"SoundRestartsTheHold", kVoice, 60, {9, 27}, {10, 15, 10, 10, 15}, {{0, 48}}, {0}, {4}, true},
            HoldCase{"SoundKeepsItOpen", kVoice, 60, {9, 25, 44}, {10, 15, 10, 10, 15}, {{0, 60}}, {0}, {}, false},
            // Waiting again after the cut: the held rest of that buffer and what followed make the pre-roll.
            HoldCase{"ReopensWithTheHeldRest", kVoice, 47, {9, 42}, {10, 8, 8, 8, 3, 5, 5}, {{0, 30}, {32, 47}}, {0, 6}, {3},
                     false},
            HoldCase{"NoHoldCutsAfterTheLastSound", kNoHold, 30, {4, 13}, {10, 10, 10}, {{0, 14}}, {0}, {1}, true},
            HoldCase{"NoHoldEmptyAfterSoundAtTheEnd", kNoHold, 20, {9}, {10, 10}, {{0, 10}}, {0}, {1}, true}),
        ::testing::Values(int16_t(1), int16_t(2))),
    caseName);

// A sample reaching the threshold's peak is sound, on either channel and of either sign; one below is not.
struct EdgeCase {
    double dbfs;
    int sample;
    bool sound;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.sample << " at " << c.dbfs << " dBFS"; }

class SoundGateThreshold : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SoundGateThreshold, APeakAtTheThresholdIsSound)
{
    const EdgeCase& e = GetParam();
    for (size_t channels : {size_t(1), size_t(2)}) {
        for (size_t channel = 0; channel < channels; ++channel) {
            SCOPED_TRACE(std::to_string(channels) + " channels, on channel " + std::to_string(channel));
            Samples buffer(4 * channels, 0);
            buffer[2 * channels + channel] = int16_t(e.sample);
            // Waiting: it ends the wait, or is held back.
            SoundGate gate;
            gate.prepare(VoiceStart{e.dbfs, 1.0, 0.0}, kRate, int16_t(channels));
            auto out = gate.process(buffer);
            EXPECT_EQ(out.opened, e.sound);
            EXPECT_EQ(gate.waiting(), !e.sound);
            ASSERT_EQ(out.count, e.sound ? 1u : 0u);
            if (e.sound) {
                EXPECT_EQ(out.pieces[0].data(), buffer.data()) << "the buffer itself goes out";
            }

            // Open: it restarts the hold (1 s, 1000 frames), or lets it run out inside the buffer.
            gate.prepare(VoiceStart{e.dbfs, 1.0, 0.0}, kRate, int16_t(channels));
            Samples fullScale(channels, 32767);
            ASSERT_TRUE(gate.process(fullScale).opened);
            const Samples quiet(998 * channels, 0);
            ASSERT_FALSE(gate.process(quiet).closed);
            out = gate.process(buffer);
            EXPECT_EQ(out.closed, !e.sound);
            ASSERT_EQ(out.count, 1u);
            EXPECT_EQ(out.pieces[0].size(), (e.sound ? 4 : 2) * channels);
            if (!e.sound)
                continue;
            EXPECT_FALSE(gate.process(quiet).closed) << "999 quiet frames since";
            EXPECT_TRUE(gate.process(std::span(quiet).first(channels)).closed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SoundGateThreshold,
                         ::testing::Values(EdgeCase{-40.0, 328, true}, EdgeCase{-40.0, -328, true},
                                           EdgeCase{-40.0, 327, false}, EdgeCase{-40.0, -327, false},
                                           EdgeCase{-30.0, 1037, true}, EdgeCase{-30.0, -1036, false},
                                           EdgeCase{-6.0, -16423, true}, EdgeCase{-6.0, 16422, false},
                                           EdgeCase{-90.0, 2, true}, EdgeCase{-90.0, -1, false},
                                           EdgeCase{0.0, 32767, true}, EdgeCase{0.0, -32768, true},
                                           EdgeCase{0.0, 32766, false}, EdgeCase{0.0, -32766, false}));

INSTANTIATE_TEST_SUITE_P(Channels, SoundGateChannels, ::testing::Values(int16_t(1), int16_t(2)));

// A plain gate to hold the real one against: the whole history instead of a ring,
// positions from the start instead of counters.
struct ReferenceGate {
    ReferenceGate(size_t channelCount, int32_t peakSample, size_t hold, size_t preRoll)
        : channels(channelCount), peak(peakSample), holdFrames(hold), preRollSamples(preRoll)
    {
    }
    size_t channels;
    int32_t peak;
    size_t holdFrames;
    size_t preRollSamples;

    bool waiting = true;
    Samples held; // everything held since the wait began
    size_t position = 0; // frames seen
    size_t lastSound = 0;

    // What the buffer writes; opened and closed as the real gate tells them.
    Samples process(std::span<const int16_t> buffer, bool& opened, bool& closed)
    {
        const size_t frames = buffer.size() / channels;
        bool sound = false;
        for (size_t f = 0; f < frames; ++f)
            for (size_t c = 0; c < channels; ++c)
                if (std::abs(int(buffer[f * channels + c])) >= peak) {
                    sound = true;
                    lastSound = position + f;
                }
        const size_t start = position;
        position += frames;
        opened = closed = false;
        Samples out;
        if (waiting) {
            if (!sound) {
                held.insert(held.end(), buffer.begin(), buffer.end());
                return out;
            }
            opened = true;
            waiting = false;
            out.assign(held.end() - std::ptrdiff_t(std::min(held.size(), preRollSamples)), held.end());
            held.clear();
            out.insert(out.end(), buffer.begin(), buffer.end());
            return out;
        }
        const size_t waitFrom = lastSound + 1 + holdFrames; // the first frame past the hold
        if (frames == 0 || position < waitFrom) {
            out.assign(buffer.begin(), buffer.end());
            return out;
        }
        const size_t kept = waitFrom > start ? waitFrom - start : 0;
        out.assign(buffer.begin(), buffer.begin() + std::ptrdiff_t(kept * channels));
        held.assign(buffer.begin() + std::ptrdiff_t(kept * channels), buffer.end());
        closed = waiting = true;
        return out;
    }
};

// Bursts of sound among silences of every length around the hold and the pre-roll.
Samples burstySignal(std::mt19937& random, size_t channels, size_t frames)
{
    Samples s(frames * channels);
    size_t f = 0;
    while (f < frames) {
        const size_t quiet = std::uniform_int_distribution<size_t>(0, 3 * kHold)(random);
        for (size_t end = std::min(frames, f + quiet); f < end; ++f)
            for (size_t c = 0; c < channels; ++c)
                s[f * channels + c] = int16_t(std::uniform_int_distribution<int>(-(kPeak - 1), kPeak - 1)(random));
        const size_t burst = std::uniform_int_distribution<size_t>(1, kHold)(random);
        for (size_t end = std::min(frames, f + burst); f < end; ++f)
            for (size_t c = 0; c < channels; ++c) // loud now and then, on one channel or both
                s[f * channels + c] = int16_t(std::uniform_int_distribution<int>(-600, 600)(random));
    }
    return s;
}

size_t soundFrames(const Samples& s, size_t channels)
{
    size_t frames = 0;
    for (size_t f = 0; f < s.size() / channels; ++f)
        frames += std::any_of(s.begin() + std::ptrdiff_t(f * channels), s.begin() + std::ptrdiff_t((f + 1) * channels),
                              [](int16_t v) { return std::abs(int(v)) >= kPeak; });
    return frames;
}

// The same signal whole, in random splits and a frame at a time: each split as the
// reference writes it, and never a frame of sound lost or a frame out of order.
TEST(SoundGateSplits, MatchReferenceAndKeepEverySound)
{
    const uint32_t seed = tarvendo::testing::testSeed(0x50D6A7E1);
    TARVENDO_TRACE_SEED(seed);
    std::mt19937 random(seed);
    const VoiceStart voices[] = {kVoice, kNoHold, VoiceStart{-40.0, 0.020, 0.0}, VoiceStart{-40.0, 0.003, 0.050}};
    for (size_t channels : {size_t(1), size_t(2)}) {
        const Samples input = burstySignal(random, channels, 4000);
        for (const VoiceStart& voice : voices) {
            const size_t preRoll = size_t(std::llround(voice.preRollSeconds * kRate));
            const size_t hold = size_t(std::llround(voice.holdSeconds * kRate));
            std::vector<std::pair<std::string, std::vector<size_t>>> splits = {
                {"whole", {}}, {"frame by frame", std::vector<size_t>(4000, 1)}};
            for (size_t largest : {size_t(5), preRoll + 1, 3 * preRoll + 7, size_t(400)}) {
                std::vector<size_t> sizes;
                for (size_t total = 0; total < 4000; total += sizes.back())
                    sizes.push_back(std::uniform_int_distribution<size_t>(1, largest)(random));
                splits.emplace_back("random up to " + std::to_string(largest), sizes);
            }
            for (const auto& [name, sizes] : splits) {
                SCOPED_TRACE(std::to_string(channels) + " channels, hold " + std::to_string(hold) + ", pre-roll " +
                             std::to_string(preRoll) + ", " + name);
                SoundGate gate;
                gate.prepare(voice, kRate, int16_t(channels));
                ReferenceGate reference{channels, kPeak, hold, preRoll * channels};
                const Fed fed = feed(gate, input, channels, sizes);

                Samples expected;
                std::vector<size_t> opened, closed;
                size_t at = 0;
                for (size_t i = 0; at < input.size(); ++i) {
                    const size_t n = std::min(i < sizes.size() ? sizes[i] * channels : input.size(), input.size() - at);
                    bool o = false, c = false;
                    const Samples out = reference.process(std::span<const int16_t>(input).subspan(at, n), o, c);
                    expected.insert(expected.end(), out.begin(), out.end());
                    if (o)
                        opened.push_back(i);
                    if (c)
                        closed.push_back(i);
                    at += n;
                }
                ASSERT_EQ(fed.out, expected) << framesText(fed.out, channels) << ", expected "
                                             << framesText(expected, channels);
                EXPECT_EQ(fed.opened, opened);
                EXPECT_EQ(fed.closed, closed);
                EXPECT_EQ(fed.waitingAtEnd, reference.waiting);
                EXPECT_FALSE(fed.opened.empty());
                if (sizes.size() == 4000) {
                    EXPECT_FALSE(fed.closed.empty()) << "the signal should have silences past the hold";
                }

                // The output is input frames in order, and as many of them sound as in the input: none lost.
                size_t written = 0;
                for (size_t f = 0; f < input.size() / channels && written < fed.out.size() / channels; ++f) {
                    if (std::equal(input.begin() + std::ptrdiff_t(f * channels),
                                   input.begin() + std::ptrdiff_t((f + 1) * channels),
                                   fed.out.begin() + std::ptrdiff_t(written * channels)))
                        ++written;
                }
                EXPECT_EQ(written * channels, fed.out.size()) << "the output holds frames the input does not";
                EXPECT_EQ(soundFrames(fed.out, channels), soundFrames(input, channels));
            }
        }
    }
}

// A part frame at a buffer's end goes where the buffer goes but is never sound.
TEST(SoundGatePartFrames, GoWithTheirBufferButAreNeverSound)
{
    SoundGate gate;
    gate.prepare(VoiceStart{-40.0, 1.0, 1.0}, kRate, 2);
    const Samples partLoud = {1, 2, 5000};
    auto out = gate.process(partLoud);
    EXPECT_EQ(out.count, 0u);
    EXPECT_TRUE(gate.waiting());
    const Samples loud = {0, 1000, 3, 4};
    out = gate.process(loud);
    ASSERT_TRUE(out.opened);
    Samples written;
    for (const auto piece : out)
        written.insert(written.end(), piece.begin(), piece.end());
    EXPECT_EQ(written, (Samples{1, 2, 5000, 0, 1000, 3, 4})) << "held as given, part frame too";
    out = gate.process(partLoud);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.pieces[0].size(), 3u);

    // No whole frame, no time passes: even a hold of none does not run out on it.
    gate.prepare(kNoHold, kRate, 2);
    ASSERT_TRUE(gate.process(loud).opened);
    EXPECT_FALSE(gate.process({}).closed);
    out = gate.process(std::span(partLoud).first(1));
    EXPECT_FALSE(out.closed);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.pieces[0].size(), 1u);
    EXPECT_FALSE(gate.waiting());
}

TEST(SoundGateReset, WaitsAgainWithAnEmptyPreRoll)
{
    SoundGate gate;
    gate.prepare(kVoice, kRate, 1);
    const Samples quiet = quietSignal(30, 1);
    Samples loud = quietSignal(5, 1);
    loud[2] = kPeak;

    EXPECT_EQ(gate.process(quiet).count, 0u);
    gate.reset();
    auto out = gate.process(loud);
    ASSERT_TRUE(out.opened);
    ASSERT_EQ(out.count, 1u) << "nothing held before the reset goes out";
    EXPECT_EQ(out.pieces[0].data(), loud.data());

    EXPECT_FALSE(gate.waiting());
    gate.reset();
    EXPECT_TRUE(gate.waiting());
    EXPECT_EQ(gate.process(std::span(quiet).first(7)).count, 0u) << "waiting after the reset, not open";
    EXPECT_EQ(gate.process(std::span(quiet).subspan(7, 7)).count, 0u);
    out = gate.process(loud);
    ASSERT_TRUE(out.opened);
    ASSERT_EQ(out.count, 3u) << "the new pre-roll, wrapped, then the buffer";
    Samples written;
    for (const auto piece : out)
        written.insert(written.end(), piece.begin(), piece.end());
    Samples expected(quiet.begin() + 4, quiet.begin() + 14);
    expected.insert(expected.end(), loud.begin(), loud.end());
    EXPECT_EQ(written, expected);
}

TEST(SoundGatePrepare, KeepsTheSettingsAsGivenAndStaysDefinedOutsideTheRanges)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SoundGate gate;
    gate.prepare(VoiceStart{nan, -5.0, nan}, kRate, 1);
    EXPECT_TRUE(std::isnan(gate.settings().thresholdDbfs));
    EXPECT_EQ(gate.settings().holdSeconds, -5.0);
    EXPECT_TRUE(std::isnan(gate.settings().preRollSeconds));
    // A threshold that is not a number: only full scale is sound.
    const Samples below = {0, 32766, 0};
    const Samples full = {0, -32767, 0};
    EXPECT_EQ(gate.process(below).count, 0u);
    auto out = gate.process(full);
    EXPECT_TRUE(out.opened);
    EXPECT_EQ(out.count, 1u) << "no pre-roll";
    // A negative hold: none.
    const Samples fullThenQuiet = {0, 32767, 0, 0};
    out = gate.process(fullThenQuiet);
    EXPECT_TRUE(out.closed);
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.pieces[0].size(), 2u) << "kept up to the last sound";

    // Above the range: as loud as a sample gets.
    gate.prepare(VoiceStart{12.0, 1.0, 0.0}, kRate, 1);
    EXPECT_FALSE(gate.process(below).opened);
    EXPECT_TRUE(gate.process(full).opened);

    // Prepared again, for another channel count: waiting with an empty pre-roll.
    gate.prepare(kVoice, kRate, 2);
    EXPECT_TRUE(gate.waiting());
    EXPECT_EQ(gate.settings().thresholdDbfs, kVoice.thresholdDbfs);
    const Samples stereoLoud = {0, 0, 0, kPeak};
    out = gate.process(stereoLoud);
    EXPECT_TRUE(out.opened);
    EXPECT_EQ(out.count, 1u);

    EXPECT_THROW(gate.prepare(kVoice, 0, 1), std::invalid_argument);
    EXPECT_THROW(gate.prepare(kVoice, kRate, 0), std::invalid_argument);
}

TEST(SoundGateAllocations, ProcessAllocatesNothing)
{
    for (int16_t channels : {int16_t(1), int16_t(2)}) {
        SoundGate gate;
        const long beforePrepare = allocations::total.load();
        gate.prepare(VoiceStart{-40.0, 0.050, 0.5}, 44100, channels);
        EXPECT_GT(allocations::total.load() - beforePrepare, 0) << "the counter sees the ring being made";

        std::mt19937 random(11);
        Samples buffer(8192 * size_t(channels));
        long opened = 0, closed = 0, samplesOut = 0;
        const long before = allocations::total.load();
        for (int k = 0; k < 400; ++k) {
            // Loud every fourth round, quiet long enough for the hold between.
            const int amplitude = k % 4 == 0 ? 3000 : 200;
            for (auto& s : buffer)
                s = int16_t(int(random() % unsigned(2 * amplitude + 1)) - amplitude);
            const size_t n = random() % buffer.size() + 1; // part frames too
            const auto out = gate.process(std::span<const int16_t>(buffer).first(n));
            opened += out.opened;
            closed += out.closed;
            for (const auto piece : out)
                samplesOut += long(piece.size());
            if (k % 97 == 0)
                gate.reset();
        }
        EXPECT_EQ(allocations::total.load() - before, 0) << channels << " channels";
        EXPECT_GT(opened, 10);
        EXPECT_GT(closed, 10);
        EXPECT_GT(samplesOut, 0);
    }
}

// "DBFS[,SECONDS]" as the settings file and the command line give it.
struct ParseCase {
    const char* text;
    bool ok;
    double threshold = 0;
    double hold = 0;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class VoiceStartParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VoiceStartParse, TakesOnlyWhatIsInRange)
{
    const ParseCase& c = GetParam();
    VoiceStart voice{-1.5, 7.0, 3.0};
    EXPECT_EQ(VoiceStart::parse(c.text, voice), c.ok);
    if (c.ok) {
        EXPECT_EQ(voice.thresholdDbfs, c.threshold);
        EXPECT_EQ(voice.holdSeconds, c.hold);
        EXPECT_EQ(voice.preRollSeconds, VoiceStart{}.preRollSeconds) << "not part of the text: the default";
    } else {
        EXPECT_EQ(voice.thresholdDbfs, -1.5) << "untouched";
        EXPECT_EQ(voice.holdSeconds, 7.0);
        EXPECT_EQ(voice.preRollSeconds, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VoiceStartParse,
    ::testing::Values(ParseCase{"-30", true, -30.0, 2.0}, ParseCase{"-45.5,0.25", true, -45.5, 0.25},
                      ParseCase{"-90", true, -90.0, 2.0}, ParseCase{"0", true, 0.0, 2.0},
                      ParseCase{"-0", true, -0.0, 2.0}, ParseCase{"-20,0", true, -20.0, 0.0},
                      ParseCase{"-20,3600", true, -20.0, 3600.0}, ParseCase{"-90,3600", true, -90.0, 3600.0},
                      ParseCase{"", false}, ParseCase{",", false}, ParseCase{",2", false}, ParseCase{"-30,", false}, ParseCase{"-90.001", false},
                      ParseCase{"0.001", false}, ParseCase{"12", false}, ParseCase{"-30,-0.001", false}, ParseCase{"-30,3600.001", false},
                      ParseCase{"nan", false}, ParseCase{"NaN,2", false}, ParseCase{"-30,nan", false}, ParseCase{"-inf", false},
                      ParseCase{"-30,inf", false}, ParseCase{"-30dB", false}, ParseCase{"-30 ", false}, ParseCase{"-30,2s", false},
                      ParseCase{"-30,2,3", false}, ParseCase{"-30;2", false}, ParseCase{"loud", false}));

} // namespace
