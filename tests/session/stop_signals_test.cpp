// Stop signals in a child process each (death tests): what the handler does to
// the process is the point, and the test runner must not be the one it ends.
#include "StopSignals.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <csignal>

namespace tarvendo {
namespace {

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

class StopSignalsDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// nohup and `trap '' HUP` ask for the signal to be ignored; a logout must not stop the take.
TEST_F(StopSignalsDeathTest, ASignalIgnoredAtStartStaysIgnored)
{
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                ::signal(signal, SIG_IGN);
                StopSignals stop;
                ::raise(signal);
                const bool heard = readable(stop.fd()) || StopSignals::received() != 0;
                std::_Exit(!heard && StopSignals::ignoredAtStart(signal) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(StopSignalsDeathTest, AFirstSignalAsksForAStopAndTheProcessGoesOn)
{
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                StopSignals stop;
                ::raise(signal);
                const bool heard = readable(stop.fd()) && stop.take() == signal && StopSignals::received() == signal;
                std::_Exit(heard && !StopSignals::ignoredAtStart(signal) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A stop that hangs (a device that no longer answers) must not hold the user hostage.
TEST_F(StopSignalsDeathTest, ASecondInterruptEndsTheProcessAtOnce)
{
    const struct {
        int first;
        int second;
    } cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        EXPECT_EXIT(
            {
                StopSignals stop;
                ::raise(c.first);
                ::raise(c.second);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(c.second), "");
    }
}

// A logout sends SIGHUP and then SIGTERM: that is one request, not an impatient user.
TEST_F(StopSignalsDeathTest, AHangUpThenATerminateIsOneRequest)
{
    EXPECT_EXIT(
        {
            StopSignals stop;
            ::raise(SIGHUP);
            ::raise(SIGTERM);
            std::_Exit(stop.take() == SIGHUP && stop.take() == SIGTERM ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace tarvendo
