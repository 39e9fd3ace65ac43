#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace tarvendo {

// Lowest and highest accepted value of one setting, in the type it is stored
// as: a value is compared after it has been converted to that type, so the
// settings file, the command line and the processor agree at the edges.
template <typename T> struct EffectRange {
    T lowest;
    T highest;

    // False for NaN.
    constexpr bool contains(T value) const noexcept { return value >= lowest && value <= highest; }

    // A number read from a file or typed, as the setting stores it (a whole
    // setting takes the nearest whole number); nothing when the stored value
    // would lie outside the range or the number is not finite.
    std::optional<T> accept(double value) const noexcept
    {
        if (!std::isfinite(value))
            return std::nullopt;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::fabs(value) > std::numeric_limits<T>::max())
                return std::nullopt;
            const T stored = static_cast<T>(value);
            return contains(stored) ? std::optional<T>(stored) : std::nullopt;
        } else {
            if (value < static_cast<double>(lowest) || value > static_cast<double>(highest))
                return std::nullopt;
            return static_cast<T>(std::lround(value));
        }
    }
    // Slider positions for this range at `positionsPerUnit` (10: tenths).
    constexpr int32_t lowestPosition(int32_t positionsPerUnit) const noexcept { return position(lowest, positionsPerUnit); }
    constexpr int32_t highestPosition(int32_t positionsPerUnit) const noexcept { return position(highest, positionsPerUnit); }

private:
    // Nearest position; the edges are whole positions but for float rounding.
    static constexpr int32_t position(T value, int32_t positionsPerUnit) noexcept
    {
        const double scaled = static_cast<double>(value) * positionsPerUnit;
        return static_cast<int32_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    }
};

// The one table of effect ranges. The settings file reader and the command
// line (tarvendo-rec, fx_file) refuse anything outside; the settings window's
// sliders span them; the processor keeps the limits it needs to stay sound.
//
// Each range is what the settings window offers joined with what the command
// line has always taken, so no saved setting and no script stops working:
// the echo may be as long as the command line allows (the window's slider
// covers its first second) and as weak as 0 (the slider starts at 0.1); the
// phaser's base goes down to the slider's -10 Hz, although the sweep itself
// never starts below kLowestSweepBaseHz.
struct EffectRanges {
    static constexpr EffectRange<int32_t> amplifyDB{-12, 12};
    static constexpr EffectRange<int32_t> echoLengthMs{1, 5000}; // the processor takes longer ones as 5000
    static constexpr EffectRange<float> echoAmp{0.0f, 0.9f};     // the processor keeps |amp| <= 0.9
    static constexpr EffectRange<float> phaserDry{-1.0f, 1.0f};
    static constexpr EffectRange<float> phaserWet{-1.0f, 1.0f};
    static constexpr EffectRange<float> phaserFeedback{-0.9f, 0.9f};
    static constexpr EffectRange<float> phaserSweepRateHz{0.1f, 1.5f};
    static constexpr EffectRange<float> phaserSweepRangeOctaves{3.0f, 6.0f};
    static constexpr EffectRange<float> phaserFrequencyHz{-10.0f, 150.0f};
    static constexpr EffectRange<float> bandGainDB{-12.0f, 12.0f};
    static constexpr EffectRange<int32_t> equalizerBands{1, 10};

    // The part of a range the settings window's slider reaches, where it is
    // less than the whole: the echo page's scale reads "1 ms" to "1000 ms",
    // and its level slider starts at one tenth.
    static constexpr EffectRange<int32_t> echoLengthSliderMs{1, 1000};
    static constexpr EffectRange<float> echoAmpSlider{0.1f, 0.9f};

    // At 0 Hz the phaser's all-pass stages lose their damping, below it they
    // grow without bound: the sweep starts from at least this base.
    static constexpr float kLowestSweepBaseHz = 1.0f;

    // The processor's stream format.
    static constexpr EffectRange<int32_t> samplerateHz{1, 96000};
    static constexpr EffectRange<int32_t> channels{1, 2};
};

} // namespace tarvendo
