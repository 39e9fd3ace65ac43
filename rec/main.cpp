// tarvendo-rec: the recording session from a terminal. Everything a take does
// is RecordingSession's; this file reads the command line, picks the device,
// line and format, pumps the capture engine's messages and reports.
#include "CutTakesReport.h"
#include "DeviceChoice.h"
#include "FormatPick.h"
#include "MessageWindow.h"
#include "PauseKeys.h"
#include "ProgressLine.h"
#include "Ranges.h"
#include "RecOptions.h"
#include "RecordingSession.h"
#include "StatusText.h"
#include "StopSignals.h"
#include "Version.h"
#include "WaveInRecorder.h"
#include "alsa/AlsaError.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

namespace tarvendo::rec {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRefresh = std::chrono::milliseconds(250);
constexpr auto kPumpWait = std::chrono::milliseconds(20); // how late a signal may be noticed

void say(const std::string& text)
{
    std::fprintf(stderr, "tarvendo-rec: %s\n", text.c_str());
}

// Selects the device -D names (two -D, or "A+B": the two together); without -D the
// sound server's default source when there is a server (so its lines can be chosen),
// else ALSA's default device.
void selectDevice(RecordingSession& session, const std::optional<std::string>& device,
                  const std::optional<std::string>& secondDevice = std::nullopt)
{
    CaptureEngine& engine = session.recorder();
    std::optional<int32_t> found;
    if (device && secondDevice) {
        for (const std::string& one : {*device, *secondDevice})
            if (!DeviceChoice::find(engine, one))
                throw UsageError("-D: 没有设备 " + quoted(one) + "（见 --list-devices）");
        found = DeviceChoice::findPair(engine, *device, *secondDevice);
        if (!found)
            throw UsageError("-D: 两个来源须是声音服务器的两个不同来源（不是组合）：" + quoted(*device) + " 和 " +
                             quoted(*secondDevice));
    } else if (device) {
        found = DeviceChoice::find(engine, *device);
        if (!found && device->find('+') != std::string::npos) {
            // Both sides name entries, but not two the server can record together.
            const size_t plus = device->find('+');
            if (DeviceChoice::find(engine, device->substr(0, plus)) && DeviceChoice::find(engine, device->substr(plus + 1)))
                throw UsageError("-D: 两个来源须是声音服务器的两个不同来源（不是组合）：" + quoted(*device));
        }
        if (!found)
            throw UsageError("-D: 没有设备 " + quoted(*device) + "（见 --list-devices）");
    } else {
        found = DeviceChoice::serverDefault(engine);
    }
    if (found)
        session.selectDevice(*found);
}

std::string deviceText(const std::optional<std::string>& device, const std::optional<std::string>& second = {})
{
    if (device && second)
        return quoted(*device) + " + " + quoted(*second);
    return device ? quoted(*device) : std::string("默认设备");
}

// Where a lost source stood in the take, as the summary tells it.
std::string lossText(const SourceLoss& loss)
{
    return quoted(loss.name) + "（在 " + FormatDuration(loss.atMs) + " 处）";
}

int listDevices()
{
    WaveInRecorder recorder;
    const int32_t count = recorder.DeviceCount();
    for (int32_t i = 0; i < count; ++i)
        std::printf("%d\t%s\t%s\n", i, recorder.DeviceId(i).c_str(), recorder.DeviceName(i).c_str());
    return kExitComplete;
}

int listLines(const RecOptions& o)
{
    RecordingSession session(std::make_unique<WaveInRecorder>());
    selectDevice(session, o.device);
    const CaptureEngine& recorder = session.recorder();
    const int32_t count = recorder.MixerLineCount();
    for (int32_t i = 0; i < count; ++i)
        std::printf("%d\t%s\n", i, recorder.MixerLineName(i).c_str());
    return kExitComplete;
}

int listFormats(const RecOptions& o)
{
    const auto list = platform::formatsFor(o.samplerateHz, o.channels);
    for (size_t i = 0; i < list.size(); ++i)
        std::printf("%s\n", formatListLine(i, list[i]).c_str());
    return kExitComplete;
}

int64_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// Where the take went, as messages name it.
std::string outputText(const RecOptions& o)
{
    return o.toStandardOutput() ? std::string("标准输出") : o.outputPath;
}

// The file's kind and quality as the summary gives it.
std::string formatText(RecordingSession& session, const RecOptions& o)
{
    if (o.type != FileType::Wav)
        return fileTypeText(o.type, o.quality, o.samplerateHz);
    return session.encoder().FormatTag() + " - " + session.encoder().FormatID();
}

int exitCodeOf(const TakeSummary& s, bool strict)
{
    switch (s.end) {
    case TakeEnd::Stopped:
    case TakeEnd::TimeUp:
        if (!s.saved || s.fileGone)
            return kExitOutput;
        return strict && s.dropouts.count > 0 ? kExitDropouts : kExitComplete;
    case TakeEnd::WriteFailed:
    case TakeEnd::SizeLimit:
    case TakeEnd::DiskTooSlow:
        return kExitOutput;
    case TakeEnd::DeviceStopped:
        return kExitDeviceLost;
    case TakeEnd::CodecFailed:
        break;
    }
    return kExitOther;
}

int startFailure(const StartOutcome& outcome, const RecOptions& o)
{
    const std::string reason = outcome.reason.empty() ? std::string() : "：" + outcome.reason;
    switch (outcome.step) {
    case StartStep::OutputExists:
        say("输出文件 " + quoted(o.outputPath) + " 已存在且不为空（用 --force 覆盖）");
        return kExitUsage;
    case StartStep::OutputUnusable:
    case StartStep::NoOutputFile:
        say("输出文件不可用" + reason);
        return kExitUsage;
    case StartStep::OutputIsTerminal:
        say("标准输出是终端：音频不能写到终端上（请重定向到文件或管道）");
        return kExitUsage;
    case StartStep::BadRate:
        say("采样率或声道数不可用");
        return kExitUsage;
    case StartStep::BadLength:
        say("-d: 时长不足一帧");
        return kExitUsage;
    case StartStep::NoDevice:
        say("没有录音设备（见 --list-devices）");
        return kExitDevice;
    case StartStep::DeviceFailed:
        say("无法打开录音设备 " + deviceText(o.device, o.secondDevice) + "（" + std::to_string(o.samplerateHz) + " Hz，" +
            std::to_string(o.channels) + " 声道）" + reason);
        return kExitDevice;
    case StartStep::EncoderFailed:
        say("无法初始化编码器" + reason);
        return kExitOutput;
    case StartStep::AlreadyRecording:
    case StartStep::StillSaving:
    case StartStep::Ok:
        break;
    }
    return kExitOther;
}

// What a running program listens to besides its messages: the stop signals,
// SIGUSR1 and, on a terminal, the space key (both toggle pause).
class Controls {
public:
    explicit Controls(bool keys)
    {
        if (keys)
            m_keys.emplace();
    }

    bool stopAsked()
    {
        pollfd ready{m_stop.fd(), POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0 && m_stop.take() != 0;
    }

    // Pause toggles asked for since the last call.
    int toggles()
    {
        int count = m_pause.take();
        if (m_keys)
            for (const char key : m_keys->read())
                count += key == ' ' ? 1 : 0;
        return count;
    }

private:
    StopSignals m_stop;
    PauseSignal m_pause;
    std::optional<TerminalKeys> m_keys; // last made, first gone: the terminal's mode is back before the rest
};

// The line refreshed in place on a terminal's standard error, about four times a second.
class StatusLine {
public:
    explicit StatusLine(bool quiet = false) : m_shown(!quiet && ::isatty(STDERR_FILENO) == 1) {}

    bool due()
    {
        if (!m_shown || Clock::now() < m_next)
            return false;
        m_next = Clock::now() + kRefresh;
        return true;
    }
    // Columns the line may take: one less than the terminal's, so it never wraps.
    int columns() const
    {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
            return 79;
        return std::max(1, int(size.ws_col) - 1);
    }
    void show(const std::string& text)
    {
        // A terminal that does not drain (scroll lock, a stopped pager) gets no queue of
        // lines to burst out later: this refresh is skipped while the last one waits.
        int queued = 0;
        if (::ioctl(STDERR_FILENO, TIOCOUTQ, &queued) == 0 && queued > 0)
            return;
        pollfd room{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT))
            return;
        std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
        std::fflush(stderr);
    }
    void clear()
    {
        if (m_shown)
            std::fputs("\r\x1b[K", stderr);
    }

private:
    const bool m_shown;
    Clock::time_point m_next = Clock::now();
};

// When the program was started: a timed start counts from then, not from when the
// devices had been listed.
struct Launch {
    Clock::time_point steady = Clock::now();
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
};

// Levels until a stop signal, nothing written.
int monitor(RecordingSession& session, const RecOptions& o, const TakePlan& plan, PeakTracker& peaks,
            Controls& controls)
{
    std::optional<std::string> lost;
    session.setMonitoringEnded([&lost](const std::string& reason) { lost = reason; });
    session.setMixer(plan.mixerLine, plan.mixerVolume);
    if (const StartOutcome outcome = session.startMonitoring(o.samplerateHz, o.channels); !outcome.ok()) {
        session.restoreMixer();
        return startFailure(outcome, o);
    }
    StatusLine status(o.quiet);
    while (session.isMonitoring()) {
        win::PumpMessages(kPumpWait);
        if (controls.stopAsked()) {
            session.stopMonitoring();
            break;
        }
        controls.toggles(); // nothing to pause
        if (status.due())
            status.show(monitorLine(peaks.takePeaks(), session.dropouts().count, status.columns()));
    }
    win::PumpMessages();
    status.clear();
    if (lost) {
        say("录音设备丢失：" + *lost);
        return kExitDeviceLost;
    }
    say("监听结束，未录音");
    return kExitComplete;
}

// The take the options describe, for the session to check and run.
TakePlan planOf(const RecOptions& o, const Launch& launch, std::optional<int32_t> line)
{
    TakePlan plan;
    plan.settings.outputPath = o.outputPath;
    plan.settings.type = o.type;
    plan.settings.quality = o.quality;
    plan.settings.samplerateHz = o.samplerateHz;
    plan.settings.channels = o.channels;
    plan.settings.overwrite = o.force;
    plan.outputIsTerminal = o.toStandardOutput() && ::isatty(STDOUT_FILENO) == 1;
    plan.stopAfterSeconds = o.durationSeconds; // -d ends the take on its frame
    plan.startAt = o.startAt;
    plan.startAtAskedAt = launch.wall;
    if (o.startAfterSeconds) {
        // Seconds from the launch, not from when the devices had been listed.
        plan.startAfter = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(*o.startAfterSeconds));
        plan.countedFrom = launch.steady;
    }
    plan.voice = o.vox;
    plan.mixerLine = line;
    if (o.volumePercent)
        plan.mixerVolume = volumeRawForPercent(*o.volumePercent);
    return plan;
}

int record(const RecOptions& o, const Launch& launch)
{
    RecordingSession session(std::make_unique<WaveInRecorder>());
    CaptureEngine& recorder = session.recorder();

    // Everything that can be refused is checked before the mixer, the device or
    // the disk is touched.
    std::optional<platform::FormatChoice> format;
    if (o.format)
        format = pickFormat(*o.format, o.samplerateHz, o.channels);
    TakePlan plan = planOf(o, launch, std::nullopt);
    if (!o.monitor) {
        if (const StartOutcome checked = checkPlan(plan, true); !checked.ok())
            return startFailure(checked, o);
    }
    selectDevice(session, o.device, o.secondDevice);
    if (o.gainsPercent) {
        if (recorder.SelectedSourceNames().size() != 2)
            throw UsageError("--gains 只用于两个来源一起录（-D 给两次，或 -D A+B）");
        session.setSourceGain(0, float(o.gainsPercent->first) / 100.0f);
        session.setSourceGain(1, float(o.gainsPercent->second) / 100.0f);
    }
    if (o.line) {
        plan.mixerLine = DeviceChoice::findLine(recorder, *o.line);
        if (!plan.mixerLine)
            throw UsageError("-l: 设备没有录音线路 " + quoted(*o.line) + "（见 --list-lines）");
    }
    if (o.volumePercent && !plan.mixerLine && recorder.SelectedMixerLine() < 0)
        throw UsageError("--volume: " + deviceText(o.device) + " 没有录音线路");
    if (format)
        session.encoder().SetFormat(format->block.data(), static_cast<int32_t>(format->block.size()), format->formatId,
                                    format->formatTag);
    else
        session.encoder().SetPCMFormat(o.samplerateHz, o.channels, "", "");
    o.effects.applyTo(session.effects());

    // Levels from every buffer, written or not: paused, waiting for sound, monitoring.
    PeakTracker peaks(o.channels);
    session.setBufferSeen([&peaks](std::span<const int16_t> samples) { peaks.add(samples); });
    std::optional<TakeSummary> ended; // told once the file is complete, however the take ended
    session.setTakeEnded([&](const TakeSummary& s) { ended = s; });
    std::optional<StartOutcome> failedAtItsTime;
    session.setStartFailed([&](const StartOutcome& outcome) { failedAtItsTime = outcome; });
    // One of two sources went: said at once; the take goes on with the other.
    StatusLine* shown = nullptr;
    session.setSourceLost([&](const SourceLoss& loss) {
        if (shown)
            shown->clear();
        say("来源丢失：" + lossText(loss) + (loss.reason.empty() ? "" : "：" + loss.reason) +
            (session.isRecording() || session.isMonitoring() ? "，另一个来源继续" : ""));
    });
    session.setDiskSlow([&](bool slow) {
        if (shown)
            shown->clear();
        say(slow ? "磁盘写入缓慢：录音先存在内存中，继续录音" : "磁盘写入已恢复");
    });

    Controls controls(!o.monitor);
    if (o.monitor)
        return monitor(session, o, plan, peaks, controls);
    StatusLine status(o.quiet);
    shown = &status;
    if (const StartOutcome outcome = session.begin(plan); !outcome.ok()) {
        status.clear();
        return startFailure(outcome, o);
    }
    bool toldUnmendable = false;
    for (;;) {
        const std::optional<std::chrono::milliseconds> due = session.tick();
        if (failedAtItsTime || ended || !(session.isArmed() || session.isRecording() || session.isSaving()))
            break;
        if (session.isRecording() && !toldUnmendable) {
            toldUnmendable = true;
            if (!session.unmendableReason().empty())
                say(session.unmendableReason());
        }
        if (controls.stopAsked()) {
            if (session.isArmed()) {
                session.requestStop();
                status.clear();
                say("定时录音在开始之前取消：未录音，未写任何文件");
                return kExitComplete;
            }
            if (session.isRecording())
                session.requestStop(); // the summary comes once the file is complete
        }
        for (int toggles = controls.toggles(); toggles > 0 && session.isRecording(); --toggles)
            session.isPaused() ? session.resume() : session.pause();
        if (status.due()) {
            if (session.isArmed())
                status.show(fitted(waitLine(session.startsIn().value_or(std::chrono::milliseconds(0))), status.columns()));
            else if (session.isRecording())
                status.show(progressLine(session.recordedMs(), session.fileBytes(), peaks.takePeaks(),
                                         session.dropouts().count, session.state(), status.columns()));
            else if (session.isSaving())
                status.show(fitted("正在写入文件… " + FormatFileSize(double(session.fileBytes())), status.columns()));
        }
        win::PumpMessages(std::min(kPumpWait, due.value_or(kPumpWait)));
    }
    win::PumpMessages();
    status.clear();
    if (failedAtItsTime)
        return startFailure(*failedAtItsTime, o);
    if (!ended)
        return kExitOther;
    const TakeSummary& summary = *ended;

    if (!summary.reason.empty())
        say(summary.end == TakeEnd::DeviceStopped ? "录音设备丢失：" + summary.reason : summary.reason);
    const char* outcome = summary.fileGone ? "文件已不在原处，没有保存 " : summary.saved ? "已保存 " : "未能完整保存 ";
    const int64_t bytes = o.toStandardOutput() ? session.fileBytes() : fileSize(o.outputPath);
    std::string text = std::string(o.toStandardOutput() && summary.saved ? "已写到 " : outcome) + outputText(o) +
                       "：" + secondsText(summary.durationMs) + " 秒，" + FormatFileSize(double(bytes)) + "，" +
                       formatText(session, o) + "，丢帧 " + std::to_string(summary.dropouts.count) + " 次";
    if (summary.dropouts.count > 0)
        text += "（约 " + std::to_string(summary.dropoutMs) + " 毫秒）";
    for (const SourceLoss& loss : summary.sourcesLost)
        text += "，来源丢失 " + lossText(loss);
    say(text);
    return exitCodeOf(summary, o.strict);
}

} // namespace
} // namespace tarvendo::rec

int main(int argc, char** argv)
{
    using namespace tarvendo::rec;
    const Launch launch;
    // A file size limit set by the shell ends the take as a full disk does,
    // with the file completed, instead of killing the process mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader that goes away (a pipe's other end) ends the take as a write error, with a word, not silently.
    std::signal(SIGPIPE, SIG_IGN);
    tarvendo::platform::routeAlsaLibMessagesToSyslog();
    try {
        const RecOptions options = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
        reportCutTakes();
        switch (options.mode) {
        case RecOptions::Mode::Help:
            std::fputs(helpText().c_str(), stdout);
            return kExitComplete;
        case RecOptions::Mode::Version:
            std::printf("tarvendo-rec %s\n", TARVENDO_VERSION);
            return kExitComplete;
        case RecOptions::Mode::ListDevices:
            return listDevices();
        case RecOptions::Mode::ListLines:
            return listLines(options);
        case RecOptions::Mode::ListFormats:
            return listFormats(options);
        case RecOptions::Mode::Record:
            return record(options, launch);
        case RecOptions::Mode::Repair:
            return repairFile(options.outputPath);
        }
    } catch (const UsageError& e) {
        say(e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        say(e.what());
        return kExitOther;
    }
    return kExitOther;
}
