#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace tarvendo::testing {

// Polls `condition` until it holds or `limit` has passed; true when it held. For
// conditions another thread makes true: a test waits for the state that matters,
// never for a guessed time.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                    std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace tarvendo::testing
