/*
 * Computes a radix-2 Fourier transform in a single buffer that serves as both input and output.
 * Setters store scaled inputs at bit-reversed positions, and the first output read runs the
 * butterflies, after which the same entries hold the bins in natural order. The size comes first,
 * then the window choice, then the inputs, because weighting happens as a real value is written.
 * Once an output has been read the inputs are gone, so a new transform needs all of them written
 * again.
 */
#include "clsFourier.h"

#include "RaisedError.h"

#include <cmath>

namespace tarvendo {

namespace {
const char* const kSizeText = "Number of samples must be a positive value of the form 2 ^ n";
const char* const kIndexText = "Index out of range or number of samples unknown";
} // namespace

clsFourier::clsFourier()
    : m_buffer(1, Entry{0.0, 0.0}), m_pi(4.0 * std::atan(1.0)), m_twoPi(2.0 * m_pi)
{
}

void clsFourier::setNumberOfSamples(std::int32_t nuNumSam)
{
    // Subtracting 1 flips the lowest set bit and those below it, so only a power of two leaves
    // nothing in common: 8 & 7 is 0, 12 & 11 is 8. Checking before any assignment leaves the
    // object unchanged on a throw.
    if (nuNumSam <= 1 || (nuNumSam & (nuNumSam - 1)) != 0)
        throw RaisedError(380, kSizeText);
    m_buffer.assign(static_cast<std::size_t>(nuNumSam), Entry{0.0, 0.0});
    m_lastIndex = nuNumSam - 1;
    // The quotient of two logarithms can fall just beside a whole number; rounding keeps the bit
    // count exact.
    m_bitCount = static_cast<std::int32_t>(std::lround(std::log(double(nuNumSam)) / std::log(2.0)));
    m_window.resize(static_cast<std::size_t>(nuNumSam));
    m_reversed.resize(static_cast<std::size_t>(nuNumSam));
    for (std::int32_t n = 0; n < nuNumSam; ++n) {
        // Blackman window with its zeros on the first and the last sample.
        const double a = double(n) * m_twoPi / double(m_lastIndex);
        m_window[std::size_t(n)] = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
        m_reversed[std::size_t(n)] = ReverseBits(n, m_bitCount);
    }
    m_sizeSet = true;
    m_recompute = true;
}

void clsFourier::setWithTimeWindow(std::int32_t nuTimeWindow) noexcept
{
    // Stored inputs keep the weighting they were written with, so no new transform is requested.
    m_timeWindow = nuTimeWindow;
}

void clsFourier::setRealIn(std::int32_t Index, double nuValueIn)
{
    checkIndex(Index);
    const double stored = m_timeWindow != 0 ? nuValueIn * m_window[std::size_t(Index - 1)] : nuValueIn / 2.0;
    Entry& entry = inputEntry(Index);
    entry.re = stored;
    // Also removes what an earlier transform left in this entry, which is why an imaginary part
    // has to be written afterwards.
    entry.im = 0.0;
    m_recompute = true;
}

void clsFourier::setImagIn(std::int32_t Index, double nuValueIn)
{
    checkIndex(Index);
    inputEntry(Index).im = nuValueIn;
    m_recompute = true;
}

double clsFourier::RealOut(std::int32_t Index)
{
    return outputEntry(Index).re;
}

double clsFourier::ImagOut(std::int32_t Index)
{
    return outputEntry(Index).im;
}

double clsFourier::ComplexOut(std::int32_t Index)
{
    const Entry& entry = outputEntry(Index);
    return std::sqrt(entry.re * entry.re + entry.im * entry.im);
}

float clsFourier::Timing() const noexcept
{
    return static_cast<float>(std::chrono::duration<double, std::milli>(m_lastTransform).count());
}

std::int32_t clsFourier::ReverseBits(std::int32_t value, std::int32_t bitCount) noexcept
{
    std::int32_t result = 0;
    for (std::int32_t bit = 0; bit < bitCount; ++bit) {
        // Takes bits from the low end and pushes them in from the right: 3 in three bits, 011,
        // becomes 110, which is 6.
        result = 2 * result + (value & 1);
        value /= 2;
    }
    return result;
}

void clsFourier::checkIndex(std::int32_t Index) const
{
    // Before a size is set, m_lastIndex is 0 and Index 1 would pass the range test while m_window
    // and m_reversed are still empty; m_sizeSet stops that.
    if (!m_sizeSet || Index < 1 || Index > m_lastIndex + 1)
        throw RaisedError(381, kIndexText);
}

clsFourier::Entry& clsFourier::inputEntry(std::int32_t Index) noexcept
{
    // No range check here: callers run checkIndex first.
    return m_buffer[static_cast<std::size_t>(m_reversed[std::size_t(Index - 1)])];
}

const clsFourier::Entry& clsFourier::outputEntry(std::int32_t Index)
{
    checkIndex(Index);
    if (m_recompute)
        transform();
    return m_buffer[static_cast<std::size_t>(Index - 1)];
}

void clsFourier::transform() noexcept
{
    // The flag has to fall, or the next read would run the butterflies over finished bins and
    // destroy them.
    m_recompute = false;
    const auto start = std::chrono::steady_clock::now();

    const std::int32_t n = m_lastIndex + 1;
    Entry* const e = m_buffer.data();
    // Each pass joins pairs of finished half-length transforms, so N = 8 takes passes of 2, 4 and
    // 8. This works only because the inputs lie in bit-reversed order.
    for (std::int32_t blockLength = 2; blockLength <= n; blockLength *= 2) {
        const std::int32_t half = blockLength / 2;
        // Twiddle step e^(i*delta), delta = 2*pi/L, as 1 - alpha = cos delta, beta = sin delta;
        // alpha keeps its precision where cos delta is close to 1.
        const double theta = m_pi / double(blockLength);
        // theta is half of delta, and 2 * sin^2(delta / 2) equals 1 - cos delta without
        // subtracting two nearly equal numbers.
        const double sinTheta = std::sin(theta);
        const double alpha = 2.0 * sinTheta * sinTheta;
        const double beta = std::sin(2.0 * theta);
        for (std::int32_t s = 0; s <= m_lastIndex; s += blockLength) {
            double wRe = 1.0;
            double wIm = 0.0;
            for (std::int32_t j = s; j < s + half; ++j) {
                const Entry a = e[j];
                const Entry b = e[j + half];
                const double tRe = wRe * b.re - wIm * b.im;
                const double tIm = wRe * b.im + wIm * b.re;
                e[j + half] = Entry{a.re - tRe, a.im - tIm};
                e[j] = Entry{a.re + tRe, a.im + tIm};
                // Multiplies w by the twiddle step. For block length 4, alpha and beta are both 1,
                // and (1, 0) turns into (0, 1). Both new parts need the old wRe and wIm, so
                // neither is stored until both are known.
                const double nextRe = wRe - (alpha * wRe + beta * wIm);
                const double nextIm = wIm + (beta * wRe - alpha * wIm);
                wRe = nextRe;
                wIm = nextIm;
            }
        }
    }

    m_lastTransform = std::chrono::steady_clock::now() - start;
}

} // namespace tarvendo
