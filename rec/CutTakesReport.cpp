#include "CutTakesReport.h"

#include "CutTakes.h"
#include "RecOptions.h"

#include <cstdio>

namespace tarvendo::rec {
namespace {

void say(const std::string& text)
{
    std::fprintf(stderr, "tarvendo-rec: %s\n", text.c_str());
}

std::string secondsText(int64_t ms)
{
    const std::string fraction = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

} // namespace

void reportCutTakes()
{
    for (const CutTake& take : recoverCutTakes())
        say(describeCutTake(take));
}

int repairFile(const std::string& path)
{
    const WaveRepair r = repairOnRequest(path);
    switch (r.outcome) {
    case RepairOutcome::Repaired:
        say("已修复 " + quoted(path) + "：" + secondsText(r.durationMs) + " 秒" +
            (r.cutBytes > 0 ? "（去掉了末尾不完整的 " + std::to_string(r.cutBytes) + " 字节）" : std::string()));
        return kExitComplete;
    case RepairOutcome::AlreadyWhole:
        say(quoted(path) + " 完好，无需修复：" + secondsText(r.durationMs) + " 秒");
        return kExitComplete;
    case RepairOutcome::Changed:
    case RepairOutcome::NotWave:
    case RepairOutcome::Missing:
        say("无法修复 " + quoted(path) + "：" + r.reason + "（未作修改）");
        return kExitUsage;
    case RepairOutcome::Failed:
        break;
    }
    say("无法修复 " + quoted(path) + "：" + r.reason);
    return kExitOutput;
}

} // namespace tarvendo::rec
