#include "TakePlan.h"

#include "AcceptedRates.h"
#include "EncoderWAV.h"

#include <charconv>
#include <cmath>
#include <sys/stat.h>

namespace tarvendo {

std::optional<int64_t> TakePlan::lengthFrames() const
{
    if (!stopAfterSeconds)
        return std::nullopt;
    return std::llround(*stopAfterSeconds * settings.samplerateHz);
}

bool parseRate(const std::string& text, int32_t& rateHz)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !isAcceptedRate(value))
        return false;
    rateHz = value;
    return true;
}

bool holdsTake(const std::string& path)
{
    struct stat st {};
    return !path.empty() && !EncoderWAV::IsStandardOutput(path) && ::stat(path.c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_size > 0;
}

StartOutcome checkPlan(const TakePlan& plan, bool deviceChosen)
{
    const TakeSettings& s = plan.settings;
    if (s.outputPath.empty())
        return {StartStep::NoOutputFile, {}};
    if (plan.device ? *plan.device < 0 : !deviceChosen)
        return {StartStep::NoDevice, {}};
    if (!isAcceptedRate(s.samplerateHz) || s.channels < 1 || s.channels > 2)
        return {StartStep::BadRate, {}};
    if (const auto frames = plan.lengthFrames(); frames && *frames < 1)
        return {StartStep::BadLength, {}};
    if (EncoderWAV::IsStandardOutput(s.outputPath) && plan.outputIsTerminal)
        return {StartStep::OutputIsTerminal, {}};
    if (std::string problem = EncoderWAV::CheckOutputPath(s.outputPath); !problem.empty())
        return {StartStep::OutputUnusable, problem};
    if (!s.overwrite && holdsTake(s.outputPath))
        return {StartStep::OutputExists, s.outputPath};
    return {};
}

} // namespace tarvendo
