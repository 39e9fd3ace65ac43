// Recording lines against mixers of known layout, and against the capture side of a
// PulseAudio server of the test's own behind ALSA's pulse plugin.
#include "AlsaTestConfig.h"
#include "MixerLines.h"
#include "PulseServer.h"
#include "TempDir.h"
#include "alsa/AlsaMixer.h"
#include "alsa/CaptureSwitchMux.h"
#include "alsa/MixerTree.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

namespace tarvendo {
namespace {

using platform::MixerTree;
using Values = std::vector<uint32_t>;
namespace mixer = platform::mixer;

// An in-memory mixer that also notes every value call that reaches it.
class WatchedMixer : public MixerTree {
public:
    // `write` is true for setControlValues and false for controlValues.
    struct Call {
        bool write;
        uint32_t controlId;
    };

    // The call is noted before it is forwarded, so one that the base class rejects is recorded
    // too.
    int controlValues(uint32_t controlId, uint32_t channels, uint32_t items, std::span<uint32_t> values) override
    {
        calls.push_back({false, controlId});
        return MixerTree::controlValues(controlId, channels, items, values);
    }
    int setControlValues(uint32_t controlId, uint32_t channels, uint32_t items,
                         std::span<const uint32_t> values) override
    {
        calls.push_back({true, controlId});
        return MixerTree::setControlValues(controlId, channels, items, values);
    }

    // Reads and writes both count, which makes a false answer stronger than an unchanged stored
    // value.
    bool addressed(uint32_t controlId) const
    {
        for (const Call& call : calls) {
            if (call.controlId == controlId)
                return true;
        }
        return false;
    }
    // Counts writes over all controls since `calls` was last cleared. setStoredValues, which the
    // tests use to prepare values, does not show up here.
    int writes() const
    {
        int n = 0;
        for (const Call& call : calls)
            n += call.write ? 1 : 0;
        return n;
    }

    // Tests clear this after their preparation when only later calls matter.
    std::vector<Call> calls;
};

struct Source {
    const char* name;
    uint32_t type;
    uint32_t channels;
};

constexpr Source kRecordingSources[] = {
    {"Mic", mixer::kSrcMicrophone, 1},
    {"Line", mixer::kSrcLine, 2},
    {"CD", mixer::kSrcCompactDisc, 2},
    {"Stereo Mix", mixer::kSrcWaveOut, 2},
};

// A classic card: destinations before the recording one, each with a microphone of
// its own (same component type, its own volume) and a source selection that must
// never be touched; then the recording destination with four lines.
class FourLines : public ::testing::Test {
protected:
    // Puts the given number of decoy destinations in front, so the recording destination gets that
    // number as its position and code that assumes a fixed position fails.
    void build(uint32_t destinationsBefore)
    {
        for (uint32_t i = 0; i < destinationsBefore; ++i) {
            const uint32_t d = m.addDestination("Speakers " + std::to_string(i), mixer::kDstSpeakers, 2);
            m.addSource(d, "Mic", mixer::kSrcMicrophone, 1);
            m_decoyVolumes.push_back(m.addControl(m.sourceLineId(d, 0), mixer::kControlVolume, "Volume"));
            m_decoyMuxes.push_back(m.addControl(m.destinationLineId(d), mixer::kControlMux, "Source", 1));
            // Both starting values are non-zero, so clearing or overwriting a decoy by mistake
            // changes something visible.
            m.setStoredValues(m_decoyVolumes.back(), {4321});
            m.setStoredValues(m_decoyMuxes.back(), {1});
        }
        m_recording = m.addDestination("Recording", mixer::kDstWaveIn, 2);
        for (uint32_t s = 0; s < 4; ++s) {
            const Source& src = kRecordingSources[s];
            m.addSource(m_recording, src.name, src.type, src.channels);
            // Filled in line order, so m_volumes[s] is the volume control of line s.
            m_volumes.push_back(m.addControl(m.sourceLineId(m_recording, s), mixer::kControlVolume, "Volume"));
        }
        m_mux = m.addControl(m.destinationLineId(m_recording), mixer::kControlMux, "Recording Source", 4);
        // `lines` starts without a mixer and is connected only once the layout is complete.
        lines.setMixer(&m);
    }
    void SetUp() override { build(1); }

    // Neither the earlier destinations' volumes nor their selections changed.
    void expectDecoysUntouched() const
    {
        for (uint32_t id : m_decoyVolumes)
            EXPECT_EQ(m.storedValues(id), Values{4321});
        for (uint32_t id : m_decoyMuxes) {
            EXPECT_EQ(m.storedValues(id), Values{1});
            // Writing the same value back would leave the stored 1 as it was; the write count
            // catches that as well. Preparing it with setStoredValues is not counted.
            EXPECT_EQ(m.writeCount(id), 0u);
        }
    }

    // Declared before `lines`, which holds a pointer to it, so the mixer is destroyed after its
    // user.
    WatchedMixer m;
    MixerLines lines;
    uint32_t m_recording = 0;
    uint32_t m_mux = 0;
    std::vector<uint32_t> m_volumes;
    std::vector<uint32_t> m_decoyVolumes;
    std::vector<uint32_t> m_decoyMuxes;
};

TEST_F(FourLines, ListsTheRecordingDestinationsSources)
{
    ASSERT_EQ(lines.MixerLineCount(), 4);
    for (int32_t s = 0; s < 4; ++s) {
        EXPECT_EQ(lines.MixerLineName(s), kRecordingSources[s].name);
        EXPECT_EQ(lines.MixerLineType(s), static_cast<int32_t>(kRecordingSources[s].type));
    }
    // -1 is missing from this list because MixerLineType takes it to mean the selected line.
    for (int32_t outside : {4, 5, -2, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(lines.MixerLineName(outside), "");
        EXPECT_EQ(lines.MixerLineType(outside), 0);
    }
}

struct SelectRow {
    const char* name;
    int32_t index;
    Values items; // the source selection afterwards
    // Writes to the source selection caused by this row alone.
    uint32_t writes;
};

TEST_F(FourLines, SelectingALineSetsItsItemAlone)
{
    const Values before{0, 1, 0, 0};
    // The item is count - 1 - index. Index 1 gives 4 - 1 - 1 = 2, index -1 gives 4 and index 4
    // gives -1. INT_MIN gives 3 + 2147483648 = 2147483651, which does not fit a signed 32-bit
    // integer, so the subtraction needs a wider type to land past the items.
    const SelectRow rows[] = {
        {"first line, last item", 0, {0, 0, 0, 1}, 1},
        {"second line", 1, {0, 0, 1, 0}, 1},
        {"third line", 2, {0, 1, 0, 0}, 1},
        {"last line, first item", 3, {1, 0, 0, 0}, 1},
        {"-1 names the item past the last: nothing changes", -1, before, 0},
        {"lowest index: far past the items", INT_MIN, before, 0},
        {"the line count names item -1: all cleared", 4, {0, 0, 0, 0}, 1},
        {"beyond the lines: all cleared", 6, {0, 0, 0, 0}, 1},
        {"highest index: all cleared", INT_MAX, {0, 0, 0, 0}, 1},
    };
    for (const SelectRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the same selection, so no row depends on the one before it.
        m.setStoredValues(m_mux, before);
        // The count keeps growing over the rows, so only the difference belongs to this one.
        const uint32_t writesBefore = m.writeCount(m_mux);
        // Success is reported for indexes that name no line too, whether the items are cleared or
        // left alone.
        EXPECT_TRUE(lines.SelectMixerLine(row.index));
        EXPECT_EQ(m.storedValues(m_mux), row.items);
        EXPECT_EQ(m.writeCount(m_mux) - writesBefore, row.writes);
    }
    expectDecoysUntouched();
}

struct SelectedRow {
    const char* name;
    Values items;
    int32_t line;
};

TEST_F(FourLines, TheSelectedLineIsTheHighestSetItem)
{
    const SelectedRow rows[] = {
        {"item 1", {0, 1, 0, 0}, 2},
        {"item 3 is the first line", {0, 0, 0, 1}, 0},
        {"item 0 is the last line", {1, 0, 0, 0}, 3},
        {"none set: the last line", {0, 0, 0, 0}, 3},
        {"several: the highest item wins", {1, 1, 0, 0}, 2},
        {"several, spread", {1, 0, 1, 1}, 0},
        {"any non-zero value counts", {0, 0, 7, 0}, 1},
    };
    for (const SelectedRow& row : rows) {
        SCOPED_TRACE(row.name);
        m.setStoredValues(m_mux, row.items);
        EXPECT_EQ(lines.SelectedMixerLine(), row.line);
    }
}

TEST_F(FourLines, ASelectedLineReadsBackWithItsType)
{
    // The order is mixed and never repeats a line, so each step has to move the selection.
    for (int32_t s : {2, 0, 3, 1}) {
        SCOPED_TRACE(s);
        ASSERT_TRUE(lines.SelectMixerLine(s));
        EXPECT_EQ(lines.SelectedMixerLine(), s);
        // Index -1 asks for the type of whichever line is selected.
        EXPECT_EQ(lines.MixerLineType(-1), static_cast<int32_t>(kRecordingSources[s].type));
    }
    expectDecoysUntouched();
}

TEST_F(FourLines, TheVolumeIsTheSelectedLinesAndReachesEveryChannel)
{
    // The volume calls take no line index. They follow the current source selection, so a line has
    // to be selected first.
    ASSERT_TRUE(lines.SelectMixerLine(1));
    lines.setMixerLineVolume(32767);
    EXPECT_EQ(m.storedValues(m_volumes[1]), (Values{32767, 32767}));
    EXPECT_EQ(lines.MixerLineVolume(), 32767);

    // The get is channel 0's value, even when the channels differ.
    m.setStoredValues(m_volumes[1], {111, 222});
    EXPECT_EQ(lines.MixerLineVolume(), 111);

    ASSERT_TRUE(lines.SelectMixerLine(0));
    lines.setMixerLineVolume(65535);
    // A mono line has one value per control, so exactly one is stored where the stereo line got
    // two.
    EXPECT_EQ(m.storedValues(m_volumes[0]), Values{65535}) << "the mono line";
    EXPECT_EQ(lines.MixerLineVolume(), 65535);
    EXPECT_EQ(m.storedValues(m_volumes[1]), (Values{111, 222})) << "the line chosen before";
    EXPECT_EQ(m.storedValues(m_volumes[2]), (Values{0, 0}));
    EXPECT_EQ(m.storedValues(m_volumes[3]), (Values{0, 0}));
    expectDecoysUntouched();
}

// The source selection works the same wherever the recording destination stands,
// and is written once per selection.
class RecordingDestinationAt : public FourLines, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Replaces the base SetUp rather than extending it; calling both would build the layout twice.
    void SetUp() override { build(GetParam()); }
};

TEST_P(RecordingDestinationAt, SelectsAndReadsBackItsLines)
{
    EXPECT_EQ(lines.MixerLineCount(), 4);
    EXPECT_EQ(lines.MixerLineName(3), "Stereo Mix");
    ASSERT_TRUE(lines.SelectMixerLine(1));
    EXPECT_EQ(m.storedValues(m_mux), (Values{0, 0, 1, 0}));
    // Exactly one write also rules out clearing the old item and setting the new one in separate
    // steps.
    EXPECT_EQ(m.writeCount(m_mux), 1u);
    EXPECT_EQ(lines.SelectedMixerLine(), 1);
    lines.setMixerLineVolume(1000);
    EXPECT_EQ(m.storedValues(m_volumes[1]), (Values{1000, 1000}));
    EXPECT_EQ(lines.MixerLineVolume(), 1000);
    expectDecoysUntouched();
}

// With 0 there are no decoys and the recording destination comes first, so expectDecoysUntouched
// has nothing to compare; 1 and 2 move it back behind decoys.
INSTANTIATE_TEST_SUITE_P(Index, RecordingDestinationAt, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return "Destination" + std::to_string(param.param);
                         });

// A recording destination whose source selection allows several lines at once.
TEST(MixerControlSelection, AMultipleSelectControlAloneIsNoSourceSelection)
{
    WatchedMixer m;
    const uint32_t d = m.addDestination("Recording", mixer::kDstWaveIn, 2);
    for (const Source& src : kRecordingSources)
        m.addSource(d, src.name, src.type, src.channels);
    const uint32_t mixerControl = m.addControl(m.destinationLineId(d), mixer::kControlMixer, "Recording Mix", 4);
    m.setStoredValues(mixerControl, {0, 1, 1, 0});
    MixerLines lines(&m);

    EXPECT_EQ(lines.MixerLineCount(), 4);
    EXPECT_FALSE(lines.SelectMixerLine(0));
    EXPECT_EQ(lines.SelectedMixerLine(), 3);
    EXPECT_EQ(m.storedValues(mixerControl), (Values{0, 1, 1, 0}));
    EXPECT_EQ(m.writes(), 0);
}

TEST(MixerControlSelection, BesideAMuxOnlyTheMuxIsWritten)
{
    MixerTree m;
    const uint32_t d = m.addDestination("Recording", mixer::kDstWaveIn, 2);
    for (const Source& src : kRecordingSources)
        m.addSource(d, src.name, src.type, src.channels);
    // Added before the MUX, so taking the destination's first control instead of checking its type
    // would pick the wrong one.
    const uint32_t mixerControl = m.addControl(m.destinationLineId(d), mixer::kControlMixer, "Recording Mix", 4);
    const uint32_t mux = m.addControl(m.destinationLineId(d), mixer::kControlMux, "Recording Source", 4);
    m.setStoredValues(mixerControl, {1, 0, 0, 1});
    m.setStoredValues(mux, {1, 0, 0, 0});
    MixerLines lines(&m);

    EXPECT_EQ(lines.SelectedMixerLine(), 3) << "read from the MUX, not the MIXER control";
    ASSERT_TRUE(lines.SelectMixerLine(2));
    EXPECT_EQ(m.storedValues(mux), (Values{0, 1, 0, 0}));
    EXPECT_EQ(lines.SelectedMixerLine(), 2);
    EXPECT_EQ(m.storedValues(mixerControl), (Values{1, 0, 0, 1}));
    EXPECT_EQ(m.writeCount(mixerControl), 0u);
}

// A card without a capture-source enumeration: each line has a capture switch (the
// ADC's "Capture" element among them), and the recording destination's MUX lives on
// those switches as the ALSA mixer keeps it. A switch can be made to refuse writes.
class SwitchedLines : public MixerTree, public platform::CaptureSwitches {
public:
    // State of one line's capture switch. With hasSwitch false the line reports `on` as given;
    // with `refuses` set, reads still work but every write fails and changes nothing.
    struct Line {
        std::string name;
        bool on;
        bool hasSwitch = true;
        bool refuses = false;
    };

    // The body uses m_lines because the parameter has been moved from. Lines and volumes are added
    // in the same order, so index s means the same line throughout the class.
    explicit SwitchedLines(std::vector<Line> lines) : m_lines(std::move(lines))
    {
        const uint32_t d = addDestination("Recording", mixer::kDstWaveIn, 2);
        for (uint32_t s = 0; s < m_lines.size(); ++s) {
            // The component type is derived from the name, so the cases below need to give only
            // names and switch states.
            addSource(d, m_lines[s].name, platform::componentTypeForName(m_lines[s].name), 2);
            volumes.push_back(addControl(sourceLineId(d, s), mixer::kControlVolume, "Volume"));
        }
        // One item per line, which the reversed item order relies on.
        mux = addControl(destinationLineId(d), mixer::kControlMux, "Recording Source",
                         static_cast<uint32_t>(m_lines.size()));
    }

    // A copy in line order, not in the reversed order of the MUX items.
    std::vector<bool> switches() const
    {
        std::vector<bool> out;
        for (const Line& line : m_lines)
            out.push_back(line.on);
        return out;
    }
    Line& line(std::size_t s) { return m_lines[s]; }

    std::size_t lineCount() const override { return m_lines.size(); }
    bool hasSwitch(std::size_t s) const override { return m_lines[s].hasSwitch; }
    // The ADC is recognised by its exact name, so a case includes one by naming a line "Capture".
    bool isAdc(std::size_t s) const override { return m_lines[s].name == "Capture"; }
    int captureSwitch(std::size_t s, bool& on) const override
    {
        on = m_lines[s].on;
        return mixer::kNoError;
    }
    // A refusing switch fails before the state is touched, even when asked for the value it
    // already has.
    int setCaptureSwitch(std::size_t s, bool on) override
    {
        if (m_lines[s].refuses)
            return mixer::kError;
        m_lines[s].on = on;
        return mixer::kNoError;
    }

    uint32_t mux = 0;
    std::vector<uint32_t> volumes;

protected:
    // The MUX keeps no values of its own here: each load is worked out from the switches, so a
    // read reflects what really captures. The other controls use the base storage.
    int loadValues(ControlNode& control, std::vector<uint32_t>& values) override
    {
        if (control.info.controlId != mux)
            return MixerTree::loadValues(control, values);
        return platform::readSwitchMux(*this, values);
    }
    // An error from a refusing switch is returned as the result of the write, and that is how
    // SelectMixerLine comes to report failure.
    int storeValues(ControlNode& control, const std::vector<uint32_t>& values) override
    {
        if (control.info.controlId != mux)
            return MixerTree::storeValues(control, values);
        return platform::writeSwitchMux(*this, values);
    }

private:
    std::vector<Line> m_lines;
};

// One selection on a card with switches. switchesAfter is in line order; selectedAfter can differ
// from `choose` when a line that cannot be switched off also captures.
struct SwitchCase {
    const char* name;
    std::vector<SwitchedLines::Line> lines;
    int32_t choose;
    std::vector<bool> switchesAfter;
    int32_t selectedAfter;
};

class SwitchedSelection : public ::testing::TestWithParam<SwitchCase> {};

// The chosen line captures alone (the ADC stays on), reads back as the selection,
// and the volume slider then moves that line's level and no other.
TEST_P(SwitchedSelection, TheChosenLineAloneCapturesAndTakesTheVolume)
{
    const SwitchCase& c = GetParam();
    SwitchedLines m(c.lines);
    MixerLines lines(&m);

    ASSERT_TRUE(lines.SelectMixerLine(c.choose));
    EXPECT_EQ(m.switches(), c.switchesAfter);
    EXPECT_EQ(lines.SelectedMixerLine(), c.selectedAfter);

    lines.setMixerLineVolume(12345);
    for (std::size_t s = 0; s < m.volumes.size(); ++s) {
        // Both channels of the line that reads back as selected take the level, and the other
        // volumes keep their initial 0.
        const Values expected = static_cast<int32_t>(s) == c.selectedAfter ? Values{12345, 12345} : Values{0, 0};
        EXPECT_EQ(m.storedValues(m.volumes[s]), expected) << "line " << s;
    }
    EXPECT_EQ(lines.MixerLineVolume(), 12345);
}

INSTANTIATE_TEST_SUITE_P(
    CaptureSwitches, SwitchedSelection,
    ::testing::Values(
        SwitchCase{"LastLineOverAnEarlierOneThatWasOn",
                   {{"Mic", true}, {"Line", false}, {"CD", false}},
                   2, {false, false, true}, 2},
        SwitchCase{"FirstLineOverEveryOtherOn",
                   {{"Mic", false}, {"Line", true}, {"CD", true}},
                   0, {true, false, false}, 0},
        SwitchCase{"TheAdcStaysOnBesideTheChosenLine",
                   {{"Capture", true}, {"Mic", true}, {"Line", true}},
                   2, {true, false, true}, 2},
        SwitchCase{"TheAdcChosenAloneSwitchesTheLinesOff",
                   {{"Capture", true}, {"Mic", true}, {"Line", false}},
                   0, {true, false, false}, 0},
        SwitchCase{"ALineWithoutASwitchKeepsCapturing",
                   {{"Mic", true, false}, {"Line", false}, {"Aux", true}},
                   1, {true, true, false}, 0}),
    [](const ::testing::TestParamInfo<SwitchCase>& row) { return std::string(row.param.name); });

// Selecting takes two steps, switching the chosen line on and then the others off. The two halves
// let each step fail in turn.
TEST(SwitchedSelectionFailure, ARefusedSwitchMakesTheSelectionFail)
{
    // The chosen line cannot be switched on: nothing else is switched off either.
    SwitchedLines chosenRefuses({{"Mic", true}, {"Line", false, true, true}});
    MixerLines lines(&chosenRefuses);
    EXPECT_FALSE(lines.SelectMixerLine(1));
    // "Mic" still records because the chosen line is tried first. In the other order a refusal
    // would leave no line capturing.
    EXPECT_EQ(chosenRefuses.switches(), (std::vector<bool>{true, false}));
    EXPECT_EQ(lines.SelectedMixerLine(), 0);

    // Another line cannot be switched off: the chosen one is on, but the caller hears
    // that the old line still records beside it.
    SwitchedLines otherRefuses({{"Mic", true, true, true}, {"Line", false}});
    MixerLines others(&otherRefuses);
    EXPECT_FALSE(others.SelectMixerLine(1));
    // The chosen line is not switched back off after the failure, so both lines are on.
    EXPECT_EQ(otherRefuses.switches(), (std::vector<bool>{true, true}));
}

// Line 1 has no volume control; line 0 has one, and so does the earlier
// destination's line 0, whose identifier is that of no recording line.
TEST(MixerLineVolumes, ALineWithoutAVolumeControlIsLeftAlone)
{
    WatchedMixer m;
    // Sits in front of the recording destination and has a volume on its destination line, which a
    // lookup with a wrong line identifier could hit.
    const uint32_t other = m.addDestination("Undefined", mixer::kDstUndefined, 2);
    const uint32_t otherVolume = m.addControl(m.destinationLineId(other), mixer::kControlVolume, "Master");
    m.setStoredValues(otherVolume, {777, 777});
    const uint32_t d = m.addDestination("Recording", mixer::kDstWaveIn, 2);
    m.addSource(d, "Mic", mixer::kSrcMicrophone, 2);
    m.addSource(d, "Line", mixer::kSrcLine, 2);
    const uint32_t micVolume = m.addControl(m.sourceLineId(d, 0), mixer::kControlVolume, "Volume");
    m.setStoredValues(micVolume, {900, 900});
    const uint32_t mux = m.addControl(m.destinationLineId(d), mixer::kControlMux, "Recording Source", 2);
    MixerLines lines(&m);

    ASSERT_TRUE(lines.SelectMixerLine(1));
    // Drops the calls made by the selection, including its write to the MUX, so the checks below
    // see only the volume calls.
    m.calls.clear();
    // A selected line without a volume control reads as 0, and the set that follows is silently
    // ignored.
    EXPECT_EQ(lines.MixerLineVolume(), 0);
    lines.setMixerLineVolume(1234);
    for (const WatchedMixer::Call& call : m.calls)
        EXPECT_EQ(call.controlId, mux) << "only the source selection is read";
    EXPECT_EQ(m.writes(), 0);
    EXPECT_EQ(m.storedValues(micVolume), (Values{900, 900}));
    EXPECT_EQ(m.storedValues(otherVolume), (Values{777, 777}));

    // Selecting the line that has a volume gives 900, so the 0 above came from the missing control
    // and not from a mixer that cannot be read.
    ASSERT_TRUE(lines.SelectMixerLine(0));
    EXPECT_EQ(lines.MixerLineVolume(), 900);
}

// A recording destination without lines names no line; the volume must not fall
// through to line identifier 0, here another destination's.
TEST(MixerLineVolumes, NoLineNoVolume)
{
    WatchedMixer m;
    const uint32_t other = m.addDestination("Undefined", mixer::kDstUndefined, 2);
    const uint32_t otherVolume = m.addControl(m.destinationLineId(other), mixer::kControlVolume, "Master");
    m.setStoredValues(otherVolume, {777, 777});
    m.addDestination("Recording", mixer::kDstWaveIn, 2);
    MixerLines lines(&m);

    EXPECT_EQ(lines.MixerLineCount(), 0);
    // With no item set the selected line is count - 1, and for an empty destination that is 0 - 1
    // = -1.
    EXPECT_EQ(lines.SelectedMixerLine(), -1);
    EXPECT_EQ(lines.MixerLineVolume(), 0);
    lines.setMixerLineVolume(1234);
    // Covers reads too: even looking at the other destination's volume would fail here.
    EXPECT_FALSE(m.addressed(otherVolume));
    EXPECT_EQ(m.storedValues(otherVolume), (Values{777, 777}));
}

TEST(MixerLineVolumes, ALineWithMoreThanTwoChannelsTakesTheValueOnEach)
{
    MixerTree m;
    const uint32_t d = m.addDestination("Recording", mixer::kDstWaveIn, 6);
    m.addSource(d, "Surround In", mixer::kSrcAnalog, 6);
    const uint32_t volume = m.addControl(m.sourceLineId(d, 0), mixer::kControlVolume, "Volume");
    const uint32_t mux = m.addControl(m.destinationLineId(d), mixer::kControlMux, "Recording Source", 1);
    m.setStoredValues(mux, {1});
    MixerLines lines(&m);

    lines.setMixerLineVolume(40000);
    // The parentheses matter: this is six elements of 40000, while braces would make the two
    // elements 6 and 40000.
    EXPECT_EQ(m.storedValues(volume), Values(6, 40000));
    m.setStoredValues(volume, {9, 8, 7, 6, 5, 4});
    // The read returns channel 0 and neither averages the six channels nor takes their maximum.
    EXPECT_EQ(lines.MixerLineVolume(), 9);
}

TEST(MixerLineNames, ANameEndsAtItsFirstNul)
{
    MixerTree m;
    const uint32_t d = m.addDestination("Recording", mixer::kDstWaveIn, 2);
    // The length is given (3 + 1 + 5 = 9) because a string built from the bare literal would stop
    // at the NUL and never reach the code under test.
    m.addSource(d, std::string("Mic\0Boost", 9), mixer::kSrcMicrophone, 1);
    // Multi-byte text without a NUL has to come through whole.
    m.addSource(d, "麦克风", mixer::kSrcMicrophone, 1);
    MixerLines lines(&m);
    EXPECT_EQ(lines.MixerLineName(0), "Mic");
    EXPECT_EQ(lines.MixerLineName(1), "麦克风");
}

// Only other destinations: no lines, and their source selection stays as it was.
TEST(NoRecordingDestination, NothingIsListedOrTouched)
{
    WatchedMixer m;
    const uint32_t d = m.addDestination("Speakers", mixer::kDstSpeakers, 2);
    m.addSource(d, "Mic", mixer::kSrcMicrophone, 2);
    m.addSource(d, "Wave", mixer::kSrcWaveOut, 2);
    const uint32_t volume = m.addControl(m.sourceLineId(d, 0), mixer::kControlVolume, "Volume");
    const uint32_t mux = m.addControl(m.destinationLineId(d), mixer::kControlMux, "Source", 2);
    m.setStoredValues(volume, {500, 500});
    m.setStoredValues(mux, {0, 1});
    MixerLines lines(&m);

    EXPECT_EQ(lines.MixerLineCount(), 0);
    EXPECT_EQ(lines.MixerLineName(0), "");
    EXPECT_EQ(lines.MixerLineType(0), 0);
    // With no recording destination there is no selected line either, so -1 gives the same 0 as a
    // bad index.
    EXPECT_EQ(lines.MixerLineType(-1), 0);
    EXPECT_FALSE(lines.SelectMixerLine(0));
    EXPECT_EQ(lines.MixerLineVolume(), 0);
    lines.setMixerLineVolume(1234);
    // Covers the refused selection and the volume set together.
    EXPECT_EQ(m.writes(), 0);
    EXPECT_EQ(m.storedValues(mux), (Values{0, 1}));
    EXPECT_EQ(m.storedValues(volume), (Values{500, 500}));
}

// A mixer once selected and then let go is out of reach.
TEST(NoDevice, AnswersNothingAndChangesNothing)
{
    WatchedMixer m;
    const uint32_t d = m.addDestination("Recording", mixer::kDstWaveIn, 2);
    m.addSource(d, "Mic", mixer::kSrcMicrophone, 2);
    const uint32_t volume = m.addControl(m.sourceLineId(d, 0), mixer::kControlVolume, "Volume");
    const uint32_t mux = m.addControl(m.destinationLineId(d), mixer::kControlMux, "Recording Source", 1);
    m.setStoredValues(volume, {500, 500});
    m.setStoredValues(mux, {1});

    MixerLines lines(&m);
    // These two checks show that the mixer answers while it is connected, so the empty answers
    // further down are due to letting it go.
    ASSERT_EQ(lines.MixerLineCount(), 1);
    ASSERT_EQ(lines.MixerLineVolume(), 500);
    lines.setMixer(nullptr);
    // `m` itself lives on; the log is emptied so that any later entry means the released mixer was
    // still used.
    m.calls.clear();

    EXPECT_EQ(lines.MixerLineCount(), 0);
    EXPECT_EQ(lines.MixerLineName(0), "");
    EXPECT_FALSE(lines.SelectMixerLine(0));
    EXPECT_EQ(lines.MixerLineType(0), 0);
    EXPECT_EQ(lines.MixerLineType(-1), 0);
    EXPECT_EQ(lines.MixerLineVolume(), 0);
    lines.setMixerLineVolume(1234);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_EQ(m.storedValues(volume), (Values{500, 500}));

    // A default-constructed object behaves like one whose mixer was set to null.
    const MixerLines never;
    EXPECT_EQ(never.MixerLineCount(), 0);
    EXPECT_EQ(never.MixerLineVolume(), 0);
}

// The capture side of a real sound server through ALSA's pulse plugin.
class PulseLines : public ::testing::Test {
protected:
    // The server has to run before its address and source name go into the configuration, and the
    // configuration has to be applied before a test opens the device. A fatal failure here makes
    // gtest skip the test body.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start()) << m_server.error();
        m_config.addPulse("tarvendo_pulse", "Tarvendo test server", m_server.serverAddress(), m_server.sourceName());
        ASSERT_TRUE(m_config.apply());
    }

    // The order of these members matters: m_config takes its path from m_dir, and destruction in
    // reverse order removes the directory last.
    testing::TempDir m_dir{"tarvendo-lines-pulse"};
    testing::PulseServer m_server;
    testing::AlsaTestConfig m_config{m_dir.file("test.conf")};
};

TEST_F(PulseLines, CaptureIsListedAndItsVolumeReachesTheSource)
{
    // Full volume and a value in between, since the two scales differ by one at the top and the
    // middle needs rounding.
    const uint32_t startVolumes[] = {65536, 23456};
    for (uint32_t start : startVolumes) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(m_server.setSourceVolume(start));
        // Opened anew for each start volume, after the server has been set to it.
        const auto device = platform::AlsaMixer::open("tarvendo_pulse");
        ASSERT_TRUE(device->hasDeviceMixer());
        MixerLines lines(device.get());

        ASSERT_EQ(lines.MixerLineCount(), 1);
        EXPECT_EQ(lines.MixerLineName(0), "Capture");
        // What the window does on choosing the device: select the current line,
        // load its volume and set it again.
        ASSERT_EQ(lines.SelectedMixerLine(), 0);
        ASSERT_TRUE(lines.SelectMixerLine(0));
        const int32_t level = lines.MixerLineVolume();
        lines.setMixerLineVolume(level);
        // Reading the level and setting it again must not shift the source, or just choosing a
        // device would change its volume.
        EXPECT_EQ(m_server.sourceVolume(), (Values{start, start}));
        if (start == 65536) {
            EXPECT_EQ(level, 65535) << "the source's full volume is the top of the scale";
        }
    }

    const auto device = platform::AlsaMixer::open("tarvendo_pulse");
    MixerLines lines(device.get());
    struct Row {
        int32_t level;
        uint32_t raw;
    };
    // Levels run from 0 to 65535 and the server's volume from 0 to 65536. 49152 * 65536 / 65535 is
    // about 49152.75 and becomes 49153, while 32767 scales to just under 32767.5 and stays 32767,
    // which agrees with rounding to the nearest value.
    const Row rows[] = {{65535, 65536}, {0, 0}, {32767, 32767}, {49152, 49153}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        lines.setMixerLineVolume(row.level);
        EXPECT_EQ(m_server.sourceVolume(), (Values{row.raw, row.raw}));
        // The way back has to undo the rounding: 49153 * 65535 / 65536 is about 49152.25, which is
        // level 49152 again.
        EXPECT_EQ(lines.MixerLineVolume(), row.level);
    }
}

} // namespace
} // namespace tarvendo
