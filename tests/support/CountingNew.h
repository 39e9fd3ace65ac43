#pragma once
#include <atomic>

// Linking the test_counting_new library replaces the executable's global operator
// new and delete with ones that count, so a test can show that a path allocates
// nothing, however deep the allocation would be.
namespace tarvendo::testing::allocations {

extern std::atomic<bool> counting;      // counts below move only while this is on
extern std::atomic<long> news;          // operator new calls while counting
extern std::atomic<long> offMainThread; // of those, the ones on another thread than main()'s
extern std::atomic<long> total;         // every call since the program started

} // namespace tarvendo::testing::allocations
