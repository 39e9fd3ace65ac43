// The capture engine end to end over real ALSA: a file-fed PCM gives known samples.
#include "AlsaTestConfig.h"
#include "FileFedSource.h"
#include "KnownSignal.h"
#include "TempDir.h"
#include "TestSeed.h"
#include "WaveInRecorder.h"

#include <alsa/asoundlib.h>

#include <QCoreApplication>
#include "OverrunSeam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <optional>
#include <vector>

namespace tarvendo {
namespace {

using testing::AlsaTestConfig;
using testing::KnownSignal;
using testing::TempDir;

constexpr uint32_t kSeed = 0x5EED'2101;
constexpr std::size_t kInputFrames = 441000; // 10 s at 44.1 kHz

class WaveInRecorderTest : public ::testing::Test {
protected:
    // The window thread's loop, as in the program: one posted message per wake-up,
    // so a device that fills buffers as fast as they come back cannot keep it busy.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "wavein_recorder_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        RecordProperty("seed", std::to_string(m_seed));
        m_trace.emplace(__FILE__, __LINE__, "TARVENDO_TEST_SEED=" + std::to_string(m_seed));
        ASSERT_TRUE(testing::FileFedSource::install(m_config, m_signal, m_dir.file("input.raw"), kInputFrames));
        m_device = testing::deviceNamed(m_rec, testing::FileFedSource::kName);
        ASSERT_GE(m_device, 0) << "the test device is not listed";
        m_rec.setGotData([this](std::span<int16_t> buffer, int32_t bytes) {
            ++m_buffers;
            m_recorded.insert(m_recorded.end(), buffer.begin(), buffer.begin() + bytes / 2);
            if (m_onBuffer)
                m_onBuffer();
        });
    }

    // Runs the window thread's message loop until `frames` frames arrived (or 10 s passed).
    void pumpUntil(std::size_t frames)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_recorded.size() / 2 < frames && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    static bool notifyWindowExists() { return win::FindWindow("STATIC", "WAVE_IN_WINDOW") != win::NullHwnd; }

    const uint32_t m_seed = testing::testSeed(kSeed);
    std::optional<::testing::ScopedTrace> m_trace;
    TempDir m_dir{"tarvendo-recorder"};
    KnownSignal m_signal{m_seed, 2};
    AlsaTestConfig m_config{m_dir.file("test.conf")};
    WaveInRecorder m_rec;
    int32_t m_device = -1;
    std::vector<int16_t> m_recorded;
    int m_buffers = 0;
    std::function<void()> m_onBuffer;
};

TEST_F(WaveInRecorderTest, RecordsExactlyTheInputAndHandsOnEveryFilledBufferAtStop)
{
    ASSERT_TRUE(m_rec.SelectDevice(m_device));
    EXPECT_EQ(m_rec.MixerLineCount(), 0) << "a file PCM has no mixer, and that is no reason to refuse it";
    ASSERT_TRUE(m_rec.StartRecord(44100, 2));
    EXPECT_TRUE(m_rec.IsRecording());
    EXPECT_TRUE(notifyWindowExists());
    pumpUntil(44100);
    ASSERT_TRUE(m_rec.StopRecord());
    EXPECT_FALSE(m_rec.IsRecording());
    EXPECT_FALSE(notifyWindowExists());

    const std::size_t frames = m_recorded.size() / 2;
    ASSERT_GE(frames, 44100u);
    // The file PCM hands out its samples as fast as they are taken and, past the
    // end of its file, whatever it likes: only the file's length can be checked.
    EXPECT_EQ(m_signal.matchingFrames(m_recorded, 0), std::min(frames, kInputFrames))
        << "a gap or a duplicate in the recording";

    const int before = m_buffers;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(m_buffers, before) << "no buffer after StopRecord returned";
}

// Dropouts belong to one take: counted while it runs, kept after its stop, and
// cleared by the next start, whose clean take reports none.
TEST_F(WaveInRecorderTest, DropoutsAreCountedPerTake)
{
    ASSERT_TRUE(m_rec.SelectDevice(m_device));
    CaptureEngine::Dropouts during;
    {
        const testing::OverrunOnce overrun(10);
        ASSERT_TRUE(m_rec.StartRecord(44100, 2));
        pumpUntil(44100);
        during = m_rec.dropouts();
        ASSERT_TRUE(m_rec.StopRecord());
    }
    EXPECT_EQ(during.count, 1);
    EXPECT_GE(during.framesLost, 44100 / 5);
    EXPECT_EQ(m_rec.dropouts().count, 1) << "kept after the stop";
    EXPECT_EQ(m_rec.dropouts().framesLost, during.framesLost);

    ASSERT_TRUE(m_rec.StartRecord(44100, 2));
    pumpUntil(m_recorded.size() / 2 + 44100);
    ASSERT_TRUE(m_rec.StopRecord());
    EXPECT_EQ(m_rec.dropouts().count, 0);
    EXPECT_EQ(m_rec.dropouts().framesLost, 0);
}

TEST_F(WaveInRecorderTest, AStopFromInsideGotDataEndsTheDeliveries)
{
    ASSERT_TRUE(m_rec.SelectDevice(m_device));
    m_onBuffer = [this] {
        if (m_buffers == 3) {
            EXPECT_TRUE(m_rec.StopRecord());
        }
    };
    ASSERT_TRUE(m_rec.StartRecord(44100, 2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_rec.IsRecording() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(m_buffers, 3);
    EXPECT_FALSE(m_rec.IsRecording());
    EXPECT_FALSE(notifyWindowExists());
    EXPECT_EQ(m_signal.matchingFrames(m_recorded, 0), std::min(m_recorded.size() / 2, kInputFrames));
}

TEST_F(WaveInRecorderTest, TwoRecordingsInARowEachHaveTheirOwnWindow)
{
    ASSERT_TRUE(m_rec.SelectDevice(m_device));
    for (int round = 0; round < 2; ++round) {
        m_recorded.clear();
        ASSERT_TRUE(m_rec.StartRecord(22050, 1)) << round;
        EXPECT_TRUE(notifyWindowExists());
        pumpUntil(5000); // frames of two samples: 10000 mono samples
        m_rec.StopRecord();
        EXPECT_FALSE(notifyWindowExists()) << round;
        EXPECT_GE(m_recorded.size(), 10000u);
    }
}

TEST_F(WaveInRecorderTest, RefusedSettingsLeaveTheEngineIdle)
{
    ASSERT_TRUE(m_rec.SelectDevice(m_device));
    EXPECT_FALSE(m_rec.SelectDevice(m_rec.DeviceCount()));
    EXPECT_FALSE(m_rec.SelectDevice(-1));
    EXPECT_EQ(m_rec.SelectedDevice(), m_device) << "a refused index keeps the selection";

    struct Case {
        int32_t count, size;
    } refused[] = {{0, 10240}, {5, 0}, {5, 10241}, {-1, 10240}};
    for (const auto& c : refused) {
        m_rec.setBufferCount(c.count);
        m_rec.setBufferSize(c.size);
        EXPECT_FALSE(m_rec.StartRecord(44100, 2)) << c.count << " x " << c.size;
        EXPECT_FALSE(m_rec.IsRecording());
        EXPECT_FALSE(notifyWindowExists());
    }
    m_rec.setBufferCount(5);
    m_rec.setBufferSize(10240);
    EXPECT_TRUE(m_rec.StopRecord()) << "stopping while idle is fine";
}

} // namespace
} // namespace tarvendo
