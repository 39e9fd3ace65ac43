#pragma once
#include "DrawSurface.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tarvendo {

class clsFourier;

// The live pictures: waveform trace, 22-bar spectrum with falling bars, solid bars.
// Reads sample buffers as one sequence of values; knows nothing of channels.
class clsDraw {
public:
    static constexpr std::int32_t BarCount = 22;

    clsDraw();
    ~clsDraw();
    clsDraw(const clsDraw&) = delete;
    clsDraw& operator=(const clsDraw&) = delete;

    // Solid fill of lngLeft <= x < lngRight, lngTop <= y < lngBottom.
    static void DrawRect(DrawSurface& hdc, std::int32_t lngLeft, std::int32_t lngTop, std::int32_t lngRight,
                         std::int32_t lngBottom, Colour lngColor);

    // Black box with a white trace: each column the mean of its share of the samples,
    // positive below the centre line. Reads only within data; columns it cannot fill
    // completely are not drawn.
    void DrawAmplitudes(std::span<const std::int16_t> data, DrawSurface& picVis);

    // Spectrum of the first 1024 samples in 22 bars that rise at once and fall by 0.07
    // per call. Fewer than 1024 samples: nothing is drawn and the bars keep their levels.
    // UpdateFrequencies, then DrawBars when it moved the bars on.
    void DrawFrequencies(std::span<const std::int16_t> intSamples, DrawSurface& picbox);

    // The spectrum's step without drawing: the bars fall by 0.07 and rise to the first 1024
    // samples' bands. false, and nothing changes, with fewer than 1024 samples.
    bool UpdateFrequencies(std::span<const std::int16_t> intSamples);
    // The 22 bars at their current levels on the cleared box.
    void DrawBars(DrawSurface& picbox) const;

    // Current level of a bar, 0 ... 1; bar 0 ... BarCount - 1.
    double barLevel(std::int32_t bar) const { return m_levels.at(static_cast<std::size_t>(bar)); }
    const std::array<double, BarCount>& barLevels() const noexcept { return m_levels; }

private:
    static constexpr std::int32_t kTransformSize = 1024;

    std::array<double, BarCount> m_levels{};
    std::array<float, kTransformSize / 2 + 1> m_magnitudes{};
    // The samples of the last transform and the bands they gave: a tick that finds the same
    // samples again (no new buffer since) needs no transform.
    std::array<std::int16_t, kTransformSize> m_transformed{};
    std::array<double, BarCount> m_bands{};
    bool m_haveBands = false;
    std::unique_ptr<clsFourier> m_fourier; // made by the first drawing DrawFrequencies, then kept
};

} // namespace tarvendo
