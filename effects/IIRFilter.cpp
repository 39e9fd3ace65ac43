/*
 * Designs one second-order filter section from stored settings and runs integer samples through it
 * in place. The setters here store a value and go through Recalculate to CreateBiquadIIR, which
 * derives the normalised coefficients and clears the delayed values. Both block methods feed the
 * same recurrence, so 8-bit and 16-bit calls on one object continue one history. Before the first
 * design the coefficients are zero, and enabled blocks come out silent.
 */
#include "IIRFilter.h"

#include "SampleMath.h"

#include <cmath>

namespace tarvendo {

namespace {
constexpr float kTwoPi = 6.2831855f;
constexpr float kLn2 = 0.6931472f;

int32_t roundToInt32(double v) noexcept
{
    return static_cast<int32_t>(std::nearbyint(v));
}
} // namespace

void IIRFilter::setBandwidth(float sngVal) noexcept
{
    m_bandwidthOctaves = sngVal;
    Recalculate();
}

void IIRFilter::setGainDB(float sngVal) noexcept
{
    m_gainDB = sngVal;
    Recalculate();
}

void IIRFilter::setFrequency(float sngVal) noexcept
{
    m_frequencyHz = sngVal;
    Recalculate();
}

void IIRFilter::setSamplerate(int32_t lngVal) noexcept
{
    m_samplerateHz = lngVal;
    Recalculate();
}

void IIRFilter::Recalculate() noexcept
{
    // Without a positive rate the setting is only stored, and the coefficients and state stay as
    // they were; the next positive rate brings all stored settings into one design.
    if (m_samplerateHz > 0)
        CreateBiquadIIR(m_type, m_gainDB, m_frequencyHz, static_cast<float>(m_samplerateHz), m_bandwidthOctaves);
}

void IIRFilter::CreateBiquadIIR(int32_t type, float dBGain, float freqHz, float srateHz, float bwOctaves) noexcept
{
    m_samplerateHz = roundToInt32(srateHz);
    m_bandwidthOctaves = bwOctaves;
    m_gainDB = dBGain;
    m_frequencyHz = freqHz;
    m_type = type;

    // The peaking response at its centre is A divided by 1/A, hence A squared: 12 dB gives A near
    // 1.995 and a gain near 3.98.
    const float A = static_cast<float>(std::pow(10.0, dBGain / 40.0)); // sqrt of the linear gain
    const double w0 = freqHz * static_cast<double>(kTwoPi) / srateHz;
    const float sn = static_cast<float>(std::sin(w0));
    const float cs = static_cast<float>(std::cos(w0));
    // One octave at a quarter of the rate has w0 = pi/2 and sn = 1, so t is about 0.544 and alpha
    // about 0.572. At 0 Hz the quotient is 0/0, which the isfinite test below catches.
    const float t = static_cast<float>(static_cast<double>(kLn2) / 2.0 * bwOctaves * w0 / sn);
    const float sinhT = static_cast<float>((std::exp(static_cast<double>(t)) - std::exp(-static_cast<double>(t))) / 2.0);
    float alpha = static_cast<float>(static_cast<double>(sn) * sinhT);
    if (!std::isfinite(alpha))
        alpha = 0.0f;

    float rb0 = 0, rb2 = 0, ra0 = 0, ra1 = 0, ra2 = 0;
    double rb1 = 0; // kept in double until normalised
    switch (type) {
    case LowPass: // H(s) = 1 / (s^2 + s/Q + 1)
        rb0 = static_cast<float>((1.0 - cs) / 2.0);
        rb1 = 1.0 - cs;
        rb2 = static_cast<float>((1.0 - cs) / 2.0);
        break;
    case HighPass: // H(s) = s^2 / (s^2 + s/Q + 1)
        rb0 = static_cast<float>((1.0 + cs) / 2.0);
        rb1 = -(1.0 + cs);
        rb2 = static_cast<float>((1.0 + cs) / 2.0);
        break;
    case BandPass: // H(s) = (s/Q) / (s^2 + s/Q + 1), 0 dB at the centre
        rb0 = alpha;
        rb1 = 0.0;
        rb2 = -alpha;
        break;
    case Peaking: // H(s) = (s^2 + s*(A/Q) + 1) / (s^2 + s/(A*Q) + 1)
        rb0 = static_cast<float>(1.0 + static_cast<double>(alpha) * A);
        rb1 = -2.0 * cs;
        rb2 = static_cast<float>(1.0 - static_cast<double>(alpha) * A);
        break;
    default:
        break;
    }
    switch (type) {
    case LowPass:
    case HighPass:
    case BandPass:
        ra0 = static_cast<float>(1.0 + alpha);
        ra1 = static_cast<float>(-2.0 * cs);
        ra2 = static_cast<float>(1.0 - alpha);
        break;
    case Peaking:
        ra0 = static_cast<float>(1.0 + static_cast<double>(alpha) / A);
        ra1 = static_cast<float>(-2.0 * cs);
        ra2 = static_cast<float>(1.0 - static_cast<double>(alpha) / A);
        break;
    // An unknown type leaves ra0 at 0, which selects the silent design below.
    default:
        break;
    }

    // Past outputs belong to the old coefficients. Nothing else resets the state, so a NaN that
    // reaches y1 stays in the recurrence until the next design.
    x1 = x2 = y1 = y2 = 0.0f;

    if (ra0 == 0.0f) { // no design: silence rather than 0/0
        b0 = b1 = b2 = a1 = a2 = 0.0f;
        return;
    }
    // Scaling the leading denominator term to 1 spares step a division per sample.
    b0 = static_cast<float>(rb0 / static_cast<double>(ra0));
    b1 = static_cast<float>(rb1 / ra0);
    b2 = static_cast<float>(rb2 / static_cast<double>(ra0));
    a1 = static_cast<float>(ra1 / static_cast<double>(ra0));
    a2 = static_cast<float>(ra2 / static_cast<double>(ra0));
}

void IIRFilter::ProcessSamples_16bit(std::span<int16_t> intSamples) noexcept
{
    if (!m_enabled)
        return;
    for (int16_t& s : intSamples)
        s = filterSample(s);
}

void IIRFilter::ProcessSamples_8bit(std::span<uint8_t> btSamples) noexcept
{
    if (!m_enabled)
        return;
    for (uint8_t& b : btSamples) {
        // Byte 255 maps to 1, 128 to 0 and 0 to about -1.008, so an unchanged 0 falls below -1 and
        // returns as 0. Comparisons with NaN are false, which is why it reaches the last branch.
        const double y = step((b - 128) / 127.0);
        if (y > 1.0)
            b = 255;
        else if (y >= -1.0)
            b = static_cast<uint8_t>(sample::roundEven(y * 127.0 + 128.0));
        else if (y < -1.0)
            b = 0;
        else
            b = 128; // NaN from a degenerate design
    }
}

} // namespace tarvendo
