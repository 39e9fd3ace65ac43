#pragma once
#include <chrono>

namespace tarvendo {

// Where a take's plan reads the time: the steady clock times waits and lengths, the
// wall clock the times of day the user typed. Tests hand the session one they move.
class TakeClock {
public:
    virtual ~TakeClock() = default;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;

    // The machine's clocks.
    static const TakeClock& system();
};

} // namespace tarvendo
