#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

namespace tarvendo {

// Discrete Fourier transform of N complex samples (N = 2, 4, 8, ...), radix 2, in place.
// Indices are 1-based. Inputs land at their bit-reversed position as they are written;
// the first output read after any change transforms all N bins at once.
// Result: bin k = sum over n of x[n] * e^(+2*pi*i*k*n/N), no 1/N factor.
//
// Misuse raises RaisedError 380 (bad size) or 381 (index out of range, or size not set);
// a raised call changes nothing.
class clsFourier {
public:
    clsFourier();

    // N must be 2, 4, 8, ...; every entry becomes 0, even when N is unchanged.
    void setNumberOfSamples(std::int32_t nuNumSam);
    // Nonzero: later real inputs are weighted by a Blackman window; 0: they are halved.
    void setWithTimeWindow(std::int32_t nuTimeWindow) noexcept;

    // Index 1 ... N. Stores the (windowed or halved) real part and clears the imaginary part.
    void setRealIn(std::int32_t Index, double nuValueIn);
    // Index 1 ... N. Stores the imaginary part unscaled; write it after the real part.
    void setImagIn(std::int32_t Index, double nuValueIn);

    // Bin Index - 1, Index 1 ... N.
    double RealOut(std::int32_t Index);
    double ImagOut(std::int32_t Index);
    double ComplexOut(std::int32_t Index);

    // Duration of the last transform in milliseconds; 0 before the first.
    float Timing() const noexcept;

private:
    struct Entry {
        double re;
        double im;
    };

    static std::int32_t ReverseBits(std::int32_t value, std::int32_t bitCount) noexcept;
    void checkIndex(std::int32_t Index) const;
    Entry& inputEntry(std::int32_t Index) noexcept;
    const Entry& outputEntry(std::int32_t Index);
    void transform() noexcept;

    std::vector<Entry> m_buffer;
    // Made with the size, so that writing an input costs no cosine and no bit loop.
    std::vector<double> m_window;          // Blackman weight of input n - 1
    std::vector<std::int32_t> m_reversed;  // bit-reversed position of input n - 1
    bool m_sizeSet = false;
    bool m_recompute = false;
    std::int32_t m_timeWindow = 0;
    std::int32_t m_lastIndex = 0; // N - 1
    std::int32_t m_bitCount = 0;  // log2 N
    double m_pi;
    double m_twoPi;
    std::chrono::steady_clock::duration m_lastTransform{};
};

} // namespace tarvendo
