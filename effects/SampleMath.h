#pragma once
// Conversions between 16-bit samples and the effects' double arithmetic, for
// one value (double) or several lanes at once (Lanes<W>). Values stay doubles
// throughout, so the hot loops never leave the vector unit; results are
// bit-for-bit those of the plain formulas.

namespace tarvendo::sample {

// W doubles processed side by side (channels, or filters), and W floats.
template <int W> struct LanesOf;
template <> struct LanesOf<2> {
    typedef double type __attribute__((vector_size(16)));
    typedef float floats __attribute__((vector_size(8)));
};
template <> struct LanesOf<4> {
    typedef double type __attribute__((vector_size(32)));
    typedef float floats __attribute__((vector_size(16)));
};
template <> struct LanesOf<8> {
    typedef double type __attribute__((vector_size(64)));
    typedef float floats __attribute__((vector_size(32)));
};
template <int W> using Lanes = typename LanesOf<W>::type;
using Pair = Lanes<2>;

// 1 for a double, W for Lanes<W>.
template <class T> constexpr int laneCount = static_cast<int>(sizeof(T) / sizeof(double));

template <class T> [[gnu::always_inline]] inline T splat(double v) noexcept
{
    if constexpr (laneCount<T> == 1)
        return v;
    else
        return T{} + v;
}

// Nearest integer, halves to even (the FPU's default mode), for |v| < 2^51.
template <class T> [[gnu::always_inline]] inline T roundEven(T v) noexcept
{
    const T shift = splat<T>(6755399441055744.0); // 1.5 * 2^52
    return (v + shift) - shift;
}

// s / 32767 for an integer s in -32768..32767, correctly rounded, without a
// division: 1/32767 split into two 26-bit parts (exact products) and a tail.
// Checked against the division for every 16-bit value by the unit tests.
template <class T> [[gnu::always_inline]] inline T toUnit(T s) noexcept
{
    return s * splat<T>(0x1.0002p-15) + (s * splat<T>(0x1.0002p-45) + s * splat<T>(0x1.000200040008p-75));
}

// A value on the sample scale saturated to -32768..32767 and rounded; NaN gives 0.
template <class T> [[gnu::always_inline]] inline T clipToSample(T v) noexcept
{
    T r = roundEven(v);
    r = v > splat<T>(32767.0) ? splat<T>(32767.0) : r;
    r = v < splat<T>(-32768.0) ? splat<T>(-32768.0) : r;
    return v == v ? r : splat<T>(0.0);
}

// A filter output on the unit scale back to a sample: beyond +-1 it saturates
// (to 32767 or -32768), otherwise y * 32767 rounded; NaN gives 0.
template <class T> [[gnu::always_inline]] inline T unitToSample(T y) noexcept
{
    T r = roundEven(y * splat<T>(32767.0));
    r = y > splat<T>(1.0) ? splat<T>(32767.0) : r;
    r = y < splat<T>(-1.0) ? splat<T>(-32768.0) : r;
    return y == y ? r : splat<T>(0.0);
}

// Rounds to the float the value would be stored as.
template <class T> [[gnu::always_inline]] inline T asStored(T v) noexcept
{
    if constexpr (laneCount<T> == 1)
        return static_cast<double>(static_cast<float>(v));
    else
        return __builtin_convertvector(__builtin_convertvector(v, typename LanesOf<laneCount<T>>::floats), T);
}

} // namespace tarvendo::sample
