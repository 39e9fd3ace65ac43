#include "CountingNew.h"

#include <cstdlib>
#include <new>
#include <thread>

namespace tarvendo::testing::allocations {

std::atomic<bool> counting{false};
std::atomic<long> news{0};
std::atomic<long> offMainThread{0};
std::atomic<long> total{0};

namespace {

const std::thread::id g_mainThread = std::this_thread::get_id();

void* countedAlloc(std::size_t bytes)
{
    total.fetch_add(1, std::memory_order_relaxed);
    if (counting.load(std::memory_order_relaxed)) {
        news.fetch_add(1, std::memory_order_relaxed);
        if (std::this_thread::get_id() != g_mainThread)
            offMainThread.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace
} // namespace tarvendo::testing::allocations

// These are the allocation functions: GCC takes their free() for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t bytes) { return tarvendo::testing::allocations::countedAlloc(bytes); }
void* operator new[](std::size_t bytes) { return tarvendo::testing::allocations::countedAlloc(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
