#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace tarvendo::testing {

// The seed of a test's random data. TARVENDO_TEST_SEED overrides fixedDefault: a
// number is taken as given (to replay a failure), "random" draws a fresh seed and
// prints it to stderr. Unset, runs repeat exactly.
inline uint32_t testSeed(uint32_t fixedDefault)
{
    const char* text = std::getenv("TARVENDO_TEST_SEED");
    if (!text || !*text)
        return fixedDefault;
    if (std::string(text) == "random") {
        const uint32_t seed = std::random_device{}();
        std::fprintf(stderr, "TARVENDO_TEST_SEED=%u\n", static_cast<unsigned>(seed));
        return seed;
    }
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
}

} // namespace tarvendo::testing

// In a GoogleTest body: the seed goes into the XML report and into every failure
// message of the enclosing scope.
#define TARVENDO_TRACE_SEED(seed)                                                \
    ::testing::Test::RecordProperty("seed", std::to_string(seed));               \
    SCOPED_TRACE("TARVENDO_TEST_SEED=" + std::to_string(seed))
