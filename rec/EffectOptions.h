#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The effect options of the command line, shared by tarvendo-rec and the
// check tool fx_file so that both take and apply them alike.
namespace tarvendo {

class clsDSP;

namespace rec {

// A name or value as messages show it: in Chinese quotation marks.
std::string quoted(const std::string& text);

// A command line that cannot be obeyed; the text is the one-line message.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A finite decimal number, or UsageError naming `option`.
double parseNumber(const std::string& text, const std::string& option);
// A whole decimal number, or UsageError naming `option`.
int64_t parseWhole(const std::string& text, const std::string& option);

// `value` when it lies within low..high; else UsageError saying so, with `what`
// naming the value and `text` as typed.
template <typename T>
T inRange(T value, T low, T high, const std::string& option, const std::string& what, const std::string& text)
{
    if (!(value >= low && value <= high)) {
        std::ostringstream range;
        range << low << " 到 " << high;
        throw UsageError(option + ": " + what + "须在 " + range.str() + " 之间：" + quoted(text));
    }
    return value;
}

// Effects asked for on the command line; each one given is switched on with
// its values, the others keep the processor's defaults and stay off. Every
// value is checked against the effect ranges (Ranges.h).
struct EffectOptions {
    std::optional<int32_t> amplifyDB;
    std::optional<std::pair<int32_t, float>> echo;    // ms, level of each repeat
    std::optional<std::array<float, 6>> phaser;       // dry, wet, feedback, rate Hz, range octaves, base Hz
    std::optional<std::vector<float>> eqGainsDB;      // one per band, band 0 lowest

    // Takes "--amp", "--echo", "--phaser" or "--eq" with its value (UsageError
    // when the value will not do); false for any other option.
    bool parse(const std::string& option, const std::string& value);

    // Sets the values and the EffectsUsed bits; the rate and channels are the take's to set.
    void applyTo(clsDSP& dsp) const;
};

} // namespace rec
} // namespace tarvendo
