// Steady-state capture takes no memory off the window thread: every operator new of
// this executable is counted when it runs on any other thread while counting is on.
#include "CountingNew.h"
#include "AlsaTestConfig.h"
#include "FileFedSource.h"
#include "KnownSignal.h"
#include "MessageWindow.h"
#include "TempDir.h"
#include "TestSeed.h"
#include "WaveInRecorder.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace tarvendo {
namespace {

namespace allocations = testing::allocations;

using testing::AlsaTestConfig;
using testing::KnownSignal;
using testing::TempDir;

constexpr uint32_t kSeed = 0xA110'C001;
constexpr std::size_t kInputFrames = 441000;

class CaptureAllocations : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "capture_alloc_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }
    void TearDown() override { allocations::counting = false; }
};

TEST_F(CaptureAllocations, TheCountingSeesAnAllocationOnAnotherThread)
{
    allocations::offMainThread = 0;
    allocations::counting = true;
    static std::vector<int>* volatile kept = nullptr;
    std::thread([] { kept = new std::vector<int>(64, 7); }).join();
    delete kept;
    allocations::counting = false;
    EXPECT_GE(allocations::offMainThread.load(), 1);
}

// Buffers come back in rounds, as the engine's do: a few posts outstanding at a time.
TEST_F(CaptureAllocations, PostingFromAnotherThreadTakesNoMemoryOnceWarm)
{
    const win::Hwnd hWnd = win::CreateWindowEx("STATIC", "alloc");
    std::atomic<long> received{0};
    win::SetWindowProc(hWnd, win::MakeWindowProc([&](win::Hwnd, std::uint32_t uMsg, std::intptr_t, std::intptr_t) {
                           if (uMsg == win::WM_USER)
                               received.fetch_add(1);
                           return std::intptr_t{0};
                       }));
    constexpr long kRounds = 4000;
    constexpr long kPerRound = 5;
    constexpr long kWarmRounds = 50;
    std::atomic<bool> failed{false};
    std::thread poster([&] {
        for (long round = 0; round < kRounds; ++round) {
            if (round == kWarmRounds) {
                allocations::offMainThread = 0;
                allocations::counting = true;
            }
            for (long i = 0; i < kPerRound; ++i)
                failed = failed || !win::PostMessage(hWnd, win::WM_USER, round, i);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (received.load() < (round + 1) * kPerRound && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        allocations::counting = false;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.load() < kRounds * kPerRound && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    poster.join();
    win::DestroyWindow(hWnd);

    EXPECT_FALSE(failed.load());
    EXPECT_EQ(received.load(), kRounds * kPerRound);
    EXPECT_EQ(allocations::offMainThread.load(), 0) << "posts allocated on the posting thread";
}

// The whole engine over a file-fed ALSA PCM: hundreds of periods and buffers after a
// warm-up, and the capture thread never allocates.
TEST_F(CaptureAllocations, ARecordingTakesNoMemoryOnTheCaptureThread)
{
    const uint32_t seed = testing::testSeed(kSeed);
    TARVENDO_TRACE_SEED(seed);
    TempDir dir("tarvendo-alloc");
    const KnownSignal signal(seed, 2);
    AlsaTestConfig config(dir.file("test.conf"));
    ASSERT_TRUE(testing::FileFedSource::install(config, signal, dir.file("input.raw"), kInputFrames));

    WaveInRecorder rec;
    const int32_t device = testing::deviceNamed(rec, testing::FileFedSource::kName);
    ASSERT_GE(device, 0);
    ASSERT_TRUE(rec.SelectDevice(device));
    rec.setBufferSize(4096);
    constexpr int kWarmBuffers = 20;
    constexpr int kCountedBuffers = 300;
    int buffers = 0;
    rec.setGotData([&](std::span<int16_t>, int32_t) {
        if (++buffers == kWarmBuffers) {
            allocations::offMainThread = 0;
            allocations::counting = true;
        }
        if (buffers == kWarmBuffers + kCountedBuffers)
            allocations::counting = false;
    });
    ASSERT_TRUE(rec.StartRecord(44100, 2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (buffers < kWarmBuffers + kCountedBuffers && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    allocations::counting = false;
    rec.StopRecord();

    ASSERT_GE(buffers, kWarmBuffers + kCountedBuffers);
    EXPECT_EQ(allocations::offMainThread.load(), 0) << "the capture thread allocated in the steady state";
    // A clean take: the device was always read in time.
    EXPECT_EQ(rec.dropouts().count, 0);
    EXPECT_EQ(rec.dropouts().framesLost, 0);
}

} // namespace
} // namespace tarvendo
