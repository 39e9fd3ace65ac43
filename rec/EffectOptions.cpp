#include "EffectOptions.h"

#include "Ranges.h"
#include "SplitCommas.h"
#include "clsDSP.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tarvendo::rec {

std::string quoted(const std::string& text)
{
    return "“" + text + "”";
}

double parseNumber(const std::string& text, const std::string& option)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw UsageError(option + ": 不是数字：" + quoted(text));
    return v;
}

int64_t parseWhole(const std::string& text, const std::string& option)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        throw UsageError(option + ": 不是整数：" + quoted(text));
    return v;
}

namespace {

using R = EffectRanges;

std::vector<std::string> values(const std::string& text, const std::string& option, size_t lowest, size_t highest)
{
    auto parts = splitCommas(text);
    if (parts.size() < lowest || parts.size() > highest)
        throw UsageError(option + ": 需要 " + std::to_string(lowest) +
                         (lowest == highest ? "" : " 到 " + std::to_string(highest)) + " 个以逗号分隔的值：" +
                         quoted(text));
    return parts;
}

// The value as the setting stores it, refused outside its range as the settings file's reader refuses it.
template <typename T>
T ranged(const std::string& text, EffectRange<T> range, const std::string& option, const std::string& what)
{
    const double typed = std::is_floating_point_v<T> ? parseNumber(text, option)
                                                     : static_cast<double>(parseWhole(text, option));
    if (const auto v = range.accept(typed))
        return *v;
    std::ostringstream span;
    span << range.lowest << " 到 " << range.highest;
    throw UsageError(option + ": " + what + "须在 " + span.str() + " 之间：" + quoted(text));
}

} // namespace

bool EffectOptions::parse(const std::string& option, const std::string& value)
{
    if (option == "--amp") {
        amplifyDB = ranged(value, R::amplifyDB, option, "增益（分贝）");
    } else if (option == "--echo") {
        const auto v = values(value, option, 2, 2);
        echo = std::make_pair(ranged(v[0], R::echoLengthMs, option, "回声长度（毫秒）"),
                              ranged(v[1], R::echoAmp, option, "回声强度"));
    } else if (option == "--phaser") {
        static const struct {
            EffectRange<float> range;
            const char* what;
        } fields[6] = {
            {R::phaserDry, "DRY"},
            {R::phaserWet, "WET"},
            {R::phaserFeedback, "FEEDBACK"},
            {R::phaserSweepRateHz, "RATE（赫兹）"},
            {R::phaserSweepRangeOctaves, "RANGE（倍频程）"},
            {R::phaserFrequencyHz, "FREQ（赫兹）"},
        };
        const auto v = values(value, option, 6, 6);
        std::array<float, 6> p{};
        for (size_t i = 0; i < 6; ++i)
            p[i] = ranged(v[i], fields[i].range, option, fields[i].what);
        phaser = p;
    } else if (option == "--eq") {
        std::vector<float> gains;
        for (const auto& v : values(value, option, size_t(R::equalizerBands.lowest), size_t(R::equalizerBands.highest)))
            gains.push_back(ranged(v, R::bandGainDB, option, "频段增益（分贝）"));
        eqGainsDB = gains;
    } else {
        return false;
    }
    return true;
}

void EffectOptions::applyTo(clsDSP& dsp) const
{
    int32_t used = 0;
    if (amplifyDB) {
        dsp.setAmplifyDB(*amplifyDB);
        used |= clsDSP::Amplify;
    }
    if (echo) {
        dsp.setEchoLength(echo->first);
        dsp.setEchoAmp(echo->second);
        used |= clsDSP::Echo;
    }
    if (phaser) {
        const auto& p = *phaser;
        dsp.setPhaseShiftDry(p[0]);
        dsp.setPhaseShiftWet(p[1]);
        dsp.setPhaseShiftFeedback(p[2]);
        dsp.setPhaseShiftSweepRate(p[3]);
        dsp.setPhaseShiftSweepRange(p[4]);
        dsp.setPhaseShiftFrequency(p[5]);
        used |= clsDSP::PhaseShift;
    }
    if (eqGainsDB) {
        const auto& g = *eqGainsDB;
        dsp.setEqualizerBands(static_cast<int32_t>(g.size()));
        for (size_t i = 0; i < g.size(); ++i)
            dsp.setEqualizerBandGainDB(static_cast<int32_t>(i), g[i]);
        used |= clsDSP::Equalizer;
    }
    dsp.setEffectsUsed(used);
}

} // namespace tarvendo::rec
