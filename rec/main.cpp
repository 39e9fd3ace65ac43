// tarvendo-rec: the recording session from a terminal. Everything a take does
// is RecordingSession's; this file reads the command line, picks the device,
// line and format, pumps the capture engine's messages and reports.
#include "CutTakesReport.h"
#include "FormatPick.h"
#include "MessageWindow.h"
#include "PauseKeys.h"
#include "ProgressLine.h"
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

std::optional<int32_t> wholeNumber(const std::string& text)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 0)
        return std::nullopt;
    return value;
}

// The entry -D names: an id first (ids are never bare numbers in practice, but an
// exact id wins), then a list number, then a whole name.
std::optional<int32_t> lookUpDevice(CaptureEngine& recorder, const std::string& text)
{
    const int32_t count = recorder.DeviceCount();
    for (int32_t i = 0; i < count; ++i) {
        if (recorder.DeviceId(i) == text)
            return i;
    }
    if (const auto number = wholeNumber(text); number && *number < count)
        return *number;
    for (int32_t i = 0; i < count; ++i) {
        if (recorder.DeviceName(i) == text)
            return i;
    }
    return std::nullopt;
}

int32_t findDevice(CaptureEngine& recorder, const std::string& text)
{
    if (const auto found = lookUpDevice(recorder, text))
        return *found;
    throw UsageError("-D: 没有设备 " + quoted(text) + "（见 --list-devices）");
}

// The entry that records first and second together.
int32_t findPair(CaptureEngine& recorder, int32_t first, int32_t second, const std::string& text)
{
    const int32_t pair = recorder.AddDevicePair(recorder.DeviceId(first) + "+" + recorder.DeviceId(second));
    if (pair < 0)
        throw UsageError("-D: 两个来源须是声音服务器的两个不同来源（不是组合）：" + text);
    return pair;
}

// Selects the device -D names (two -D, or "A+B": the two together); without -D the
// sound server's default source when there is a server (so its lines can be chosen),
// else ALSA's default device.
void selectDevice(CaptureEngine& recorder, const std::optional<std::string>& device,
                  const std::optional<std::string>& secondDevice = std::nullopt)
{
    if (device && secondDevice) {
        const int32_t first = findDevice(recorder, *device);
        const int32_t second = findDevice(recorder, *secondDevice);
        recorder.SelectDevice(findPair(recorder, first, second, quoted(*device) + " 和 " + quoted(*secondDevice)));
        return;
    }
    if (device) {
        std::optional<int32_t> found = lookUpDevice(recorder, *device);
        // "A+B": names, numbers or ids on both sides of a '+' that splits it into two entries.
        for (size_t plus = device->find('+'); !found && plus != std::string::npos; plus = device->find('+', plus + 1)) {
            const auto first = lookUpDevice(recorder, device->substr(0, plus));
            const auto second = lookUpDevice(recorder, device->substr(plus + 1));
            if (first && second)
                found = findPair(recorder, *first, *second, quoted(*device));
        }
        if (!found)
            throw UsageError("-D: 没有设备 " + quoted(*device) + "（见 --list-devices）");
        recorder.SelectDevice(*found);
        return;
    }
    const int32_t count = recorder.DeviceCount();
    for (int32_t i = 0; i < count; ++i) {
        if (recorder.DeviceId(i) == DeviceCatalogue::kDefaultSourceId) {
            recorder.SelectDevice(i);
            return;
        }
    }
}

int32_t findLine(const CaptureEngine& recorder, const std::string& text)
{
    const int32_t count = recorder.MixerLineCount();
    for (int32_t i = 0; i < count; ++i) {
        if (recorder.MixerLineName(i) == text)
            return i;
    }
    if (const auto number = wholeNumber(text); number && *number < count)
        return *number;
    throw UsageError("-l: 设备没有录音线路 " + quoted(text) + "（见 --list-lines）");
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
    WaveInRecorder recorder;
    selectDevice(recorder, o.device);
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
        if (!s.saved || s.fileGone)
            return kExitOutput;
        return strict && s.dropouts.count > 0 ? kExitDropouts : kExitComplete;
    case TakeEnd::WriteFailed:
    case TakeEnd::SizeLimit:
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
    case StartStep::BadRate:
        say("采样率或声道数不可用");
        return kExitUsage;
    case StartStep::DeviceFailed:
        say("无法打开录音设备 " + deviceText(o.device, o.secondDevice) + "（" + std::to_string(o.samplerateHz) + " Hz，" +
            std::to_string(o.channels) + " 声道）" + reason);
        return kExitDevice;
    case StartStep::EncoderFailed:
        say("无法初始化编码器" + reason);
        return kExitOutput;
    case StartStep::AlreadyRecording:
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

// How long before a timed start the device is opened, with nothing written: opening
// it takes a good part of a second with some servers, and a take that runs on from
// monitoring begins on the buffer it is started in.
constexpr auto kDeviceLead = std::chrono::seconds(1);

// The time left until a timed take starts. The steady clock times a wait in seconds
// from the launch; a clock time follows the wall clock, should it be set meanwhile.
class StartTime {
public:
    StartTime(const RecOptions& o, const Launch& launch)
        : m_atClock(o.startAt.has_value()),
          m_wall(o.startAt ? nextOccurrence(*o.startAt, launch.wall) : std::chrono::system_clock::time_point{}),
          m_steady(launch.steady + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(o.startAfterSeconds.value_or(0.0))))
    {
    }
    std::chrono::microseconds left() const
    {
        using std::chrono::duration_cast;
        return m_atClock ? duration_cast<std::chrono::microseconds>(m_wall - std::chrono::system_clock::now())
                         : duration_cast<std::chrono::microseconds>(m_steady - Clock::now());
    }

private:
    bool m_atClock;
    std::chrono::system_clock::time_point m_wall;
    Clock::time_point m_steady;
};

// Waits until `early` before the start, counting down; false when a stop signal cancelled it.
bool waitForStart(const StartTime& start, std::chrono::microseconds early, Controls& controls, StatusLine& status)
{
    using std::chrono::milliseconds;
    for (;;) {
        const std::chrono::microseconds left = start.left();
        if (left <= early)
            return true;
        if (controls.stopAsked())
            return false;
        controls.toggles(); // nothing to pause yet
        if (status.due())
            status.show(fitted(waitLine(std::chrono::duration_cast<milliseconds>(left)), status.columns()));
        win::PumpMessages(std::min<milliseconds>(kPumpWait, std::chrono::ceil<milliseconds>(left - early)));
    }
}

// Levels until a stop signal, nothing written.
int monitor(RecordingSession& session, const RecOptions& o, PeakTracker& peaks, Controls& controls,
            const std::function<void()>& restoreMixer)
{
    std::optional<std::string> lost;
    session.setMonitoringEnded([&lost](const std::string& reason) { lost = reason; });
    if (const StartOutcome outcome = session.startMonitoring(o.samplerateHz, o.channels); !outcome.ok()) {
        restoreMixer();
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

int record(const RecOptions& o, const Launch& launch)
{
    RecordingSession session(std::make_unique<WaveInRecorder>());
    CaptureEngine& recorder = session.recorder();

    // Everything that can be refused is checked before the mixer, the device or
    // the disk is touched.
    std::optional<platform::FormatChoice> format;
    if (o.format)
        format = pickFormat(*o.format, o.samplerateHz, o.channels);
    if (!o.monitor) {
        if (o.toStandardOutput() && ::isatty(STDOUT_FILENO) == 1)
            throw UsageError("标准输出是终端：音频不能写到终端上（请重定向到文件或管道）");
        if (const std::string problem = EncoderWAV::CheckOutputPath(o.outputPath); !problem.empty())
            throw UsageError(problem);
        if (!o.force && RecordingSession::holdsTake(o.outputPath))
            throw UsageError("输出文件 " + quoted(o.outputPath) + " 已存在且不为空（用 --force 覆盖）");
    }
    selectDevice(recorder, o.device, o.secondDevice);
    if (o.gainsPercent) {
        if (recorder.SelectedSourceNames().size() != 2)
            throw UsageError("--gains 只用于两个来源一起录（-D 给两次，或 -D A+B）");
        session.setSourceGain(0, float(o.gainsPercent->first) / 100.0f);
        session.setSourceGain(1, float(o.gainsPercent->second) / 100.0f);
    }
    std::optional<int32_t> line;
    if (o.line)
        line = findLine(recorder, *o.line);
    if (o.volumePercent && !line && recorder.SelectedMixerLine() < 0)
        throw UsageError("--volume: " + deviceText(o.device) + " 没有录音线路");

    // A start that is refused leaves the mixer as the user had it.
    const int32_t lineBefore = recorder.SelectedMixerLine();
    const int32_t volumeBefore = lineBefore >= 0 ? recorder.MixerLineVolume() : -1;
    const std::function<void()> restoreMixer = [&] {
        if (!line && !o.volumePercent)
            return;
        if (lineBefore >= 0 && recorder.SelectMixerLine(lineBefore) && volumeBefore >= 0)
            recorder.setMixerLineVolume(volumeBefore);
    };
    auto setMixer = [&] {
        if (line)
            recorder.SelectMixerLine(*line);
        if (o.volumePercent)
            recorder.setMixerLineVolume(static_cast<int32_t>(std::lround(*o.volumePercent * 65535.0 / 100.0)));
    };
    if (format)
        session.encoder().SetFormat(format->block.data(), static_cast<int32_t>(format->block.size()), format->formatId,
                                    format->formatTag);
    else
        session.encoder().SetPCMFormat(o.samplerateHz, o.channels, "", "");
    o.effects.applyTo(session.effects());

    // Levels from every buffer, written or not: paused, waiting for sound, monitoring.
    PeakTracker peaks(o.channels);
    session.setBufferSeen([&peaks](std::span<const int16_t> samples) { peaks.add(samples); });
    std::optional<TakeSummary> endedOnItsOwn;
    session.setTakeEnded([&](const TakeSummary& s) { endedOnItsOwn = s; });
    // One of two sources went: said at once; the take goes on with the other.
    StatusLine* shown = nullptr;
    session.setSourceLost([&](const SourceLoss& loss) {
        if (shown)
            shown->clear();
        say("来源丢失：" + lossText(loss) + (loss.reason.empty() ? "" : "：" + loss.reason) +
            (session.isRecording() || session.isMonitoring() ? "，另一个来源继续" : ""));
    });

    Controls controls(!o.monitor);
    if (o.monitor) {
        setMixer();
        return monitor(session, o, peaks, controls, restoreMixer);
    }
    StatusLine status(o.quiet);
    shown = &status;
    if (o.startAt || o.startAfterSeconds) {
        const StartTime startTime(o, launch);
        auto cancelled = [&] {
            session.stopMonitoring();
            restoreMixer();
            status.clear();
            say("定时录音在开始之前取消：未录音，未写任何文件");
            return kExitComplete;
        };
        if (!waitForStart(startTime, kDeviceLead, controls, status))
            return cancelled();
        setMixer();
        if (const StartOutcome outcome = session.startMonitoring(o.samplerateHz, o.channels); !outcome.ok()) {
            status.clear();
            restoreMixer();
            return startFailure(outcome, o);
        }
        if (!waitForStart(startTime, {}, controls, status))
            return cancelled();
    } else {
        setMixer();
    }
    session.setVoiceStart(o.vox);
    TakeSettings settings;
    settings.outputPath = o.outputPath;
    settings.type = o.type;
    settings.quality = o.quality;
    settings.samplerateHz = o.samplerateHz;
    settings.channels = o.channels;
    settings.overwrite = o.force;
    settings.frameLimit = o.durationFrames(); // -d ends the take on its frame
    if (const StartOutcome outcome = session.start(settings); !outcome.ok()) {
        status.clear();
        restoreMixer();
        return startFailure(outcome, o);
    }
    session.stopMonitoring(); // the take goes on on the device; nothing is to come back after it
    if (!session.unmendableReason().empty())
        say(session.unmendableReason());

    TakeSummary summary;
    while (session.isRecording()) {
        win::PumpMessages(kPumpWait);
        if (controls.stopAsked() || session.reachedFrameLimit()) {
            summary = session.stop();
            break;
        }
        for (int toggles = controls.toggles(); toggles > 0; --toggles)
            session.isPaused() ? session.resume() : session.pause();
        if (status.due()) {
            const TakeState state = session.isPaused()          ? TakeState::Paused
                                    : session.waitingForSound() ? TakeState::WaitingForSound
                                                                : TakeState::Recording;
            status.show(progressLine(session.recordedMs(), session.fileBytes(), peaks.takePeaks(),
                                     session.dropouts().count, state, status.columns()));
        }
    }
    // A take that ended on its own is told of from the message loop, after its buffer.
    win::PumpMessages();
    if (endedOnItsOwn)
        summary = *endedOnItsOwn;
    status.clear();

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
