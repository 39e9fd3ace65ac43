#pragma once
#include <array>
#include <chrono>
#include <cstdint>

namespace tarvendo {

// What the level meters show on top of their bars, per meter (0 left, 1 right): a clip
// light that latches when the channel reached full scale, and the highest recent level,
// held for HoldTime and then falling back. Plain state: the caller brings the time, so
// the hold runs on whatever steady clock the caller uses.
class ClipHold {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::int32_t MeterCount = 2;
    static constexpr Clock::duration HoldTime = std::chrono::milliseconds(1500);
    // Levels per second the held line falls once its hold is over: a full meter empties in 1 s.
    static constexpr double FallPerSecond = 1.0;

    // One tick's reading of a meter: its level (0 ... 1) and whether any of its samples sat at
    // full scale. A level at or above the falling line starts a new hold there. Meters outside
    // 0 ... MeterCount - 1 are ignored.
    void update(std::int32_t meter, float level, bool fullScale, Clock::time_point now) noexcept;

    // The held level as of the last update, 0 ... 1; 0 before any.
    float heldLevel(std::int32_t meter) const noexcept;
    bool clipLit(std::int32_t meter) const noexcept;

    void clearClip(std::int32_t meter) noexcept;
    // Every clip light off and every held level dropped: nothing of an earlier take is shown.
    void reset() noexcept;

private:
    struct Meter {
        float holdLevel = 0.0f; // the level the current hold started at
        Clock::time_point holdStart{};
        float shown = 0.0f; // held level after the fall, as of the last update
        bool clip = false;
    };

    static bool valid(std::int32_t meter) noexcept { return meter >= 0 && meter < MeterCount; }

    std::array<Meter, MeterCount> m_meters{};
};

} // namespace tarvendo
