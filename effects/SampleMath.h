#pragma once
// Conversions between 16-bit samples and the effects' double arithmetic.
// Results are bit for bit those of the plain formulas (division by 32767,
// round half to even, float storage) at every optimisation level; the
// library is built without fused multiply-adds.

#include <cstdint>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvendo::sample {

// Nearest integer, halves to even (the default rounding mode), for |v| < 2^51.
inline double roundEven(double v) noexcept
{
    constexpr double shift = 6755399441055744.0; // 1.5 * 2^52
    return (v + shift) - shift;
}

// s / 32767 for an integer s in -32768..32767, correctly rounded, without a
// division: 1/32767 split into two 26-bit parts (exact products) and a tail.
// Checked against the division for every 16-bit value by the unit tests.
inline double toUnit(double s) noexcept
{
    return s * 0x1.0002p-15 + (s * 0x1.0002p-45 + s * 0x1.000200040008p-75);
}

// A value on the sample scale saturated to -32768..32767 and rounded; NaN gives 0.
inline double clipToSample(double v) noexcept
{
    if (v > 32767.0)
        return 32767.0;
    if (v < -32768.0)
        return -32768.0;
    return v == v ? roundEven(v) : 0.0;
}

// A filter output on the unit scale back to a sample: beyond +-1 it saturates
// (to 32767 or -32768), otherwise y * 32767 rounded; NaN gives 0.
inline double unitToSample(double y) noexcept
{
    if (y > 1.0)
        return 32767.0;
    if (y < -1.0)
        return -32768.0;
    return y == y ? roundEven(y * 32767.0) : 0.0;
}

// Rounds to the float the value is stored as.
inline double asStored(double v) noexcept
{
    return static_cast<double>(static_cast<float>(v));
}

} // namespace tarvendo::sample

namespace tarvendo::sample {

// The same conversions over several lanes at once, in GCC's vector types:
// Pair holds one frame of up to two channels, or two equaliser lanes; Quad
// four equaliser lanes. Lanes never mix, so each lane's result is that of the
// scalar form. The compiler maps the types onto the registers of the target
// it builds for (SSE2 on every x86-64; AVX2 or AVX-512 in the effects
// pipeline's builds for them, see clsDSP.cpp; elsewhere it splits them).
// The functions are always inlined, also unoptimised: a vector wider than
// the caller's registers is passed differently between targets, so no such
// value may cross a call (which is what GCC's ABI note warns of).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// Quad states its alignment: left implicit it is 16 bytes where AVX is off
// and 32 where it is on, and one object would be laid out for one and read
// as the other.
using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32), aligned(32)));
using Oct = double __attribute__((vector_size(64), aligned(64))); // the AVX-512 build's equaliser lanes

template <class Lanes>
concept LaneVector = std::is_same_v<Lanes, Pair> || std::is_same_v<Lanes, Quad> || std::is_same_v<Lanes, Oct>;

template <LaneVector Lanes> [[gnu::always_inline]] inline Lanes roundEven(Lanes v) noexcept
{
    const Lanes shift = Lanes{} + 6755399441055744.0;
    return (v + shift) - shift;
}

// s / 32767 in each lane, as the scalar toUnit: for whole numbers -32768..32767 only.
template <LaneVector Lanes> [[gnu::always_inline]] inline Lanes toUnit(Lanes s) noexcept
{
    return s * 0x1.0002p-15 + (s * 0x1.0002p-45 + s * 0x1.000200040008p-75);
}

template <LaneVector Lanes> [[gnu::always_inline]] inline Lanes clipToSample(Lanes v) noexcept
{
    const Lanes top = Lanes{} + 32767.0, bottom = Lanes{} - 32768.0;
    Lanes r = roundEven(v);
    r = v > top ? top : r;
    r = v < bottom ? bottom : r;
    return v == v ? r : Lanes{};
}

template <LaneVector Lanes> [[gnu::always_inline]] inline Lanes unitToSample(Lanes y) noexcept
{
    const Lanes top = Lanes{} + 32767.0, bottom = Lanes{} - 32768.0, one = Lanes{} + 1.0;
    Lanes r = roundEven(y * 32767.0);
    r = y > one ? top : r;
    r = y < -one ? bottom : r;
    return y == y ? r : Lanes{};
}

[[gnu::always_inline]] inline Pair asStored(Pair v) noexcept
{
#if defined(__SSE2__)
    // The two conversions alone: GCC's generic form adds a move between them,
    // a cycle more on the phaser's serial chain at every stage.
    return _mm_cvtps_pd(_mm_cvtpd_ps(v));
#else
    using Floats = float __attribute__((vector_size(8)));
    return __builtin_convertvector(__builtin_convertvector(v, Floats), Pair);
#endif
}

[[gnu::always_inline]] inline Quad asStored(Quad v) noexcept
{
    using Floats = float __attribute__((vector_size(16)));
    const Floats f = __builtin_convertvector(v, Floats);
    return Quad{f[0], f[1], f[2], f[3]}; // GCC widens this in one instruction, a converted vector in four
}

[[gnu::always_inline]] inline Oct asStored(Oct v) noexcept
{
    using Floats = float __attribute__((vector_size(32)));
    const Floats f = __builtin_convertvector(v, Floats);
    return Oct{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}; // one instruction, as for Quad
}

// As many 16-bit samples as a lane vector has lanes, in its lanes, and back.
// Widened through 32 bits, which the processor converts a vector at a time;
// straight from 16 bits GCC converts each lane on its own.
template <int Lanes> struct SampleVectors;
template <> struct SampleVectors<2> {
    using Shorts = int16_t __attribute__((vector_size(4)));
    using Ints = int32_t __attribute__((vector_size(8)));
};
template <> struct SampleVectors<4> {
    using Shorts = int16_t __attribute__((vector_size(8)));
    using Ints = int32_t __attribute__((vector_size(16)));
};
template <> struct SampleVectors<8> {
    using Shorts = int16_t __attribute__((vector_size(16)));
    using Ints = int32_t __attribute__((vector_size(32)));
};
template <LaneVector Lanes> constexpr int kLanes = sizeof(Lanes) / sizeof(double);

template <LaneVector Lanes> [[gnu::always_inline]] inline Lanes loadSamples(const int16_t* samples) noexcept
{
    using V = SampleVectors<kLanes<Lanes>>;
    typename V::Shorts s;
    __builtin_memcpy(&s, samples, sizeof s);
    return __builtin_convertvector(__builtin_convertvector(s, typename V::Ints), Lanes);
}

// The lanes must hold whole numbers within -32768..32767.
template <LaneVector Lanes> [[gnu::always_inline]] inline void storeSamples(int16_t* samples, Lanes v) noexcept
{
    using V = SampleVectors<kLanes<Lanes>>;
    const typename V::Shorts s = __builtin_convertvector(__builtin_convertvector(v, typename V::Ints), typename V::Shorts);
    __builtin_memcpy(samples, &s, sizeof s);
}

// One frame of Channels (1 or 2) samples as a Pair; a mono frame leaves lane 1 at 0.
template <int Channels> [[gnu::always_inline]] inline Pair loadFrame(const int16_t* frame) noexcept
{
    static_assert(Channels == 1 || Channels == 2);
    return Pair{static_cast<double>(frame[0]), Channels == 2 ? static_cast<double>(frame[1]) : 0.0};
}

// Stores a Pair of samples (whole numbers within range) as one frame.
template <int Channels> [[gnu::always_inline]] inline void storeFrame(int16_t* frame, Pair samples) noexcept
{
    frame[0] = static_cast<int16_t>(samples[0]);
    if constexpr (Channels == 2)
        frame[1] = static_cast<int16_t>(samples[1]);
}

#pragma GCC diagnostic pop

} // namespace tarvendo::sample
