// A take's plan on an injected clock: the timed start with its early device, the
// length and the stop time, the checks before a start, and finding a device by the
// names a user gives it. No sleeps: the clock moves when the test says.
#include "DeviceChoice.h"
#include "MessageWindow.h"
#include "RecordingSession.h"
#include "ScriptedEngine.h"
#include "TempDir.h"
#include "wav_reader.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvendo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Both readings move by the same step in advance() and at no other time, so a wait counted on the
// steady clock and a clock time read off the wall clock come due together, and a real delay in the
// test run changes neither.
class FakeClock final : public TakeClock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override { return m_steady; }
    std::chrono::system_clock::time_point wallNow() const override { return m_wall; }
    void advance(std::chrono::milliseconds by)
    {
        m_steady += by;
        m_wall += by;
    }

private:
    std::chrono::steady_clock::time_point m_steady{std::chrono::hours(1000)};
    // 2026-12-18 09:00:00 local time, whatever the zone: a clock time is read in it.
    std::chrono::system_clock::time_point m_wall = [] {
        std::tm at{};
        // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 are December 2026.
        at.tm_year = 126;
        at.tm_mon = 11;
        at.tm_mday = 18;
        at.tm_hour = 9;
        // A negative value lets mktime work out whether summer time applies on that day; a fixed 0
        // would put the hour off by one in a zone that has summer time in December.
        at.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&at));
    }();
};

// A test begins a plan, advances m_clock and calls tick(). Advancing alone starts or ends nothing:
// the session acts on the new time at the next tick, and its notices land in m_ended and m_failed
// once messages are pumped.
class TakePlanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto engine = std::make_unique<test::ScriptedEngine>();
        // Taken before the move below, which leaves the local pointer null.
        m_engine = engine.get();
        m_session = std::make_unique<RecordingSession>(std::move(engine), m_clock);
        m_session->setTakeEnded([this](const TakeSummary& s) { m_ended.push_back(s); });
        m_session->setStartFailed([this](const StartOutcome& o) { m_failed.push_back(o); });
        ASSERT_TRUE(m_session->selectDevice(1));
    }

    // Sets the path alone. The tests count on the defaults for the rest: 44.1 kHz and two 16-bit
    // channels, so 4 bytes a frame.
    TakePlan plan(const std::string& name) const
    {
        TakePlan p;
        p.settings.outputPath = m_dir.file(name);
        return p;
    }

    // Runs the posted notices until the take's file is complete.
    void pumpUntilSaved()
    {
        // Real time, not m_clock: nothing advances the fake clock inside this loop, so a deadline
        // on it would never pass.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((m_session->isSaving() || m_session->isRecording()) && std::chrono::steady_clock::now() < deadline)
            win::PumpMessages(10ms);
        // Runs what was posted after the loop's last pump, and is the only pump when the take was
        // already complete on entry.
        win::PumpMessages();
        // A failed ASSERT returns from this helper only; the calling test runs on.
        ASSERT_FALSE(m_session->isSaving()) << "the file was never completed";
    }

    // One buffer of 1024 stereo frames, each sample `value`.
    void deliver(int16_t value) { m_engine->deliver(std::vector<int16_t>(2048, value)); }

    // Declared before the session, so destroyed after it: the folder and the clock are still there
    // while the session shuts down.
    TempDir m_dir{"tarvendo-take-plan"};
    FakeClock m_clock;
    // Borrowed: the session owns the engine, so this is valid only as long as m_session is.
    test::ScriptedEngine* m_engine = nullptr;
    std::unique_ptr<RecordingSession> m_session;
    std::vector<TakeSummary> m_ended;
    std::vector<StartOutcome> m_failed;
};

// The device opens a second ahead, writes nothing, and runs on into the take at its time.
TEST_F(TakePlanTest, ATimedStartOpensTheDeviceEarlyAndStartsOnItsTime)
{
    TakePlan p = plan("timed.wav");
    p.startAfter = 5000ms;
    ASSERT_TRUE(m_session->begin(p).ok());
    EXPECT_EQ(m_session->state(), TakeState::Armed);
    EXPECT_EQ(m_session->startsIn(), 5000ms);
    EXPECT_FALSE(m_engine->recording) << "nothing captures during the wait";

    m_clock.advance(3000ms);
    const auto due = m_session->tick();
    ASSERT_TRUE(due.has_value());
    EXPECT_LE(*due, 250ms) << "a long wait is ticked at least four times a second";
    EXPECT_FALSE(m_engine->recording);

    // 4200 ms of the 5000 are gone. With 2000 ms left the device was still closed; with 800 ms
    // left it has to be open.
    m_clock.advance(1200ms);
    m_session->tick();
    EXPECT_TRUE(m_engine->recording) << "the device runs ahead of the start";
    EXPECT_EQ(m_session->state(), TakeState::Armed);
    deliver(111); // before the start: not the take's
    EXPECT_FALSE(std::ifstream(p.settings.outputPath).good()) << "the file waits for the start";

    m_clock.advance(700ms);
    const auto last = m_session->tick();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, 100ms) << "the last stretch on one precise timer";
    m_clock.advance(100ms);
    // The plan has neither a length nor a stop time, so once the take runs there is no next moment
    // for tick() to return.
    EXPECT_FALSE(m_session->tick().has_value());
    EXPECT_EQ(m_session->state(), TakeState::Recording);
    EXPECT_EQ(m_engine->starts, 1) << "the device opened early goes on into the take";
    deliver(222);
    const TakeSummary s = m_session->stop();
    ASSERT_TRUE(s.saved) << s.reason;
    const auto v = test::parseWav(p.settings.outputPath);
    ASSERT_TRUE(v.valid);
    // One buffer only: 1024 frames of 4 bytes are 4096. With the first sample 222, this shows that
    // the 111 buffer, delivered while armed, was left out rather than put in front.
    ASSERT_EQ(v.dataSize, 4096u);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(v.bytes.data() + v.dataOffset)[0], 222);
    EXPECT_FALSE(m_engine->recording) << "without the user's monitoring nothing runs after the take";
}

// Cancels with 700 ms of the 1500 left, when the device is already open but no take exists yet.
TEST_F(TakePlanTest, AWaitCancelledClosesTheEarlyDeviceAndWritesNothing)
{
    TakePlan p = plan("cancelled.wav");
    p.startAfter = 1500ms;
    ASSERT_TRUE(m_session->begin(p).ok());
    m_clock.advance(800ms);
    m_session->tick();
    ASSERT_TRUE(m_engine->recording);
    // An armed plan counts as a take here: a second begin() is refused and does not replace the
    // first.
    EXPECT_EQ(m_session->begin(plan("other.wav")).step, StartStep::AlreadyRecording);
    EXPECT_FALSE(m_session->pause()) << "nothing to pause before the take";
    m_session->requestStop();
    EXPECT_EQ(m_session->state(), TakeState::Idle);
    EXPECT_FALSE(m_engine->recording);
    // Now 2800 ms after begin(), well past the 1500 ms start, so a plan that was still held would
    // start at this tick.
    m_clock.advance(2000ms);
    EXPECT_FALSE(m_session->tick().has_value());
    EXPECT_FALSE(std::ifstream(p.settings.outputPath).good());
    win::PumpMessages();
    // A wait given up is no take, so no summary is posted for it.
    EXPECT_TRUE(m_ended.empty());
}

// A clock time follows the wall clock: a start at 09:00:10 when it is 09:00:00.
TEST_F(TakePlanTest, ATakeStartsAndStopsAtClockTimes)
{
    TakePlan p = plan("clock.wav");
    p.startAt = ClockTime{9, 0, 10};
    p.stopAt = ClockTime{9, 0, 20};
    ASSERT_TRUE(m_session->begin(p).ok());
    EXPECT_EQ(m_session->startsIn(), 10000ms);
    // The clock jumps over the whole wait, so no tick falls in the early stretch: the one tick at
    // the start time has to open the device and begin the take.
    m_clock.advance(10000ms);
    m_session->tick();
    ASSERT_EQ(m_session->state(), TakeState::Recording);
    deliver(5);
    m_clock.advance(9900ms);
    // It is 09:00:19.9, so 100 ms remain. An empty result would fail the comparison too.
    EXPECT_EQ(m_session->tick(), 100ms);
    EXPECT_TRUE(m_session->isRecording());
    m_clock.advance(100ms);
    m_session->tick();
    EXPECT_FALSE(m_session->isRecording()) << "the session ends the take itself";
    pumpUntilSaved();
    ASSERT_EQ(m_ended.size(), 1u);
    EXPECT_EQ(m_ended[0].end, TakeEnd::TimeUp);
    EXPECT_TRUE(m_ended[0].saved);
    // The frames are those delivered, one buffer, not the ten seconds the clock moved.
    EXPECT_EQ(m_ended[0].frames, 1024);
}

// The file holds exactly the length asked for, cut inside the buffer that reaches it.
TEST_F(TakePlanTest, ALengthEndsTheTakeOnItsFrame)
{
    TakePlan p = plan("length.wav");
    p.stopAfterSeconds = 0.05; // 2205 frames at 44.1 kHz
    ASSERT_TRUE(m_session->begin(p).ok());
    // The clock stands still throughout this test: the length is reached by counting frames. Two
    // buffers make 2048 of the 2205, so the take is still running after them.
    deliver(1);
    deliver(2);
    EXPECT_TRUE(m_session->isRecording());
    deliver(3); // reaches the length 157 frames in
    EXPECT_FALSE(m_session->isRecording());
    deliver(4); // too late: nothing
    pumpUntilSaved();
    ASSERT_EQ(m_ended.size(), 1u);
    EXPECT_EQ(m_ended[0].end, TakeEnd::TimeUp);
    EXPECT_EQ(m_ended[0].frames, 2205);
    const auto v = test::parseWav(p.settings.outputPath);
    ASSERT_TRUE(v.valid);
    EXPECT_EQ(v.dataSize, 2205u * 4);
}

// With only 300 ms to wait, the early opening is due from the outset. Its failure leaves the take
// armed, and only the attempt at the start time ends the plan and is reported.
TEST_F(TakePlanTest, AnArmedTakeThatCannotStartAtItsTimeSaysSo)
{
    TakePlan p = plan("refused.wav");
    p.startAfter = 300ms;
    m_engine->startSucceeds = false; // already for the early opening, which says nothing
    m_engine->startError = "设备忙";
    ASSERT_TRUE(m_session->begin(p).ok());
    EXPECT_EQ(m_session->state(), TakeState::Armed);
    m_clock.advance(300ms);
    m_session->tick();
    EXPECT_EQ(m_session->state(), TakeState::Idle);
    EXPECT_TRUE(m_failed.empty()) << "told from the message loop";
    win::PumpMessages();
    ASSERT_EQ(m_failed.size(), 1u);
    EXPECT_EQ(m_failed[0].step, StartStep::DeviceFailed);
    EXPECT_EQ(m_failed[0].reason, "设备忙");
    EXPECT_FALSE(std::ifstream(p.settings.outputPath).good());
}

// Monitoring the user switched on runs through the wait and comes back after the take.
TEST_F(TakePlanTest, MonitoringComesBackAfterATimedTake)
{
    ASSERT_TRUE(m_session->startMonitoring(44100, 2).ok());
    EXPECT_EQ(m_session->state(), TakeState::Monitoring);
    TakePlan p = plan("monitored.wav");
    p.startAfter = 2000ms;
    ASSERT_TRUE(m_session->begin(p).ok());
    EXPECT_TRUE(m_engine->recording);
    m_clock.advance(2000ms);
    m_session->tick();
    EXPECT_EQ(m_session->state(), TakeState::Recording);
    // The take carries on with the device that monitoring opened, without a second start.
    EXPECT_EQ(m_engine->starts, 1);
    m_session->requestStop();
    // Monitoring is back as soon as the stop is asked for, while the file may still be being
    // completed; hence the pump before m_ended is read.
    EXPECT_EQ(m_session->state(), TakeState::Monitoring);
    EXPECT_TRUE(m_engine->recording);
    pumpUntilSaved();
    ASSERT_EQ(m_ended.size(), 1u) << "a stop asked with requestStop is told once the file is complete";
    EXPECT_TRUE(m_ended[0].saved);
}

// Each case spoils one thing in a plan that would otherwise start. The length case, for one, asks
// for 0.00001 s, which at 44.1 kHz is 0.44 of a frame.
TEST_F(TakePlanTest, EachCheckBeforeAStartRefusesWithoutTouchingAnything)
{
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // first case runs.
    std::ofstream(m_dir.file("taken.wav")) << "an older take";
    struct Case {
        const char* what;
        std::function<void(TakePlan&, RecordingSession&)> make;
        StartStep step;
    } cases[] = {
        {"no file", [](TakePlan& p, RecordingSession&) { p.settings.outputPath.clear(); }, StartStep::NoOutputFile},
        {"no device", [](TakePlan&, RecordingSession& s) { s.selectDevice(-1); }, StartStep::NoDevice},
        {"rate too low", [](TakePlan& p, RecordingSession&) { p.settings.samplerateHz = 999; }, StartStep::BadRate},
        {"three channels", [](TakePlan& p, RecordingSession&) { p.settings.channels = 3; }, StartStep::BadRate},
        {"no frame long", [](TakePlan& p, RecordingSession&) { p.stopAfterSeconds = 0.00001; }, StartStep::BadLength},
        {"terminal", [](TakePlan& p, RecordingSession&) { p.settings.outputPath = "-"; p.outputIsTerminal = true; },
         StartStep::OutputIsTerminal},
        {"missing folder", [this](TakePlan& p, RecordingSession&) { p.settings.outputPath = m_dir.file("no/take.wav"); },
         StartStep::OutputUnusable},
        {"a take is there", [this](TakePlan& p, RecordingSession&) { p.settings.outputPath = m_dir.file("taken.wav"); },
         StartStep::OutputExists},
    };
    // A timed plan has to be refused by begin() itself, not a minute later when its start comes
    // due.
    for (const bool timed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (timed ? ", timed" : ""));
            // The "no device" case leaves the session without a selection, which would otherwise
            // carry over into the cases after it.
            ASSERT_TRUE(m_session->selectDevice(1));
            TakePlan p = plan("checked.wav");
            if (timed)
                p.startAfter = 60000ms;
            c.make(p, *m_session);
            EXPECT_EQ(m_session->begin(p).step, c.step);
            EXPECT_EQ(m_session->state(), TakeState::Idle);
            // The count is not reset between cases, so 0 here covers all those before it as well.
            EXPECT_EQ(m_engine->starts, 0);
        }
    }
    std::ifstream older(m_dir.file("taken.wav"));
    std::string text;
    std::getline(older, text);
    EXPECT_EQ(text, "an older take");
}

// A file that appears during the wait is asked about no more: the start refuses it.
TEST_F(TakePlanTest, AFileThatAppearsDuringTheWaitIsNotReplaced)
{
    TakePlan p = plan("appears.wav");
    p.startAfter = 1000ms;
    ASSERT_TRUE(m_session->begin(p).ok());
    // Written after begin() has accepted the path, so only a second check at the start time can
    // notice it.
    std::ofstream(p.settings.outputPath) << "someone's take";
    m_clock.advance(1000ms);
    m_session->tick();
    win::PumpMessages();
    ASSERT_EQ(m_failed.size(), 1u);
    EXPECT_EQ(m_failed[0].step, StartStep::OutputExists);
    EXPECT_FALSE(m_engine->recording);
}

// Each list is indexed by device, so ids[i] belongs to devices[i]. The "1" row turns on this: it
// is the id of entry 3 and also the number of entry 1.
TEST(DeviceChoiceTest, AUserNamesADeviceByIdNumberOrName)
{
    test::ScriptedEngine engine;
    engine.devices = {"默认设备", "USB Microphone", "3", "Line In"};
    engine.ids = {"@DEFAULT_SOURCE@", "alsa_input.usb", "alsa_input.pci", "1"};
    struct Case {
        const char* text;
        std::optional<int32_t> index;
    } cases[] = {
        {"alsa_input.usb", 1}, {"1", 3} /* an exact id wins over a number */, {"0", 0}, {"2", 2},
        {"Line In", 3},        {"USB Microphone", 1}, {"9", std::nullopt},    {"usb", std::nullopt},
        {"", std::nullopt},    {"-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A number past the end, a negative one, part of an id and an empty text all find nothing.
        EXPECT_EQ(DeviceChoice::find(engine, c.text), c.index);
    }
    EXPECT_EQ(DeviceChoice::serverDefault(engine), 0);

    // What the window keeps between runs: the id, or the name of an entry without one.
    engine.ids = {"@DEFAULT_SOURCE@", "", "alsa_input.pci", ""};
    // Entry 1 now has no id, so its name is kept; entry 2 has one, so its id is. findListed()
    // below turns both back into the same indexes.
    EXPECT_EQ(DeviceChoice::rememberedName(engine, 1), "USB Microphone");
    EXPECT_EQ(DeviceChoice::rememberedName(engine, 2), "alsa_input.pci");
    EXPECT_EQ(DeviceChoice::findListed(engine, "USB Microphone"), 1);
    EXPECT_EQ(DeviceChoice::findListed(engine, "alsa_input.pci"), 2);
    EXPECT_EQ(DeviceChoice::findListed(engine, "3"), std::nullopt) << "a name of an entry with an id is no key";
    EXPECT_EQ(DeviceChoice::findRemembered(engine, "a+b"), std::nullopt) << "no pair this engine can record";
    // Not an index into the devices set above, where "Line In" stands at 3. A line, too, is found
    // by its name or its number.
    EXPECT_EQ(DeviceChoice::findLine(engine, "Line"), 1);
    EXPECT_EQ(DeviceChoice::findLine(engine, "2"), 2);
    EXPECT_EQ(DeviceChoice::findLine(engine, "Phono"), std::nullopt);
}

} // namespace
} // namespace tarvendo
