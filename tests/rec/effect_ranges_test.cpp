// One table of ranges (Ranges.h): the settings file's reader, tarvendo-rec's
// command line, the check tool fx_file, the window's dialogs and the processor
// take the same values and refuse (or, the processor, limit) the same ones, at
// every edge.
#include "Preferences.h"
#include "Process.h"
#include "Ranges.h"
#include "RecOptions.h"
#include "TempDir.h"
#include "TimedTake.h"
#include "clsDSP.h"

#include <QApplication>
#include <QDoubleSpinBox>
#include <QSettings>
#include <QSpinBox>
#include <QString>
#include <QTime>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {
using tarvendo::clsDSP;
using tarvendo::EffectRanges;
using tarvendo::Preferences;
namespace rec = tarvendo::rec;
using tarvendo::testing::TempDir;

struct Setting {
    const char* name;
    const char* key;                                                // in the settings file
    std::function<std::vector<std::string>(const std::string&)> args; // on the command line
    std::function<void(clsDSP&, double)> set;
    std::function<double(const clsDSP&)> get;
    double highest;       // the table's
    bool processorLimits; // the processor keeps values above `highest` at it
};

std::vector<std::string> phaser(size_t field, const std::string& text)
{
    std::vector<std::string> v = {"1", "1", "0.5", "1", "4", "100"};
    v[field] = text;
    std::string joined;
    for (const auto& s : v)
        joined += (joined.empty() ? "" : ",") + s;
    return {"--phaser", joined};
}

const std::vector<Setting>& settings()
{
    using R = EffectRanges;
    static const std::vector<Setting> table = {
        {"AmplifyDB", "effects/amplifyDB", [](const std::string& t) { return std::vector<std::string>{"--amp", t}; },
         [](clsDSP& d, double v) { d.setAmplifyDB(int32_t(v)); }, [](const clsDSP& d) { return double(d.AmplifyDB()); },
         R::amplifyDB.highest, false},
        {"EchoLength", "effects/echoLengthMs",
         [](const std::string& t) { return std::vector<std::string>{"--echo", t + ",0.4"}; },
         [](clsDSP& d, double v) { d.setEchoLength(int32_t(v)); }, [](const clsDSP& d) { return double(d.EchoLength()); },
         R::echoLengthMs.highest, true},
        {"EchoAmp", "effects/echoAmp", [](const std::string& t) { return std::vector<std::string>{"--echo", "100," + t}; },
         [](clsDSP& d, double v) { d.setEchoAmp(float(v)); }, [](const clsDSP& d) { return double(d.EchoAmp()); },
         R::echoAmp.highest, true},
        {"PhaserDry", "effects/phaserDry", [](const std::string& t) { return phaser(0, t); },
         [](clsDSP& d, double v) { d.setPhaseShiftDry(float(v)); }, [](const clsDSP& d) { return double(d.PhaseShiftDry()); },
         R::phaserDry.highest, false},
        {"PhaserWet", "effects/phaserWet", [](const std::string& t) { return phaser(1, t); },
         [](clsDSP& d, double v) { d.setPhaseShiftWet(float(v)); }, [](const clsDSP& d) { return double(d.PhaseShiftWet()); },
         R::phaserWet.highest, false},
        {"PhaserFeedback", "effects/phaserFeedback", [](const std::string& t) { return phaser(2, t); },
         [](clsDSP& d, double v) { d.setPhaseShiftFeedback(float(v)); },
         [](const clsDSP& d) { return double(d.PhaseShiftFeedback()); }, R::phaserFeedback.highest, false},
        {"PhaserSweepRate", "effects/phaserSweepRateHz", [](const std::string& t) { return phaser(3, t); },
         [](clsDSP& d, double v) { d.setPhaseShiftSweepRate(float(v)); },
         [](const clsDSP& d) { return double(d.PhaseShiftSweepRate()); }, R::phaserSweepRateHz.highest, false},
        {"PhaserSweepRange", "effects/phaserSweepRangeOctaves", [](const std::string& t) { return phaser(4, t); },
         [](clsDSP& d, double v) { d.setPhaseShiftSweepRange(float(v)); },
         [](const clsDSP& d) { return double(d.PhaseShiftSweepRange()); }, R::phaserSweepRangeOctaves.highest, false},
        {"PhaserFrequency", "effects/phaserFrequencyHz", [](const std::string& t) { return phaser(5, t); },
         [](clsDSP& d, double v) { d.setPhaseShiftFrequency(float(v)); },
         [](const clsDSP& d) { return double(d.PhaseShiftFrequency()); }, R::phaserFrequencyHz.highest, false},
        {"BandGain", "effects/bandGainsDB", [](const std::string& t) { return std::vector<std::string>{"--eq", t}; },
         [](clsDSP& d, double v) { d.setEqualizerBandGainDB(0, float(v)); },
         [](const clsDSP& d) { return double(d.EqualizerBandGainDB(0)); }, R::bandGainDB.highest, false},
    };
    return table;
}

struct Row {
    const char* setting;
    const char* text;   // as typed or stored
    bool accepted;      // by the reader, the command line and fx_file
    double stored;      // what the setting then holds (read back through the getter)
};

// Each range's two edges and a step beyond each. "0.9000000001" is 0.9 once
// stored as the float the processor keeps, and is taken alike everywhere.
const Row kRows[] = {
    {"AmplifyDB", "-12", true, -12},         {"AmplifyDB", "12", true, 12},
    {"AmplifyDB", "-13", false, -13},        {"AmplifyDB", "13", false, 13},
    {"EchoLength", "1", true, 1},            {"EchoLength", "5000", true, 5000},
    {"EchoLength", "1000", true, 1000},      {"EchoLength", "0", false, 0},
    {"EchoLength", "5001", false, 5001},     {"EchoAmp", "0", true, 0},
    {"EchoAmp", "0.9", true, 0.9f},          {"EchoAmp", "0.9000000001", true, 0.9f},
    {"EchoAmp", "-0.1", false, -0.1f},       {"EchoAmp", "0.91", false, 0.91f},
    {"PhaserDry", "-1", true, -1},           {"PhaserDry", "1", true, 1},
    {"PhaserDry", "-1.1", false, -1.1f},     {"PhaserDry", "1.1", false, 1.1f},
    {"PhaserWet", "-1", true, -1},           {"PhaserWet", "1.1", false, 1.1f},
    {"PhaserFeedback", "-0.9", true, -0.9f}, {"PhaserFeedback", "0.9", true, 0.9f},
    {"PhaserFeedback", "-0.91", false, -0.91f}, {"PhaserFeedback", "1", false, 1},
    {"PhaserSweepRate", "0.1", true, 0.1f},  {"PhaserSweepRate", "1.5", true, 1.5f},
    {"PhaserSweepRate", "0.09", false, 0.09f}, {"PhaserSweepRate", "1.6", false, 1.6f},
    {"PhaserSweepRange", "3", true, 3},      {"PhaserSweepRange", "6", true, 6},
    {"PhaserSweepRange", "2.9", false, 2.9f}, {"PhaserSweepRange", "6.1", false, 6.1f},
    {"PhaserFrequency", "-10", true, -10},   {"PhaserFrequency", "150", true, 150},
    {"PhaserFrequency", "0", true, 0},       {"PhaserFrequency", "-10.5", false, -10.5},
    {"PhaserFrequency", "150.5", false, 150.5}, {"BandGain", "-12", true, -12},
    {"BandGain", "12", true, 12},            {"BandGain", "-12.5", false, -12.5},
    {"BandGain", "12.5", false, 12.5},
};

const Setting& settingNamed(const std::string& name)
{
    for (const auto& s : settings())
        if (name == s.name)
            return s;
    throw std::logic_error("no setting " + name);
}

class EffectRangesTest : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir("ranges");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(s_dir->file("config")));
        // A short mono input for fx_file: 0.1 s at 8000 Hz.
        std::ofstream wav(s_dir->file("in.wav"), std::ios::binary);
        const uint32_t frames = 800, dataBytes = frames * 2;
        auto put32 = [&](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
        auto put16 = [&](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
        wav.write("RIFF", 4), put32(36 + dataBytes), wav.write("WAVEfmt ", 8), put32(16), put16(1), put16(1);
        put32(8000), put32(16000), put16(2), put16(16), wav.write("data", 4), put32(dataBytes);
        for (uint32_t i = 0; i < frames; ++i)
            put16(uint16_t(int16_t((i * 97) % 20000 - 10000)));
    }
    static void TearDownTestSuite() { delete s_dir; }
    static TempDir* s_dir;
};
TempDir* EffectRangesTest::s_dir = nullptr;

TEST_P(EffectRangesTest, TakenAndRefusedAlike)
{
    const Row& row = GetParam();
    const Setting& s = settingNamed(row.setting);
    const clsDSP defaults;
    const double stored = double(float(row.stored)); // as the getters return it

    // The settings file's reader: an accepted value is restored, a refused one leaves the default.
    {
        Preferences::reset();
        QSettings file(QSettings::IniFormat, QSettings::UserScope, "Tarvendo", "tarvendo");
        file.setValue(s.key, QString::fromLatin1(row.text));
        file.sync();
        Preferences prefs;
        clsDSP dsp;
        prefs.restoreEffects(dsp);
        EXPECT_EQ(s.get(dsp), row.accepted ? stored : s.get(defaults)) << "settings file";
    }

    // tarvendo-rec's command line: accepted into the options and applied, or refused as bad arguments.
    std::vector<std::string> args = s.args(row.text);
    {
        auto withOutput = args;
        withOutput.push_back("out.wav");
        if (row.accepted) {
            clsDSP dsp;
            rec::parseArguments(withOutput).effects.applyTo(dsp);
            EXPECT_EQ(s.get(dsp), stored) << "command line";
        } else {
            EXPECT_THROW(rec::parseArguments(withOutput), rec::UsageError) << "command line";
        }
    }

#ifdef TARVENDO_FX_FILE
    // fx_file: the same arguments on a file; bad arguments are status 2 and no output.
    {
        const std::string out = s_dir->file("out.wav");
        std::remove(out.c_str());
        std::vector<std::string> argv = {TARVENDO_FX_FILE, s_dir->file("in.wav"), out};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = tarvendo::testing::runProcess(argv, tarvendo::testing::environmentWith({}));
        EXPECT_EQ(r.exitCode, row.accepted ? 0 : 2) << "fx_file: " << r.output;
        EXPECT_EQ(std::ifstream(out).good(), row.accepted) << "fx_file output";
    }
#endif

    // The processor: every value in range is kept as given; above the range
    // the values it must limit stay at the table's highest.
    {
        clsDSP dsp;
        dsp.setSamplerate(8000);
        dsp.setChannels(1);
        s.set(dsp, row.stored);
        const double expected = s.processorLimits && stored > s.highest ? double(float(s.highest)) : stored;
        EXPECT_EQ(s.get(dsp), expected) << "processor";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EffectRangesTest, ::testing::ValuesIn(kRows), [](const auto& row) {
    std::string text = row.param.text;
    for (char& c : text)
        c = (c == '-') ? 'm' : (c == '.') ? 'p' : c;
    return std::string(row.param.setting) + "_" + text;
});

// The settings window's sliders span the table (two of them only its first part, as their scales read).
TEST(EffectRanges, SliderReachLiesWithinTheRange)
{
    using R = EffectRanges;
    EXPECT_TRUE(R::echoLengthMs.contains(R::echoLengthSliderMs.lowest) && R::echoLengthMs.contains(R::echoLengthSliderMs.highest));
    EXPECT_TRUE(R::echoAmp.contains(R::echoAmpSlider.lowest) && R::echoAmp.contains(R::echoAmpSlider.highest));
    EXPECT_EQ(R::echoAmpSlider.lowestPosition(10), 1);
    EXPECT_EQ(R::phaserFrequencyHz.lowestPosition(1), -10);
    EXPECT_EQ(R::phaserFeedback.lowestPosition(10), -9);
    EXPECT_EQ(R::phaserSweepRangeOctaves.highestPosition(10), 60);
    EXPECT_EQ(R::phaserSweepRateHz.lowestPosition(10), 1);
}

// The take's, the mixer's and the files' ranges. Each row gives a value at or a step past
// an edge, taken from the table itself, so a changed edge moves the rows with it.
using tarvendo::MixerRanges;
using tarvendo::QualityRanges;
using tarvendo::TakeRanges;

// A number as typed: whole numbers without a point, the rest with the digits they need.
std::string typed(double value)
{
    std::ostringstream text;
    text.precision(15);
    text << value;
    return text.str();
}

constexpr double kStep = 0.001; // past an edge of a range of decimal numbers

struct OptionRow {
    std::vector<std::string> args; // before the output file
    bool accepted;
};

std::vector<OptionRow> optionRows()
{
    const auto gain = TakeRanges::sourceGainPercent;
    const auto volume = MixerRanges::volumePercent;
    const auto threshold = TakeRanges::voiceThresholdDbfs;
    const auto hold = TakeRanges::voiceHoldSeconds;
    const auto length = TakeRanges::takeLengthSeconds;
    const auto delay = TakeRanges::startDelaySeconds;
    const auto flac = QualityRanges::flacLevel;
    const auto opus = QualityRanges::opusBitRateKbps;
    const auto vbr = QualityRanges::mp3VbrQuality;
    const auto whole = [](int32_t v) { return std::to_string(v); };
    return {
        {{"--gains", whole(gain.lowest) + ",100"}, true},
        {{"--gains", "100," + whole(gain.highest)}, true},
        {{"--gains", whole(gain.lowest - 1) + ",100"}, false},
        {{"--gains", "100," + whole(gain.highest + 1)}, false},
        {{"--volume", whole(volume.lowest)}, true},
        {{"--volume", whole(volume.highest)}, true},
        {{"--volume", whole(volume.lowest - 1)}, false},
        {{"--volume", whole(volume.highest + 1)}, false},
        {{"--vox", typed(threshold.lowest) + "," + typed(hold.highest)}, true},
        {{"--vox", typed(threshold.highest) + "," + typed(hold.lowest)}, true},
        {{"--vox", typed(threshold.lowest - kStep)}, false},
        {{"--vox", typed(threshold.highest + kStep)}, false},
        {{"--vox", "-30," + typed(hold.lowest - kStep)}, false},
        {{"--vox", "-30," + typed(hold.highest + kStep)}, false},
        {{"-d", typed(length.highest)}, true},
        {{"-d", typed(length.highest + kStep)}, false},
        {{"-d", typed(length.lowest)}, false}, // a length must be more than nothing
        {{"--start-after", typed(delay.lowest)}, true},
        {{"--start-after", typed(delay.highest)}, true},
        {{"--start-after", typed(delay.lowest - kStep)}, false},
        {{"--start-after", typed(delay.highest + kStep)}, false},
        {{"-t", "flac", "-C", whole(flac.lowest)}, true},
        {{"-t", "flac", "-C", whole(flac.highest)}, true},
        {{"-t", "flac", "-C", whole(flac.lowest - 1)}, false},
        {{"-t", "flac", "-C", whole(flac.highest + 1)}, false},
        {{"-t", "opus", "-C", whole(opus.lowest)}, true},
        {{"-t", "opus", "-C", whole(opus.highest)}, true},
        {{"-t", "opus", "-C", whole(opus.lowest - 1)}, false},
        {{"-t", "opus", "-C", whole(opus.highest + 1)}, false},
        {{"-t", "mp3", "-C", "v" + whole(vbr.lowest)}, true},
        {{"-t", "mp3", "-C", "v" + whole(vbr.highest)}, true},
        {{"-t", "mp3", "-C", "v" + whole(vbr.lowest - 1)}, false},
        {{"-t", "mp3", "-C", "v" + whole(vbr.highest + 1)}, false},
    };
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

TEST(TakeRanges, CommandLineTakesTheEdgesAndRefusesPastThem)
{
    for (const OptionRow& row : optionRows()) {
        auto args = row.args;
        args.push_back("out");
        if (row.accepted)
            EXPECT_NO_THROW(rec::parseArguments(args)) << joined(row.args);
        else
            EXPECT_THROW(rec::parseArguments(args), rec::UsageError) << joined(row.args);
    }
    // What the edges are parsed as.
    const auto gain = TakeRanges::sourceGainPercent;
    const auto both = rec::parseArguments({"--gains", std::to_string(gain.lowest) + "," + std::to_string(gain.highest), "x.wav"});
    EXPECT_EQ(both.gainsPercent, std::pair(gain.lowest, gain.highest));
    EXPECT_EQ(rec::parseArguments({"--volume", std::to_string(MixerRanges::volumePercent.highest), "x.wav"}).volumePercent,
              MixerRanges::volumePercent.highest);
    const auto vox = rec::parseArguments(
        {"--vox", typed(TakeRanges::voiceThresholdDbfs.lowest) + "," + typed(TakeRanges::voiceHoldSeconds.highest), "x.wav"});
    ASSERT_TRUE(vox.vox);
    EXPECT_EQ(vox.vox->thresholdDbfs, TakeRanges::voiceThresholdDbfs.lowest);
    EXPECT_EQ(vox.vox->holdSeconds, TakeRanges::voiceHoldSeconds.highest);
}

// --help states the table's edges as the options' messages do.
TEST(TakeRanges, HelpStatesTheTable)
{
    const auto span = [](auto range) {
        std::ostringstream text;
        text << range.lowest << " 到 " << range.highest;
        return text.str();
    };
    using E = tarvendo::EffectRanges;
    const std::string help = rec::helpText();
    for (const std::string& phrase :
         {"音量，" + span(TakeRanges::sourceGainPercent), "音量，" + span(MixerRanges::volumePercent),
          "DBFS（" + span(TakeRanges::voiceThresholdDbfs) + "）", "秒（" + span(TakeRanges::voiceHoldSeconds),
          "压缩级别 " + span(QualityRanges::flacLevel), "比特率 " + span(QualityRanges::opusBitRateKbps),
          "v" + std::to_string(QualityRanges::mp3VbrQuality.lowest) + " 到 v" + std::to_string(QualityRanges::mp3VbrQuality.highest),
          "放大器，" + span(E::amplifyDB), "长度 " + span(E::echoLengthMs), "强度 " + span(E::echoAmp),
          "WET " + span(E::phaserWet), "FEEDBACK " + span(E::phaserFeedback), "RATE " + span(E::phaserSweepRateHz),
          "RANGE " + span(E::phaserSweepRangeOctaves), "FREQ " + span(E::phaserFrequencyHz),
          span(E::equalizerBands) + " 个频段增益，各 " + span(E::bandGainDB)})
        EXPECT_NE(help.find(phrase), std::string::npos) << phrase;
}

class SettingsFileRanges : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir("take-ranges");
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(s_dir->file("config")));
    }
    static void TearDownTestSuite() { delete s_dir; }
    // A settings file holding only `value` at `key`.
    static void store(const char* key, const QString& value)
    {
        Preferences::reset();
        QSettings file(QSettings::IniFormat, QSettings::UserScope, "Tarvendo", "tarvendo");
        file.setValue(key, value);
        file.sync();
    }
    static TempDir* s_dir;
};
TempDir* SettingsFileRanges::s_dir = nullptr;

TEST_F(SettingsFileRanges, SourceGainWithinTheTable)
{
    const auto gain = TakeRanges::sourceGainPercent;
    for (const auto& [percent, taken] : {std::pair{gain.lowest, true}, std::pair{gain.highest, true},
                                         std::pair{gain.lowest - 1, false}, std::pair{gain.highest + 1, false}}) {
        for (int source : {0, 1}) {
            store(source == 0 ? "input/firstSourceGain" : "input/secondSourceGain", QString::number(percent));
            const auto read = Preferences().sourceGainPercent(source);
            EXPECT_EQ(read, taken ? std::optional(percent) : std::nullopt) << "source " << source << ", " << percent;
        }
    }
}

TEST_F(SettingsFileRanges, SoundStartWithinTheTable)
{
    const auto threshold = TakeRanges::voiceThresholdDbfs;
    const auto hold = TakeRanges::voiceHoldSeconds;
    for (const auto& [text, taken] :
         {std::pair{typed(threshold.lowest) + "," + typed(hold.highest), true},
          std::pair{typed(threshold.highest) + "," + typed(hold.lowest), true},
          std::pair{"-30," + typed(hold.highest + kStep), false}, std::pair{"-30," + typed(hold.lowest - kStep), false},
          std::pair{typed(threshold.lowest - kStep) + ",2", false}, std::pair{typed(threshold.highest + kStep) + ",2", false}}) {
        store("take/voiceStart", QString::fromStdString(text));
        EXPECT_EQ(Preferences().voiceStart().has_value(), taken) << text;
    }
}

TEST_F(SettingsFileRanges, QualityWithinTheTable)
{
    const tarvendo::FileQuality defaults;
    const auto flac = QualityRanges::flacLevel;
    const auto opus = QualityRanges::opusBitRateKbps;
    const auto vbr = QualityRanges::mp3VbrQuality;
    struct QualityRow {
        const char* key;
        int value;
        int expected;
        int tarvendo::FileQuality::*field;
    };
    for (const QualityRow& row : {QualityRow{"quality/flacLevel", flac.highest, flac.highest, &tarvendo::FileQuality::flacLevel},
                           QualityRow{"quality/flacLevel", flac.highest + 1, defaults.flacLevel, &tarvendo::FileQuality::flacLevel},
                           QualityRow{"quality/flacLevel", flac.lowest - 1, defaults.flacLevel, &tarvendo::FileQuality::flacLevel},
                           QualityRow{"quality/opusBitRateKbps", opus.lowest, opus.lowest, &tarvendo::FileQuality::opusBitRateKbps},
                           QualityRow{"quality/opusBitRateKbps", opus.lowest - 1, defaults.opusBitRateKbps,
                               &tarvendo::FileQuality::opusBitRateKbps},
                           QualityRow{"quality/opusBitRateKbps", opus.highest + 1, defaults.opusBitRateKbps,
                               &tarvendo::FileQuality::opusBitRateKbps},
                           QualityRow{"quality/mp3VbrQuality", vbr.highest, vbr.highest, &tarvendo::FileQuality::mp3VbrQuality},
                           QualityRow{"quality/mp3VbrQuality", vbr.highest + 1, defaults.mp3VbrQuality,
                               &tarvendo::FileQuality::mp3VbrQuality}}) {
        store(row.key, QString::number(row.value));
        EXPECT_EQ(Preferences().quality().*row.field, row.expected) << row.key << " " << row.value;
    }
}

// The timed-take dialog offers the table's sound start, and as much of its lengths as a
// clock reading shows.
TEST(TakeRanges, TimedTakeDialogSpansTheTable)
{
    int argc = 1;
    char name[] = "effect_ranges_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const tarvendo::frmTimed dialog(tarvendo::TimedTake{}, tarvendo::VoiceStart{});
    const auto* level = dialog.findChild<QSpinBox*>("spnVoiceLevel");
    const auto* hold = dialog.findChild<QDoubleSpinBox*>("spnVoiceHold");
    ASSERT_TRUE(level && hold);
    EXPECT_EQ(level->minimum(), TakeRanges::voiceThresholdDbfs.lowest);
    EXPECT_EQ(level->maximum(), TakeRanges::voiceThresholdDbfs.highest);
    EXPECT_EQ(hold->minimum(), TakeRanges::voiceHoldSeconds.lowest);
    EXPECT_EQ(hold->maximum(), TakeRanges::voiceHoldSeconds.highest);
    for (const char* field : {"timStartAfter", "timStopAfter"}) {
        const auto* edit = dialog.findChild<QTimeEdit*>(field);
        ASSERT_TRUE(edit) << field;
        EXPECT_EQ(QTime(0, 0).secsTo(edit->minimumTime()), TakeRanges::dialogLengthSeconds.lowest) << field;
        EXPECT_EQ(QTime(0, 0).secsTo(edit->maximumTime()), TakeRanges::dialogLengthSeconds.highest) << field;
    }
    EXPECT_TRUE(TakeRanges::startDelaySeconds.contains(TakeRanges::dialogLengthSeconds.highest));
    EXPECT_TRUE(TakeRanges::takeLengthSeconds.contains(TakeRanges::dialogLengthSeconds.highest));
}

} // namespace
