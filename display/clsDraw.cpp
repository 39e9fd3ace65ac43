/*
 * Draws a waveform trace and a bar spectrum on a DrawSurface. The trace depends only on the buffer
 * and the box, while the spectrum keeps state: UpdateFrequencies turns samples into bins, bins
 * into bands and bands into bar levels, and DrawBars paints those levels without changing them. A
 * repeated buffer skips the transform but still lowers the bars, so their fall follows the number
 * of calls, not the arrival of new samples.
 */
#include "clsDraw.h"

#include "Rounding.h"
#include "clsFourier.h"

#include <algorithm>
#include <cmath>

namespace tarvendo {

namespace {

// Raised-cosine weight of band a out of n, from the 32-bit value of 2*pi.
float bandWeight(float a, std::int32_t n) noexcept
{
    return static_cast<float>((1.0 - std::cos(double(a) * double(6.2831855f) / double(n))) * 0.5);
}

constexpr Colour rgb(std::int32_t red, std::int32_t green, std::int32_t blue) noexcept
{
    // Parts are not limited here, so each must already be 0 ... 255 or it spills into its
    // neighbour.
    return Colour(red + 256 * green + 65536 * blue);
}

} // namespace

clsDraw::clsDraw() = default;
// Defined here, where clsFourier is a complete type, because the unique_ptr member has to delete
// it.
clsDraw::~clsDraw() = default;

void clsDraw::DrawRect(DrawSurface& hdc, std::int32_t lngLeft, std::int32_t lngTop, std::int32_t lngRight,
                       std::int32_t lngBottom, Colour lngColor)
{
    hdc.fillRect(lngLeft, lngTop, lngRight, lngBottom, lngColor);
}

void clsDraw::DrawAmplitudes(std::span<const std::int16_t> data, DrawSurface& picVis)
{
    const float innerWidth = float(picVis.innerWidth());
    const std::int32_t width = roundHalfEven(innerWidth);
    const std::int32_t height = roundHalfEven(float(picVis.innerHeight()));
    const std::int32_t mid = height / 2;

    // The box's solid black fill makes this clear it.
    picVis.setPenColor(0x000000);
    picVis.rectangle(0, 0, width, height);
    picVis.setPenColor(0xFFFFFF);
    picVis.moveTo(0, mid);

    const double lastIndex = double(data.size()) - 1.0;
    // 1024 samples on 200 pixels give 1023 / 200, rounded to 5 per column. An empty or very short
    // buffer gives 0, and the trace becomes a flat centre line.
    const std::int32_t perColumn = roundHalfEven(lastIndex / double(innerWidth));
    const std::int32_t lastColumn = roundHalfEven(innerWidth - 3.0f);

    std::size_t position = 0;
    std::int32_t column = 1;
    for (; column <= lastColumn; ++column) {
        std::int32_t y = mid;
        if (perColumn > 0) {
            // Stop at the last column the buffer fills completely.
            if (data.size() - position < std::size_t(perColumn))
                break;
            double sum = 0.0;
            for (std::int32_t k = 0; k < perColumn; ++k)
                sum += data[position + std::size_t(k)];
            position += std::size_t(perColumn);
            // A mean of -32768 lies just below -1, hence the limit.
            const double v = std::clamp(sum / perColumn / 32767.0, -1.0, 1.0);
            // The 2 keeps the trace off the edges: at height 100 the extremes land on rows 2 and
            // 98.
            y = roundHalfEven(mid + (mid - 2) * v);
        }
        picVis.lineTo(column, y);
    }
    // column is now one past the last column drawn.
    picVis.lineTo(column, mid);
    // lineTo leaves out its end point, so this extra step paints the centre-line pixel at column
    // itself.
    picVis.lineTo(column + 1, mid);
}

void clsDraw::DrawFrequencies(std::span<const std::int16_t> intSamples, DrawSurface& picbox)
{
    if (UpdateFrequencies(intSamples))
        DrawBars(picbox);
}

bool clsDraw::UpdateFrequencies(std::span<const std::int16_t> intSamples)
{
    if (intSamples.size() < std::size_t(kTransformSize))
        return false;
    const std::span<const std::int16_t> transformed = intSamples.first(std::size_t(kTransformSize));
    // m_haveBands keeps a silent first buffer from matching the zero-filled m_transformed before
    // any transform has run.
    if (!m_haveBands || !std::ranges::equal(transformed, m_transformed)) {
        if (!m_fourier) {
            m_fourier = std::make_unique<clsFourier>();
            m_fourier->setNumberOfSamples(kTransformSize);
            m_fourier->setWithTimeWindow(1);
        }
        clsFourier& fourier = *m_fourier;
        // The transform works in place, so the buffer still holds the previous output. Writing all
        // the real inputs, which also clears the imaginary parts, replaces it completely.
        for (std::int32_t i = 0; i < kTransformSize; ++i)
            fourier.setRealIn(i + 1, double(transformed[std::size_t(i)]));

        // A bin saturates at 0.2 of full scale (full scale: 1024 / 4 * 32767).
        for (std::size_t k = 0; k < m_magnitudes.size(); ++k) {
            float s = static_cast<float>(fourier.ComplexOut(std::int32_t(k) + 1) / 256.0 / 32767.0);
            if (s > 0.2f)
                s = 0.2f;
            m_magnitudes[k] = static_cast<float>(double(s) / 0.2);
        }

        // The running value is carried from band to band, so a strong band lifts its followers.
        double v = 0.0;
        for (std::int32_t b = 0; b < BarCount; ++b) {
            // Band b adds bins 5b + 1 to 5b + 4: band 0 takes 1 to 4, band 21 takes 106 to 109.
            // Bin 0, the constant offset, and every fifth bin stay out.
            const std::size_t first = std::size_t(5 * b + 1);
            v = v + m_magnitudes[first] + m_magnitudes[first + 1] + m_magnitudes[first + 2] + m_magnitudes[first + 3];
            const float h = bandWeight(float(b + 3), 25);
            // The factor lies between 1/3 and 2/3, so the carried value fades from band to band.
            // Four full bins in band 0 give 4 * 1.136 / 3, about 1.51, so a band can exceed 1 and
            // the level has to be limited later.
            v = (double(h) + 1.0) * v / 3.0;
            m_bands[std::size_t(b)] = v;
        }
        std::ranges::copy(transformed, m_transformed.begin());
        m_haveBands = true;
    }

    for (std::size_t b = 0; b < m_levels.size(); ++b) {
        double& level = m_levels[b];
        // From 1.0 a bar needs 15 calls without input to reach 0. The fall comes before the
        // comparison, so a steady band holds its bar still.
        level = std::max(level - 0.07, 0.0);
        if (level < m_bands[b])
            level = m_bands[b];
        if (level > 1.0)
            level = 1.0;
    }
    return true;
}

void clsDraw::DrawBars(DrawSurface& picbox) const
{
    picbox.clear();
    const float height = float(picbox.innerHeight());
    const std::int32_t bottom = roundHalfEven(height - 2.0f);
    for (std::int32_t b = 0; b < BarCount; ++b) {
        const double level = m_levels[std::size_t(b)];
        const Colour colour = rgb(255, roundHalfEven(level * 255.0), 50);
        // At height 100 the bottom is 98: level 0.5 starts at row 48, and level 0 starts at 98, an
        // empty rectangle that draws nothing. The lower limit of 2 keeps a full bar off the top
        // edge.
        const std::int32_t top = std::max(2, roundHalfEven(height - height * level) - 2);
        // Bars are three pixels wide with a one-pixel gap; bar 0 covers columns 4 to 6, bar 21
        // columns 88 to 90.
        DrawRect(picbox, 4 * b + 4, top, 4 * b + 7, bottom, colour);
    }
}

} // namespace tarvendo
