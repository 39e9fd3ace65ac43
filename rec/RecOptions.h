#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvendo {

class clsDSP;

namespace rec {

// Exit status of tarvendo-rec; each is listed in --help and the man page.
enum ExitCode : int {
    kExitComplete = 0,
    kExitOther = 1,        // the codec failed mid-take, or something nobody foresaw
    kExitUsage = 2,        // bad arguments or an output that cannot be used: nothing was touched
    kExitDevice = 3,       // the device cannot be opened
    kExitOutput = 4,       // the output cannot be written, the disk is full or the WAV size limit is reached
    kExitDeviceLost = 5,   // the device went away mid-take; the file holds what came before
    kExitDropouts = 6,     // only with --strict: audio was lost to dropouts
};

// A name or value as messages show it: in Chinese quotation marks.
std::string quoted(const std::string& text);

// A command line that cannot be obeyed; the text is the one-line message.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepted ranges of the effect options: the settings window's, except the
// echo, which may be as long as the processor keeps (5000 ms), and the phaser's
// base, which must stay above 0 Hz for its all-pass stages to stay damped.
struct EffectRanges {
    static constexpr int32_t kAmplifyLowDB = -12, kAmplifyHighDB = 12;
    static constexpr int32_t kEchoShortestMs = 1, kEchoLongestMs = 5000;
    static constexpr float kEchoAmpLow = 0.0f, kEchoAmpHigh = 0.9f;
    static constexpr float kMixLow = -1.0f, kMixHigh = 1.0f;          // dry, wet
    static constexpr float kFeedbackLow = -0.9f, kFeedbackHigh = 0.9f;
    static constexpr float kSweepRateLowHz = 0.1f, kSweepRateHighHz = 1.5f;
    static constexpr float kSweepRangeLowOct = 3.0f, kSweepRangeHighOct = 6.0f;
    static constexpr float kPhaserFreqLowHz = 1.0f, kPhaserFreqHighHz = 150.0f;
    static constexpr float kBandGainLowDB = -12.0f, kBandGainHighDB = 12.0f;
    static constexpr size_t kFewestBands = 1, kMostBands = 10;
};

// Effects asked for on the command line; each one given is switched on with
// its values, the others keep the processor's defaults and stay off.
struct EffectOptions {
    std::optional<int32_t> amplifyDB;
    std::optional<std::pair<int32_t, float>> echo;    // ms, level of each repeat
    std::optional<std::array<float, 6>> phaser;       // dry, wet, feedback, rate Hz, range octaves, base Hz
    std::optional<std::vector<float>> eqGainsDB;      // one per band, band 0 lowest

    // Sets the values and the EffectsUsed bits; the rate and channels are the take's to set.
    void applyTo(clsDSP& dsp) const;
};

struct RecOptions {
    enum class Mode { Record, Help, ListDevices, ListLines, ListFormats, Repair };

    Mode mode = Mode::Record;
    std::string outputPath; // with Mode::Repair, the file to mend
    std::optional<std::string> device; // id or list number; the system default when absent
    std::optional<std::string> line;   // name or list number
    std::optional<int32_t> volumePercent;
    int32_t samplerateHz = 44100;
    int16_t channels = 2;
    std::optional<std::string> format; // list number or text; PCM at the capture's rate and channels when absent
    std::optional<double> durationSeconds;
    EffectOptions effects;
    bool force = false;
    bool strict = false;

    // Frames the take lasts when -t was given: the duration at the capture rate, rounded.
    std::optional<int64_t> durationFrames() const;
};

// Reads argv; throws UsageError with a one-line message for anything it cannot take.
RecOptions parseArguments(const std::vector<std::string>& args);

// --help, in Chinese with the option names as typed.
std::string helpText();

} // namespace rec
} // namespace tarvendo
