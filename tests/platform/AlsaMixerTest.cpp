// The ALSA mixer model: its pure mappings, a device without a mixer, and the
// capture side of a PulseAudio server of the test's own.
#include "AlsaTestConfig.h"
#include "KnownSignal.h"
#include "PulseServer.h"
#include "TempDir.h"
#include "alsa/AlsaMixer.h"

#include <gtest/gtest.h>

#include <array>
#include <unistd.h>

namespace tarvendo::platform {
namespace {

using testing::AlsaTestConfig;
using testing::PulseServer;
using testing::TempDir;

struct Range {
    long minimum;
    long maximum;
};

TEST(VolumeMapping, RangeEndsAreTheLevelEnds)
{
    const Range ranges[] = {{0, 65536}, {0, 31}, {0, 65535}, {-100, 100}, {0, 1}, {-6400, 0}};
    for (const Range& r : ranges) {
        SCOPED_TRACE(std::to_string(r.minimum) + ".." + std::to_string(r.maximum));
        EXPECT_EQ(volumeToLevel(r.minimum, r.minimum, r.maximum), 0u);
        EXPECT_EQ(volumeToLevel(r.maximum, r.minimum, r.maximum), 65535u);
        EXPECT_EQ(levelToVolume(0, r.minimum, r.maximum), r.minimum);
        EXPECT_EQ(levelToVolume(65535, r.minimum, r.maximum), r.maximum);
        EXPECT_EQ(volumeToLevel(r.minimum - 5, r.minimum, r.maximum), 0u) << "clamped below";
        EXPECT_EQ(volumeToLevel(r.maximum + 5, r.minimum, r.maximum), 65535u) << "clamped above";
    }
}

// Fine ranges keep every level; coarse ranges keep every raw value.
TEST(VolumeMapping, RoundTripsLoseNothingTheRangeCanHold)
{
    const Range fine[] = {{0, 65536}, {0, 65535}, {-70000, 70000}, {0, 1 << 20}};
    for (const Range& r : fine) {
        for (uint32_t level = 0; level <= 65535; ++level) {
            ASSERT_EQ(volumeToLevel(levelToVolume(level, r.minimum, r.maximum), r.minimum, r.maximum), level)
                << r.minimum << ".." << r.maximum;
        }
    }
    const Range coarse[] = {{0, 31}, {0, 127}, {-6400, 0}, {0, 65534}, {7, 8}};
    for (const Range& r : coarse) {
        for (long raw = r.minimum; raw <= r.maximum; ++raw) {
            ASSERT_EQ(levelToVolume(volumeToLevel(raw, r.minimum, r.maximum), r.minimum, r.maximum), raw)
                << r.minimum << ".." << r.maximum;
        }
    }
}

TEST(VolumeMapping, RoundsToNearestWithHalvesToEven)
{
    // 0..2: raw 1 is level 32767.5, which goes to the even 32768.
    EXPECT_EQ(volumeToLevel(1, 0, 2), 32768u);
    // 0..65536: level 32767 is raw 32767.49999, level 32768 is 32768.50001.
    EXPECT_EQ(levelToVolume(32767, 0, 65536), 32767);
    EXPECT_EQ(levelToVolume(32768, 0, 65536), 32769);
    EXPECT_EQ(volumeToLevel(0, 5, 5), 0u) << "an empty range reads as 0";
    EXPECT_EQ(levelToVolume(1234, 5, 5), 5);
}

TEST(MixerNames, ComponentTypeFromTheLineName)
{
    const std::pair<const char*, uint32_t> rows[] = {
        {"Mic", mixer::kSrcMicrophone},          {"Front Mic Boost", mixer::kSrcMicrophone},
        {"Line", mixer::kSrcLine},               {"CD", mixer::kSrcCompactDisc},
        {"Aux", mixer::kSrcAuxiliary},           {"Phone", mixer::kSrcTelephone},
        {"Headphone", mixer::kSrcUndefined},     {"PC Speaker", mixer::kSrcPcSpeaker},
        {"IEC958 In", mixer::kSrcDigital},       {"Digital", mixer::kSrcDigital},
        {"Stereo Mix", mixer::kSrcWaveOut},      {"Video", mixer::kSrcAnalog},
        {"Capture", mixer::kSrcUndefined},       {"Synth", mixer::kSrcSynthesizer},
    };
    for (const auto& [name, type] : rows)
        EXPECT_EQ(componentTypeForName(name), type) << name;
}

TEST(MixerNames, TheCtlBehindAPcm)
{
    const std::pair<const char*, const char*> rows[] = {
        {"plughw:CARD=PCH,DEV=0", "hw:CARD=PCH"},
        {"hw:CARD=\"USB\",DEV=1", "hw:CARD=USB"},
        {"plughw:1,0", "hw:1"},
        {"hw:0", "hw:0"},
        {"dsnoop:CARD=Intel", "hw:CARD=Intel"},
        {"default", "default"},
        {"pulse", "pulse"},
        {"tarvendo_file", "tarvendo_file"},
    };
    for (const auto& [pcm, ctl] : rows)
        EXPECT_EQ(mixerCandidatesFor(pcm), std::vector<std::string>{ctl}) << pcm;
}

// A device without a mixer still opens, as a recording destination without lines.
TEST(AlsaMixerDevices, ADeviceWithoutAMixerHasNoLines)
{
    TempDir dir("tarvendo-mixer");
    const testing::KnownSignal signal(1, 2);
    ASSERT_TRUE(signal.writeRawFile(dir.file("input.raw"), 100));
    AlsaTestConfig config(dir.file("test.conf"));
    config.addFileCapture("tarvendo_file", "Tarvendo file source", dir.file("input.raw"));
    ASSERT_TRUE(config.apply());

    const auto mixer = AlsaMixer::open("tarvendo_file");
    ASSERT_NE(mixer, nullptr);
    EXPECT_FALSE(mixer->hasDeviceMixer());
    ASSERT_EQ(mixer->destinationCount(), 1u);
    MixerLine line;
    ASSERT_EQ(mixer->lineByComponentType(mixer::kDstWaveIn, line), mixer::kNoError);
    EXPECT_EQ(line.connections, 0u);
    EXPECT_EQ(line.controls, 0u);
    MixerControl control;
    EXPECT_NE(mixer->lineControlByType(line.lineId, mixer::kControlMux, control), mixer::kNoError);
    EXPECT_NE(mixer->sourceLine(0, 0, line), mixer::kNoError);

    EXPECT_FALSE(AlsaMixer::open("tarvendo_no_such_device")->hasDeviceMixer());
}

class AlsaMixerPulseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start()) << m_server.error();
        m_config.addPulse("tarvendo_pulse", "Tarvendo test server", m_server.serverAddress(), m_server.sourceName());
        ASSERT_TRUE(m_config.apply());
    }

    // The recording destination's only line and its volume control.
    void findCapture(Mixer& mixer, MixerLine& line, MixerControl& volume)
    {
        MixerLine destination;
        ASSERT_EQ(mixer.lineByComponentType(mixer::kDstWaveIn, destination), mixer::kNoError);
        ASSERT_EQ(destination.connections, 1u);
        ASSERT_EQ(mixer.sourceLine(destination.destination, 0, line), mixer::kNoError);
        ASSERT_EQ(mixer.lineControlByType(line.lineId, mixer::kControlVolume, volume), mixer::kNoError);
    }

    TempDir m_dir{"tarvendo-mixer-pulse"};
    PulseServer m_server;
    AlsaTestConfig m_config{m_dir.file("test.conf")};
};

TEST_F(AlsaMixerPulseTest, ListsTheCaptureLineWithAStereoVolume)
{
    const auto mixer = AlsaMixer::open("tarvendo_pulse");
    ASSERT_TRUE(mixer->hasDeviceMixer());
    EXPECT_EQ(mixer->ctlName(), "tarvendo_pulse");
    MixerLine line;
    MixerControl volume;
    findCapture(*mixer, line, volume);
    EXPECT_EQ(line.name, "Capture");
    EXPECT_EQ(line.channels, 2u);
    EXPECT_EQ(volume.channels, 2u);
    EXPECT_EQ(volume.minimum, 0);
    EXPECT_EQ(volume.maximum, 65535);
}

TEST_F(AlsaMixerPulseTest, OpeningAndReadingLeaveTheSourceVolumeAlone)
{
    ASSERT_TRUE(m_server.setSourceVolume(23456));
    const auto mixer = AlsaMixer::open("tarvendo_pulse");
    MixerLine line;
    MixerControl volume;
    findCapture(*mixer, line, volume);
    std::array<uint32_t, 2> levels{};
    ASSERT_EQ(mixer->controlValues(volume.controlId, 2, 0, levels), mixer::kNoError);
    EXPECT_EQ(levels[0], volumeToLevel(23456, 0, 65536));
    EXPECT_EQ(levels[1], volumeToLevel(23456, 0, 65536));
    EXPECT_EQ(m_server.sourceVolume(), (std::vector<uint32_t>{23456, 23456}));
}

TEST_F(AlsaMixerPulseTest, AVolumeSetThroughTheMixerReadsBackThroughPactl)
{
    const auto mixer = AlsaMixer::open("tarvendo_pulse");
    MixerLine line;
    MixerControl volume;
    findCapture(*mixer, line, volume);
    const uint32_t levels[] = {65535, 32767, 0, 12345};
    for (uint32_t level : levels) {
        SCOPED_TRACE(level);
        ASSERT_EQ(mixer->setControlValues(volume.controlId, 1, 0, std::vector<uint32_t>{level}), mixer::kNoError);
        const auto raw = static_cast<uint32_t>(levelToVolume(level, 0, 65536));
        EXPECT_EQ(m_server.sourceVolume(), (std::vector<uint32_t>{raw, raw}));
        std::array<uint32_t, 2> read{};
        ASSERT_EQ(mixer->controlValues(volume.controlId, 2, 0, read), mixer::kNoError);
        EXPECT_EQ(read[0], level);
        EXPECT_EQ(read[1], level);
    }
    EXPECT_EQ(levelToVolume(65535, 0, 65536), 65536) << "full level is the source's full volume";
}

TEST_F(AlsaMixerPulseTest, AChangeMadeElsewhereIsSeen)
{
    const auto mixer = AlsaMixer::open("tarvendo_pulse");
    MixerLine line;
    MixerControl volume;
    findCapture(*mixer, line, volume);
    ASSERT_TRUE(m_server.setSourceVolume(40000));
    std::array<uint32_t, 2> read{};
    // The server announces the change a moment later.
    for (int tries = 0; tries < 100 && read[0] != volumeToLevel(40000, 0, 65536); ++tries) {
        ASSERT_EQ(mixer->controlValues(volume.controlId, 2, 0, read), mixer::kNoError);
        if (read[0] != volumeToLevel(40000, 0, 65536))
            usleep(10000);
    }
    EXPECT_EQ(read[0], volumeToLevel(40000, 0, 65536));
}

// One line with a capture switch: the source-selection control reads the switch, and
// selecting the line switches capture on.
TEST_F(AlsaMixerPulseTest, TheSourceSelectionFollowsTheCaptureSwitch)
{
    const auto mixer = AlsaMixer::open("tarvendo_pulse");
    MixerLine destination;
    ASSERT_EQ(mixer->lineByComponentType(mixer::kDstWaveIn, destination), mixer::kNoError);
    MixerControl mux;
    ASSERT_EQ(mixer->lineControlByType(destination.lineId, mixer::kControlMux, mux), mixer::kNoError);
    EXPECT_EQ(mux.multipleItems, 1u);
    std::array<uint32_t, 1> item{};
    ASSERT_EQ(mixer->controlValues(mux.controlId, 1, 1, item), mixer::kNoError);
    EXPECT_EQ(item[0], 1u) << "an unmuted source is the selected line";

    ASSERT_EQ(m_server.pactl({"set-source-mute", m_server.sourceName(), "1"}).exitCode, 0);
    for (int tries = 0; tries < 100 && item[0] != 0; ++tries) {
        usleep(10000);
        ASSERT_EQ(mixer->controlValues(mux.controlId, 1, 1, item), mixer::kNoError);
    }
    EXPECT_EQ(item[0], 0u);
    ASSERT_EQ(mixer->setControlValues(mux.controlId, 1, 1, std::vector<uint32_t>{1}), mixer::kNoError);
    EXPECT_EQ(m_server.pactl({"get-source-mute", m_server.sourceName()}).output, "Mute: no");
}

} // namespace
} // namespace tarvendo::platform
