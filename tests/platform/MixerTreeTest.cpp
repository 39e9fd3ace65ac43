// The in-memory mixer: the queries the recording-line operations make, and the
// shape rules of control values.
#include "alsa/MixerTree.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tarvendo::platform {
namespace {

// Speakers first, then a recording destination with four lines: the layout of a
// classic sound card.
class MixerTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_speakers = m.addDestination("Speakers", mixer::kDstSpeakers, 2);
        m.addSource(m_speakers, "Wave", mixer::kSrcWaveOut, 2);
        m_recording = m.addDestination("Recording", mixer::kDstWaveIn, 2);
        const char* names[] = {"Mic", "Line", "CD", "Stereo Mix"};
        const uint32_t types[] = {mixer::kSrcMicrophone, mixer::kSrcLine, mixer::kSrcCompactDisc, mixer::kSrcWaveOut};
        for (int s = 0; s < 4; ++s) {
            m.addSource(m_recording, names[s], types[s], s == 0 ? 1 : 2);
            m_volumes[s] = m.addControl(m.sourceLineId(m_recording, s), mixer::kControlVolume, "Volume");
        }
        m_mux = m.addControl(m.destinationLineId(m_recording), mixer::kControlMux, "Recording Source", 4);
    }

    MixerTree m;
    uint32_t m_speakers = 0;
    uint32_t m_recording = 0;
    uint32_t m_mux = 0;
    std::array<uint32_t, 4> m_volumes{};
};

TEST_F(MixerTreeTest, DestinationsAndSourcesDescribeThemselves)
{
    EXPECT_EQ(m.destinationCount(), 2u);
    MixerLine line;
    ASSERT_EQ(m.destinationLine(m_recording, line), mixer::kNoError);
    EXPECT_EQ(line.destination, 1u);
    EXPECT_EQ(line.componentType, mixer::kDstWaveIn);
    EXPECT_EQ(line.connections, 4u);
    EXPECT_EQ(line.controls, 1u);
    EXPECT_EQ(line.name, "Recording");

    ASSERT_EQ(m.sourceLine(m_recording, 3, line), mixer::kNoError);
    EXPECT_EQ(line.destination, 1u);
    EXPECT_EQ(line.source, 3u);
    EXPECT_EQ(line.name, "Stereo Mix");
    EXPECT_EQ(line.componentType, mixer::kSrcWaveOut);
    EXPECT_EQ(line.connections, 0u);
    EXPECT_EQ(line.controls, 1u);
    EXPECT_NE(line.lineId, m.destinationLineId(m_recording));

    ASSERT_EQ(m.sourceLine(m_recording, 0, line), mixer::kNoError);
    EXPECT_EQ(line.channels, 1u);
}

TEST_F(MixerTreeTest, QueriesOutsideTheMixerFail)
{
    MixerLine line;
    MixerControl control;
    EXPECT_EQ(m.destinationLine(2, line), mixer::kInvalidLine);
    EXPECT_EQ(m.sourceLine(m_recording, 4, line), mixer::kInvalidLine);
    EXPECT_EQ(m.sourceLine(7, 0, line), mixer::kInvalidLine);
    EXPECT_EQ(m.lineByComponentType(mixer::kSrcTelephone, line), mixer::kInvalidLine);
    EXPECT_EQ(m.lineControlByType(0xDEAD, mixer::kControlVolume, control), mixer::kInvalidLine);
    EXPECT_EQ(m.lineControlByType(m.destinationLineId(m_recording), mixer::kControlVolume, control),
              mixer::kInvalidControl);
    std::array<uint32_t, 2> values{};
    EXPECT_EQ(m.controlValues(0, 1, 0, values), mixer::kInvalidControl);
    EXPECT_EQ(m.controlValues(99, 1, 0, values), mixer::kInvalidControl);
}

TEST_F(MixerTreeTest, FindsTheFirstLineOfAComponentTypeDestinationsFirst)
{
    MixerLine line;
    ASSERT_EQ(m.lineByComponentType(mixer::kDstWaveIn, line), mixer::kNoError);
    EXPECT_EQ(line.destination, m_recording);
    // "Wave" of the speakers comes before "Stereo Mix" of the recording destination.
    ASSERT_EQ(m.lineByComponentType(mixer::kSrcWaveOut, line), mixer::kNoError);
    EXPECT_EQ(line.destination, m_speakers);
    EXPECT_EQ(line.name, "Wave");
}

TEST_F(MixerTreeTest, ControlsAreFoundByTypeWithTheirShape)
{
    MixerControl control;
    ASSERT_EQ(m.lineControlByType(m.destinationLineId(m_recording), mixer::kControlMux, control), mixer::kNoError);
    EXPECT_EQ(control.controlId, m_mux);
    EXPECT_NE(control.controlId, 0u);
    EXPECT_EQ(control.multipleItems, 4u);
    EXPECT_EQ(control.channels, 1u);
    ASSERT_EQ(m.lineControlByType(m.sourceLineId(m_recording, 1), mixer::kControlVolume, control), mixer::kNoError);
    EXPECT_EQ(control.controlId, m_volumes[1]);
    EXPECT_EQ(control.channels, 2u);
    EXPECT_EQ(control.multipleItems, 0u);
    EXPECT_EQ(control.maximum, 65535);
}

TEST_F(MixerTreeTest, ListValuesAreReadAndWrittenItemByItem)
{
    const std::vector<uint32_t> selectSecond = {0, 1, 0, 0};
    ASSERT_EQ(m.setControlValues(m_mux, 1, 4, selectSecond), mixer::kNoError);
    std::array<uint32_t, 4> read{9, 9, 9, 9};
    ASSERT_EQ(m.controlValues(m_mux, 1, 4, read), mixer::kNoError);
    EXPECT_EQ(std::vector<uint32_t>(read.begin(), read.end()), selectSecond);
    EXPECT_EQ(m.writeCount(m_mux), 1u);
}

TEST_F(MixerTreeTest, OneChannelGivenSetsEveryChannelAndReadsTheFirst)
{
    const uint32_t stereo = m_volumes[1];
    ASSERT_EQ(m.setControlValues(stereo, 1, 0, std::vector<uint32_t>{40000}), mixer::kNoError);
    EXPECT_EQ(m.storedValues(stereo), (std::vector<uint32_t>{40000, 40000}));
    m.setStoredValues(stereo, {1000, 2000});
    std::array<uint32_t, 2> read{};
    ASSERT_EQ(m.controlValues(stereo, 2, 0, read), mixer::kNoError);
    EXPECT_EQ(read[0], 1000u);
    EXPECT_EQ(read[1], 2000u);
    std::array<uint32_t, 1> first{};
    ASSERT_EQ(m.controlValues(stereo, 1, 0, first), mixer::kNoError);
    EXPECT_EQ(first[0], 1000u);
}

TEST_F(MixerTreeTest, ValuesOfTheWrongShapeAreRefused)
{
    struct Row {
        const char* name;
        uint32_t control;
        uint32_t channels;
        uint32_t items;
        std::size_t size;
    };
    const Row rows[] = {
        {"list read with too few items", m_mux, 1, 3, 4},
        {"list read without items", m_mux, 1, 0, 4},
        {"list read with two channels", m_mux, 2, 4, 8},
        {"list read into a short block", m_mux, 1, 4, 3},
        {"volume read with items", m_volumes[1], 2, 2, 4},
        {"volume read with three channels", m_volumes[1], 3, 0, 3},
        {"stereo volume into one value", m_volumes[1], 2, 0, 1},
        {"mono volume with two channels", m_volumes[0], 2, 0, 2},
    };
    for (const Row& row : rows) {
        std::vector<uint32_t> values(row.size, 7);
        EXPECT_EQ(m.controlValues(row.control, row.channels, row.items, values), mixer::kInvalidParam) << row.name;
        EXPECT_EQ(m.setControlValues(row.control, row.channels, row.items, values), mixer::kInvalidParam) << row.name;
        EXPECT_EQ(m.writeCount(row.control), 0u) << row.name;
    }
}

TEST(MixerTreeNames, LongNamesAreCutToWholeCharacters)
{
    MixerTree m;
    const uint32_t d = m.addDestination("Recording", mixer::kDstWaveIn, 2);
    const std::string longName = std::string(62, 'x') + "麦克风";
    m.addSource(d, longName, mixer::kSrcMicrophone, 1);
    MixerLine line;
    ASSERT_EQ(m.sourceLine(d, 0, line), mixer::kNoError);
    EXPECT_EQ(line.name, std::string(62, 'x'));
}

} // namespace
} // namespace tarvendo::platform
