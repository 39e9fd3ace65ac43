#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace tarvendo {

// Lowest and highest accepted value of one setting, in the type it is stored
// as: a value is compared after it has been converted to that type, so the
// settings file, the command line and the code that uses it agree at the edges.
template <typename T> struct SettingRange {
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

// The effects' code knows it by this name.
template <typename T> using EffectRange = SettingRange<T>;

// This file is the one table of what a user or a settings file may give. The
// settings file's reader, the window's controls, tarvendo-rec's command line and
// fx_file take these ranges and refuse anything outside; the code that uses a
// value keeps the limits it needs to stay sound. The sample rates a take is
// recorded at are in AcceptedRates.h.

// The effects.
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

// A take: its sources' volumes, its sound start, its timing.
struct TakeRanges {
    // Each source's volume in a two-source take, as the mix applies it (1 passes the
    // source at its level) and as the user gives it, in percent.
    static constexpr SettingRange<float> sourceGain{0.0f, 4.0f};
    static constexpr SettingRange<int32_t> sourceGainPercent{0, 400};

    // A sound-started take: the peak that counts as sound, and the silence kept
    // in the file before it waits again.
    static constexpr SettingRange<double> voiceThresholdDbfs{-90.0, 0.0};
    static constexpr SettingRange<double> voiceHoldSeconds{0.0, 3600.0};

    // A take's length and the wait before a timed start. A length must also be more
    // than 0. The top is longer than any WAV file can hold at the lowest rate, and
    // short enough to count in frames.
    static constexpr SettingRange<double> takeLengthSeconds{0.0, 1e7};
    static constexpr SettingRange<double> startDelaySeconds{0.0, 1e7};
    // The part of both that the timed-take dialog reaches: it edits a length as a
    // clock reading, up to 23:59:59.
    static constexpr SettingRange<int32_t> dialogLengthSeconds{0, 24 * 3600 - 1};
};

static_assert(TakeRanges::sourceGainPercent.lowest == 100 * TakeRanges::sourceGain.lowest &&
                  TakeRanges::sourceGainPercent.highest == 100 * TakeRanges::sourceGain.highest,
              "the percent is the gain in hundredths");
static_assert(TakeRanges::takeLengthSeconds.contains(TakeRanges::dialogLengthSeconds.highest) &&
                  TakeRanges::startDelaySeconds.contains(TakeRanges::dialogLengthSeconds.lowest) &&
                  TakeRanges::startDelaySeconds.contains(TakeRanges::dialogLengthSeconds.highest),
              "the dialog reaches a part of the range");

// The recording line's volume: the mixer's raw scale (the window's slider moves over
// it) and the percent the user gives and the window shows.
struct MixerRanges {
    static constexpr SettingRange<int32_t> volumeRaw{0, 65535};
    static constexpr SettingRange<int32_t> volumePercent{0, 100};
};

// The percent the window shows for a raw volume: the whole part of raw * 100 / 65535.
constexpr int volumePercentShown(int32_t raw) noexcept
{
    constexpr auto r = MixerRanges::volumeRaw;
    constexpr auto p = MixerRanges::volumePercent;
    const int64_t clamped = std::clamp<int64_t>(raw, r.lowest, r.highest);
    return int(p.lowest + (clamped - r.lowest) * (p.highest - p.lowest) / (r.highest - r.lowest));
}

// The smallest raw volume the window shows as `percent` (1 % is 656, which the window
// shows as 1 %; the nearest raw value, 655, it shows as 0 %). Clamped to the range.
constexpr int32_t volumeRawForPercent(int percent) noexcept
{
    constexpr auto r = MixerRanges::volumeRaw;
    constexpr auto p = MixerRanges::volumePercent;
    const int64_t steps = std::clamp<int64_t>(percent, p.lowest, p.highest) - p.lowest;
    const int64_t span = p.highest - p.lowest;
    return int32_t(r.lowest + (steps * (r.highest - r.lowest) + span - 1) / span);
}

// The quality of the shared file types, from -C and from the settings file (the
// MP3 bit rates are a list of their own, mp3BitRates()).
struct QualityRanges {
    static constexpr SettingRange<int32_t> mp3VbrQuality{0, 9}; // 0 best
    static constexpr SettingRange<int32_t> flacLevel{0, 8};
    static constexpr SettingRange<int32_t> opusBitRateKbps{6, 256};
};

} // namespace tarvendo
