// The sources' live peaks from a sound server of the test's own (PulseAudio, and PipeWire
// through its PulseAudio server): pipe sources fed a full-scale signal, the same signal
// turned down by the source's volume, and nothing; the streams gone after a stop; no
// server, or one that does not answer, costing a bounded wait.
#include "KnownSignal.h"
#include "PulseServer.h"
#include "WaitFor.h"
#include "pulse/PulseCaptureStream.h"
#include "pulse/PulseClient.h"
#include "pulse/PulsePeakMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <sstream>

namespace tarvendo::platform::pulse {
namespace {

using testing::KnownSignal;
using testing::PulseServer;
using testing::waitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Well past the connect timeout, far below a hang.
constexpr auto kBoundedWait = 2s;

class PulsePeakMeterTest : public ::testing::TestWithParam<PulseServer::Kind> {
protected:
    void SetUp() override
    {
        PulseServer::Options options = PulseServer::optionsFor(GetParam());
        options.channels = 1; // the server's peak of a mono feed is the feed's own peak
        ASSERT_TRUE(m_server.start(options)) << m_server.error();
    }
    void TearDown() override { m_server.stop(); }

    // The server's record streams at the meter's rate: ours, nobody else's here.
    int peakStreams() const
    {
        const auto listed = m_server.pactl({"list", "source-outputs", "short"});
        EXPECT_EQ(listed.exitCode, 0) << listed.output;
        std::istringstream lines(listed.output);
        int count = 0;
        for (std::string line; std::getline(lines, line);)
            count += line.find(" 25Hz") != std::string::npos;
        return count;
    }

    PulseServer m_server;
};

// The feed is pseudo-random over the whole 16-bit range: each fragment's peak is within a
// fraction of a percent of full scale, and the source's volume scales it.
TEST_P(PulsePeakMeterTest, ReportsEachSourcesOwnPeak)
{
    constexpr double kSoftGain = 0.25;
    ASSERT_GE(m_server.addPipeSource("soft_mic", "轻声麦克风", 1), 0) << m_server.error();
    ASSERT_GE(m_server.addPipeSource("quiet_mic", "Quiet Mic", 1), 0) << m_server.error();
    // Volumes are cubic: this raw value is kSoftGain in amplitude.
    const auto softVolume = static_cast<uint32_t>(std::lround(std::cbrt(kSoftGain) * 65536));
    ASSERT_EQ(m_server.pactl({"set-source-volume", "soft_mic", std::to_string(softVolume)}).exitCode, 0);
    ASSERT_TRUE(m_server.startFeeding(KnownSignal(0x9EA0'0001, 1)));
    ASSERT_TRUE(m_server.startFeedingSource("soft_mic", KnownSignal(0x9EA0'0002, 1)));

    PulsePeakMeter meter;
    ASSERT_TRUE(meter.start({PulsePeakMeter::kDefaultSource, "soft_mic", "quiet_mic"}, PulseClient::kConnectTimeout,
                            m_server.serverAddress()))
        << meter.failureText();
    EXPECT_EQ(meter.failureText(), "");

    struct Expected {
        std::string source;
        float low, high;
    };
    const Expected expected[] = {{PulsePeakMeter::kDefaultSource, 0.95f, 1.0f},
                                 {"soft_mic", float(kSoftGain * 0.9), float(kSoftGain * 1.05)},
                                 {"quiet_mic", 0.0f, 0.001f}};
    // Judged over a second of readings once each stream records: every one in range.
    ASSERT_TRUE(waitFor([&] { return meter.level("soft_mic").value_or(0) > 0 && meter.level("quiet_mic"); }, 5s))
        << "the streams did not start recording";
    ASSERT_TRUE(waitFor([&] { return meter.level(PulsePeakMeter::kDefaultSource).value_or(0) > 0; }, 5s));
    // A fed source's peak differs from fragment to fragment: one that stays put has stalled.
    std::map<std::string, std::set<float>> seen;
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
        for (const Expected& e : expected) {
            const std::optional<float> level = meter.level(e.source);
            ASSERT_TRUE(level) << e.source << ": its stream ended";
            EXPECT_GE(*level, e.low) << e.source;
            EXPECT_LE(*level, e.high) << e.source;
            seen[e.source].insert(*level);
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(seen[PulsePeakMeter::kDefaultSource].size(), 2u) << "the default source's stream stalled";
    EXPECT_GT(seen["soft_mic"].size(), 2u) << "soft_mic's stream stalled";
    EXPECT_FALSE(meter.level("tarvendo_feed")) << "a source not asked for";
}

TEST_P(PulsePeakMeterTest, AfterStopTheServerHasNoStreamOfOurs)
{
    ASSERT_GE(m_server.addPipeSource("mic_a", "前置麦克风", 1), 0) << m_server.error();
    PulsePeakMeter meter;
    ASSERT_TRUE(meter.start({"mic_a", PulsePeakMeter::kDefaultSource}, PulseClient::kConnectTimeout,
                            m_server.serverAddress()))
        << meter.failureText();
    ASSERT_TRUE(waitFor([&] { return meter.level("mic_a") && meter.level(PulsePeakMeter::kDefaultSource); }, 5s));
    EXPECT_EQ(peakStreams(), 2);
    meter.stop();
    EXPECT_FALSE(meter.isRunning());
    EXPECT_FALSE(meter.level("mic_a"));
    EXPECT_TRUE(waitFor([&] { return peakStreams() == 0; }, 3s, 50ms)) << peakStreams() << " streams left";

    // Started again, and ended by the destructor.
    {
        PulsePeakMeter again;
        ASSERT_TRUE(again.start({"mic_a"}, PulseClient::kConnectTimeout, m_server.serverAddress()));
        ASSERT_TRUE(waitFor([&] { return again.level("mic_a").has_value(); }, 5s));
        EXPECT_EQ(peakStreams(), 1);
    }
    EXPECT_TRUE(waitFor([&] { return peakStreams() == 0; }, 3s, 50ms)) << peakStreams() << " streams left";
}

TEST_P(PulsePeakMeterTest, AServerThatStopsAnsweringHoldsNothingUp)
{
    PulsePeakMeter meter;
    ASSERT_TRUE(meter.start({PulsePeakMeter::kDefaultSource}, PulseClient::kConnectTimeout, m_server.serverAddress()));
    ASSERT_TRUE(waitFor([&] { return meter.level(PulsePeakMeter::kDefaultSource).has_value(); }, 5s));
    m_server.freeze();
    auto begin = Clock::now();
    meter.stop();
    EXPECT_LT(Clock::now() - begin, kBoundedWait) << "the stop waited for a frozen server";

    begin = Clock::now();
    EXPECT_FALSE(meter.start({PulsePeakMeter::kDefaultSource}, PulseClient::kConnectTimeout, m_server.serverAddress()));
    EXPECT_LT(Clock::now() - begin, kBoundedWait) << "the start waited on and on";
    EXPECT_NE(meter.failureText(), "");
    EXPECT_FALSE(meter.isRunning());
    m_server.thaw();
}

TEST_P(PulsePeakMeterTest, NoServerThereFailsTheStart)
{
    const std::string address = m_server.serverAddress();
    m_server.stop();
    PulsePeakMeter meter;
    const auto begin = Clock::now();
    EXPECT_FALSE(meter.start({"mic_a"}, PulseClient::kConnectTimeout, address));
    EXPECT_LT(Clock::now() - begin, kBoundedWait);
    EXPECT_NE(meter.failureText(), "");
    EXPECT_FALSE(meter.isRunning());
    EXPECT_FALSE(meter.level("mic_a"));
}

// A mixer (pavucontrol, the desktop's sound settings) shows a program's streams under
// the name and icon its connection gives, and matches them to its desktop entry by id:
// every connection we make says what the package installs, the record stream's too.
TEST_P(PulsePeakMeterTest, EveryConnectionNamesTheProgramAsTheDesktopKnowsIt)
{
    const std::string address = m_server.serverAddress();
    const auto client = PulseClient::connect(PulseClient::kConnectTimeout, address);
    ASSERT_TRUE(client);
    PulsePeakMeter meter;
    ASSERT_TRUE(meter.start({PulsePeakMeter::kDefaultSource}, PulseClient::kConnectTimeout, address)) << meter.failureText();
    std::unique_ptr<CaptureStream> stream;
    const WaveResult opened = PulseCaptureStream::open(address, {}, 48000, 1, stream);
    ASSERT_TRUE(opened.ok()) << opened.text;

    const auto listed = m_server.pactl({"list", "clients"});
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    // One block of properties per client, each starting "Client #".
    std::vector<std::string> ours;
    std::size_t at = listed.output.find("Client #");
    while (at != std::string::npos) {
        const std::size_t next = listed.output.find("Client #", at + 1);
        const std::string block = listed.output.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find("application.name = \"Tarvendo\"") != std::string::npos)
            ours.push_back(block);
        at = next;
    }
    ASSERT_EQ(ours.size(), 3u) << listed.output;
    for (const std::string& block : ours) {
        EXPECT_NE(block.find("application.id = \"io.github.tarvendo.Tarvendo\""), std::string::npos) << block;
        EXPECT_NE(block.find("application.icon_name = \"tarvendo\""), std::string::npos) << block;
    }
    meter.stop();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulsePeakMeterTest,
                         ::testing::Values(PulseServer::Kind::PulseAudio, PulseServer::Kind::PipeWire),
                         testing::PulseServerKindName());

} // namespace
} // namespace tarvendo::platform::pulse
