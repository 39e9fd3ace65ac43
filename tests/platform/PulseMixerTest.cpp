// A sound-server source in the classic mixer model: ports as lines, the active port
// as the MUX item, the source volume as every line's VOLUME control. Ports exist only
// on sound hardware, so the server is a scripted one here.
#include "FakeSoundServer.h"
#include "pulse/PulseMixer.h"

#include <gtest/gtest.h>

namespace tarvendo::platform::pulse {
namespace {

using testing::FakeSoundServer;

TEST(ServerVolume, TheSliderRangeRoundTripsExactlyAndEndsMeetTheServerRange)
{
    for (uint32_t level = 0; level <= 65535; ++level)
        ASSERT_EQ(serverVolumeToLevel(levelToServerVolume(level)), level) << level;
    EXPECT_EQ(levelToServerVolume(0), 0u);
    EXPECT_EQ(levelToServerVolume(65535), kVolumeNorm);
    EXPECT_EQ(serverVolumeToLevel(kVolumeNorm), 65535u);
    // Louder than normal (the desktop allows 150 %) reads as the slider's top.
    EXPECT_EQ(serverVolumeToLevel(kVolumeNorm * 3 / 2), 65535u);
    EXPECT_EQ(levelToServerVolume(70000), kVolumeNorm);
}

TEST(ServerVolume, RoundsToNearest)
{
    struct Case {
        uint32_t volume;
        uint32_t level;
    };
    // level = volume * 65535 / 65536
    for (const Case c : {Case{1, 1}, Case{32768, 32768}, Case{32769, 32768}, Case{65535, 65534}, Case{2, 2}}) {
        EXPECT_EQ(serverVolumeToLevel(c.volume), c.level) << c.volume;
    }
}

SourceInfo headsetSource()
{
    SourceInfo s;
    s.name = "alsa_input.pci-0000_00_1f.3.analog-stereo";
    s.description = "内置音频 模拟立体声";
    s.channels = 2;
    s.volume = {65536, 32768};
    s.ports = {{"analog-input-internal-mic", "内置麦克风", true},
               {"analog-input-mic", "麦克风", false},
               {"analog-input-linein", "", true}};
    s.activePort = "analog-input-mic";
    return s;
}

class PulseMixerLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server->list = {headsetSource()};
        m_server->defaultSource = m_server->list[0].name;
    }

    // The recording destination, its lines and the MUX control, read as MixerLines reads them.
    static MixerLine destination(Mixer& m)
    {
        MixerLine line;
        EXPECT_EQ(m.lineByComponentType(mixer::kDstWaveIn, line), mixer::kNoError);
        return line;
    }
    static MixerControl mux(Mixer& m)
    {
        MixerControl control;
        EXPECT_EQ(m.lineControlByType(destination(m).lineId, mixer::kControlMux, control), mixer::kNoError);
        return control;
    }
    static std::vector<uint32_t> muxItems(Mixer& m)
    {
        const MixerControl control = mux(m);
        std::vector<uint32_t> items(control.multipleItems, 9);
        EXPECT_EQ(m.controlValues(control.controlId, 1, control.multipleItems, items), mixer::kNoError);
        return items;
    }

    std::shared_ptr<FakeSoundServer> m_server = std::make_shared<FakeSoundServer>();
};

TEST_F(PulseMixerLayout, PortsAreTheLinesInTheServersOrderNamedByDescription)
{
    auto m = PulseMixer::open(m_server, m_server->list[0].name);
    const MixerLine d = destination(*m);
    ASSERT_EQ(d.connections, 3u);
    const std::vector<std::string> expected = {"内置麦克风", "麦克风", "analog-input-linein"};
    for (uint32_t s = 0; s < 3; ++s) {
        MixerLine line;
        ASSERT_EQ(m->sourceLine(d.destination, s, line), mixer::kNoError);
        EXPECT_EQ(line.name, expected[s]);
        EXPECT_EQ(line.channels, 2u);
    }
    MixerLine mic;
    m->sourceLine(d.destination, 1, mic);
    EXPECT_EQ(mic.componentType, mixer::kSrcMicrophone);
    MixerLine lineIn;
    m->sourceLine(d.destination, 2, lineIn);
    EXPECT_EQ(lineIn.componentType, mixer::kSrcLine);
}

TEST_F(PulseMixerLayout, TheMuxItemsFollowTheActivePortInReverseOrder)
{
    auto m = PulseMixer::open(m_server, m_server->list[0].name);
    EXPECT_EQ(muxItems(*m), (std::vector<uint32_t>{0, 1, 0})); // line 1 is item 1 of 3
    m_server->list[0].activePort = "analog-input-linein";      // changed elsewhere
    EXPECT_EQ(muxItems(*m), (std::vector<uint32_t>{1, 0, 0}));
    m_server->list[0].activePort = "some-port-added-later";
    EXPECT_EQ(muxItems(*m), (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(PulseMixerLayout, WritingTheMuxMakesThatPortActive)
{
    auto m = PulseMixer::open(m_server, m_server->list[0].name);
    const MixerControl control = mux(*m);
    const std::vector<uint32_t> lineZero = {0, 0, 1};
    ASSERT_EQ(m->setControlValues(control.controlId, 1, 3, lineZero), mixer::kNoError);
    EXPECT_EQ(m_server->list[0].activePort, "analog-input-internal-mic");
    // Several set: the lowest line, as a read would say.
    const std::vector<uint32_t> several = {1, 1, 0};
    ASSERT_EQ(m->setControlValues(control.controlId, 1, 3, several), mixer::kNoError);
    EXPECT_EQ(m_server->list[0].activePort, "analog-input-mic");
    // None set: the port stays.
    const std::vector<uint32_t> none = {0, 0, 0};
    const int writes = m_server->portWrites;
    ASSERT_EQ(m->setControlValues(control.controlId, 1, 3, none), mixer::kNoError);
    EXPECT_EQ(m_server->portWrites, writes);
    EXPECT_EQ(m_server->list[0].activePort, "analog-input-mic");
    // A server that does not answer is an error, not a silent success.
    m_server->answering = false;
    EXPECT_EQ(m->setControlValues(control.controlId, 1, 3, lineZero), mixer::kError);
}

TEST_F(PulseMixerLayout, EveryLinesVolumeIsTheSourceVolume)
{
    auto m = PulseMixer::open(m_server, m_server->list[0].name);
    const MixerLine d = destination(*m);
    for (uint32_t s = 0; s < 3; ++s) {
        MixerLine line;
        m->sourceLine(d.destination, s, line);
        MixerControl volume;
        ASSERT_EQ(m->lineControlByType(line.lineId, mixer::kControlVolume, volume), mixer::kNoError);
        std::vector<uint32_t> values(2, 0);
        ASSERT_EQ(m->controlValues(volume.controlId, 2, 0, values), mixer::kNoError);
        EXPECT_EQ(values, (std::vector<uint32_t>{65535, 32768})) << "line " << s;
        const std::vector<uint32_t> level = {16384 + s};
        ASSERT_EQ(m->setControlValues(volume.controlId, 1, 0, level), mixer::kNoError);
        EXPECT_EQ(m_server->list[0].volume, std::vector<uint32_t>(2, levelToServerVolume(16384 + s)));
        m_server->list[0].volume = {65536, 32768};
    }
}

TEST_F(PulseMixerLayout, ASourceWithoutPortsHasOneLineNamedAfterIt)
{
    SourceInfo plain;
    plain.name = "virtual_in";
    plain.description = "虚拟输入";
    plain.channels = 1;
    plain.volume = {65536};
    m_server->list.push_back(plain);
    auto m = PulseMixer::open(m_server, "virtual_in");
    const MixerLine d = destination(*m);
    ASSERT_EQ(d.connections, 1u);
    MixerLine line;
    m->sourceLine(d.destination, 0, line);
    EXPECT_EQ(line.name, "虚拟输入");
    EXPECT_EQ(muxItems(*m), (std::vector<uint32_t>{1}));
    const MixerControl control = mux(*m);
    const std::vector<uint32_t> one = {1};
    EXPECT_EQ(m->setControlValues(control.controlId, 1, 1, one), mixer::kNoError);
    EXPECT_EQ(m_server->portWrites, 0);
}

TEST_F(PulseMixerLayout, AnEmptyDescriptionFallsBackToTheSourceName)
{
    m_server->list[0].description.clear();
    m_server->list[0].ports.clear();
    auto m = PulseMixer::open(m_server, m_server->list[0].name);
    MixerLine line;
    m->sourceLine(0, 0, line);
    EXPECT_EQ(line.name, m_server->list[0].name.substr(0, 63));
}

TEST_F(PulseMixerLayout, AnUnknownSourceHasARecordingDestinationWithoutLines)
{
    auto m = PulseMixer::open(m_server, "gone");
    EXPECT_EQ(destination(*m).connections, 0u);
    MixerControl control;
    EXPECT_NE(m->lineControlByType(destination(*m).lineId, mixer::kControlMux, control), mixer::kNoError);
}

TEST_F(PulseMixerLayout, TheDefaultSourceIsReadThroughItsSpecialName)
{
    auto m = PulseMixer::open(m_server, "@DEFAULT_SOURCE@");
    EXPECT_EQ(destination(*m).connections, 3u);
    EXPECT_EQ(muxItems(*m), (std::vector<uint32_t>{0, 1, 0}));
}

} // namespace
} // namespace tarvendo::platform::pulse
