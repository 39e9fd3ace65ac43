#pragma once
// Conversions between 16-bit samples and the effects' double arithmetic.
// Results are bit for bit those of the plain formulas (division by 32767,
// round half to even, float storage) at every optimisation level; the
// library is built without fused multiply-adds.

#include <cstdint>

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

// The same conversions for one frame of up to two channels at once, a lane
// per channel (SSE2, present on every x86-64; elsewhere the compiler splits
// it). Lanes never mix, so each lane's result is that of the scalar form.
using Pair = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

inline Pair roundEven(Pair v) noexcept
{
    const Pair shift = Pair{} + 6755399441055744.0;
    return (v + shift) - shift;
}

inline Pair clipToSample(Pair v) noexcept
{
    const Pair top = Pair{} + 32767.0, bottom = Pair{} - 32768.0;
    Pair r = roundEven(v);
    r = v > top ? top : r;
    r = v < bottom ? bottom : r;
    return v == v ? r : Pair{};
}

inline Pair unitToSample(Pair y) noexcept
{
    const Pair top = Pair{} + 32767.0, bottom = Pair{} - 32768.0, one = Pair{} + 1.0;
    Pair r = roundEven(y * 32767.0);
    r = y > one ? top : r;
    r = y < -one ? bottom : r;
    return y == y ? r : Pair{};
}

inline Pair asStored(Pair v) noexcept
{
    return __builtin_convertvector(__builtin_convertvector(v, FloatPair), Pair);
}

// One frame of Channels (1 or 2) samples as a Pair; a mono frame leaves lane 1 at 0.
template <int Channels> Pair loadFrame(const int16_t* frame) noexcept
{
    static_assert(Channels == 1 || Channels == 2);
    return Pair{static_cast<double>(frame[0]), Channels == 2 ? static_cast<double>(frame[1]) : 0.0};
}

// Stores a Pair of samples (whole numbers within range) as one frame.
template <int Channels> void storeFrame(int16_t* frame, Pair samples) noexcept
{
    frame[0] = static_cast<int16_t>(samples[0]);
    if constexpr (Channels == 2)
        frame[1] = static_cast<int16_t>(samples[1]);
}

} // namespace tarvendo::sample
