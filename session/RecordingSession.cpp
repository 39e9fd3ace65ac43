// A take's whole life: the plan, the state and every move between states, the path
// of each captured buffer to the writer, and the end of the take. The sources and
// their mixing are in RecordingSessionSources.cpp.
#include "RecordingSession.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvendo {
namespace {

using namespace std::chrono_literals;

CaptureEngine::Dropouts operator-(const CaptureEngine::Dropouts& a, const CaptureEngine::Dropouts& b)
{
    return {a.count - b.count, a.framesLost - b.framesLost};
}

// Ticks while a wait is long; the last stretch on one precise timer.
constexpr std::chrono::milliseconds kTickEvery = 250ms;

// With 300 ms left it answers 250, and below that the whole rest, so no tick is followed by a stub
// shorter than 50 ms. A time already past gives 0.
std::chrono::milliseconds nextTick(std::chrono::milliseconds left)
{
    return left < kTickEvery + 50ms ? std::max(left, 0ms) : kTickEvery;
}

MediaTags tagsFor(const std::string& path)
{
    MediaTags tags;
    std::string name = path.substr(path.find_last_of('/') + 1);
    // "take.wav" becomes "take", but a name that only starts with a dot, such as ".wav", is kept
    // whole. A path without a slash works too: npos + 1 is 0.
    if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    tags.title = EncoderWAV::IsStandardOutput(path) ? std::string() : name;
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char date[16] = {};
    if (localtime_r(&now, &local) && std::strftime(date, sizeof date, "%Y-%m-%d", &local) > 0)
        tags.date = date;
    return tags;
}

class SystemClock final : public TakeClock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
};

} // namespace

const TakeClock& TakeClock::system()
{
    // Built on first use and shared by every caller, so sessions can keep a reference to it.
    static const SystemClock clock;
    return clock;
}

RecordingSession::RecordingSession(std::unique_ptr<CaptureEngine> engine, const TakeClock& clock)
    : m_clock(clock),
      m_clsRecorder(std::move(engine)),
      m_clsEncoder(std::make_unique<EncoderWAV>()),
      m_clsMedia(std::make_unique<EncoderMedia>()),
      m_clsEffects(std::make_unique<clsDSP>())
{
    m_intWaveData.assign(1024, 0);
    // Both callbacks hold this session's address, which is why the destructor takes them back from
    // the engine.
    m_clsRecorder->setGotData([this](std::span<int16_t> buffer, int32_t bytes) { onGotData(buffer, bytes); });
    m_clsRecorder->setDeviceStopped([this](const std::string& reason) { onDeviceStopped(reason); });
    // A window for messages only. Work posted to it runs from the session's own loop, after the
    // buffer path or the writer's thread that posted it has moved on.
    m_noticeWnd = win::CreateWindowEx("STATIC", "RECORDING_SESSION");
    win::SetWindowProc(m_noticeWnd, win::MakeWindowProc([this](win::Hwnd, std::uint32_t uMsg, std::intptr_t wParam,
                                                               std::intptr_t lParam) -> std::intptr_t {
                           switch (uMsg) {
                           case WM_TAKE_ENDED:
                               deliverEndedTakes();
                               break;
                           case WM_MONITORING_ENDED:
                               // Looked at again on arrival: a take may have started, or
                               // monitoring stopped, since the message was posted.
                               if (m_state == TakeState::Monitoring)
                                   endMonitoring(m_monitorEndReason);
                               break;
                           case WM_SOURCE_LOST:
                               deliverLostSources();
                               break;
                           case WM_WRITER:
                               // A notice still queued from an earlier take carries an older
                               // serial and is dropped, so it cannot end the current one.
                               if (uint32_t(lParam) == m_takeSerial)
                                   onWriterNotice(int(wParam));
                               break;
                           case WM_START_FAILED: {
                               // The list is emptied before the handlers run, so a handler that
                               // arms another take can add a failure without disturbing this loop.
                               std::vector<StartOutcome> failed = std::exchange(m_failedStarts, {});
                               for (const StartOutcome& outcome : failed)
                                   if (m_startFailed)
                                       m_startFailed(outcome);
                               break;
                           }
                           default:
                               break;
                           }
                           return 0;
                       }));
}

RecordingSession::~RecordingSession()
{
    win::DestroyWindow(m_noticeWnd); // a notice still queued has nobody left to tell
    if (isRecording())
        finish(TakeEnd::Stopped, {});
    // Waiting and abandoning both have to fail before anything is released. Otherwise the writer
    // and the encoders are freed with the session as usual.
    if (m_saving && m_writer && !m_writer->waitFinished(kStopDeadline) && !m_writer->abandon(1s)) {
        // A writer still stuck in the disk touches its encoder once more when the disk
        // answers: the encoders outlive the session, and the take's record stays for the
        // next start to mend the file.
        (void)m_clsEncoder.release();
        (void)m_clsMedia.release();
        (void)m_writer.release();
    }
    // finish() has already closed a take's capture, so what still runs here is monitoring or a
    // device opened ahead of a timed start.
    if (isCapturing())
        stopCapture();
    m_clsRecorder->setGotData({});
    m_clsRecorder->setDeviceStopped({});
}

// ---- The state ---------------------------------------------------------------------

void RecordingSession::enter(TakeState next)
{
    // A move canMove() rejects is dropped without a word and the state stays, so callers need not
    // check first.
    if (!canMove(m_state, next))
        return;
    // Losses while nothing is written (paused, waiting for sound) are not the take's.
    const bool held = isHeld(next);
    // Example: the base is 2 and the engine counts 5 when the take is paused, so the take has 3.
    // If the engine reaches 9 by the time it resumes, the base grows by 4 to 6 and the take still
    // has 3. Going from one held state to another keeps the first mark.
    if (isTake(next) && held != isHeld(m_state)) {
        const CaptureEngine::Dropouts now = engineDropouts();
        if (held) {
            m_heldAt = now;
        } else {
            m_dropoutBase.count += now.count - m_heldAt.count;
            m_dropoutBase.framesLost += now.framesLost - m_heldAt.framesLost;
        }
    }
    m_state = next;
}

TakeState RecordingSession::restingState() const
{
    // m_monitoring is what the user wants and isCapturing() is what the device does; it takes both
    // to rest in Monitoring.
    return m_monitoring && isCapturing() ? TakeState::Monitoring : TakeState::Idle;
}

bool RecordingSession::selectDevice(int32_t index)
{
    if (isRecording() || m_state == TakeState::Armed)
        return false;
    // Kept even if the engine refuses the device. A negative index means no device and succeeds
    // without asking the engine.
    m_device = index;
    return index < 0 || m_clsRecorder->SelectDevice(index);
}

// ---- Starting ----------------------------------------------------------------------

StartOutcome RecordingSession::start(const TakeSettings& settings)
{
    TakePlan plan;
    plan.settings = settings;
    plan.voice = m_voice;
    return begin(plan);
}

StartOutcome RecordingSession::begin(const TakePlan& plan)
{
    if (isRecording() || m_state == TakeState::Armed)
        return {StartStep::AlreadyRecording, {}};
    // The encoders are shared by all takes, and the last writer may still be using one of them.
    if (m_saving)
        return {StartStep::StillSaving, {}};
    if (StartOutcome checked = checkPlan(plan, m_device >= 0); !checked.ok())
        return checked;
    if (plan.device && *plan.device != m_device && !selectDevice(*plan.device))
        return {StartStep::DeviceFailed, {}};
    m_plan = plan;
    m_plan.device.reset(); // selected now
    // Forgets any earlier mixer memory, so the next setMixer() notes the line and volume as they
    // are now.
    m_mixerSet = false;
    if (!plan.timedStart())
        return startPlanned();
    // Just one of the two is set. A time of day follows the wall clock and moves if that clock is
    // changed; a delay runs on the steady clock. A delay of 10 s counted from a moment 3 s ago
    // leaves 7 s.
    m_startSteady.reset();
    m_startWall.reset();
    if (plan.startAt)
        m_startWall = nextOccurrence(*plan.startAt, plan.startAtAskedAt.value_or(m_clock.wallNow()));
    else
        m_startSteady = plan.countedFrom.value_or(m_clock.steadyNow()) + *plan.startAfter;
    enter(TakeState::Armed);
    // Run at once, because the start may already be due or close enough to open the device. A
    // failure at this point reaches the start-failed handler; begin() itself still reports
    // success.
    tick();
    return {};
}

std::optional<std::chrono::milliseconds> RecordingSession::startsIn() const
{
    using std::chrono::ceil;
    if (m_state != TakeState::Armed)
        return std::nullopt;
    // Rounded up, so 0.4 ms left reads as 1 ms and the wait reaches 0 only when the time has come.
    if (m_startWall)
        return ceil<std::chrono::milliseconds>(*m_startWall - m_clock.wallNow());
    if (m_startSteady)
        return ceil<std::chrono::milliseconds>(*m_startSteady - m_clock.steadyNow());
    return 0ms;
}

std::optional<std::chrono::milliseconds> RecordingSession::tick()
{
    // The result is how long the caller may wait before the next tick; nothing means that no timed
    // start or stop is pending.
    if (m_state == TakeState::Armed) {
        const std::chrono::milliseconds left = *startsIn();
        if (left <= 0ms) {
            if (StartOutcome outcome = startPlanned(); !outcome.ok()) {
                // tick() can only return a wait, so the outcome is queued and handed over from the
                // loop.
                m_failedStarts.push_back(std::move(outcome));
                win::PostMessage(m_noticeWnd, WM_START_FAILED, 0, 0);
                return std::nullopt;
            }
            // The take has left Armed by now, so this second call looks at its stop time and
            // returns the wait for that.
            return tick();
        }
        // Opening a device takes time, so it happens kDeviceLead early. As long as isCapturing()
        // stays false, each further tick tries again.
        if (left <= kDeviceLead && !isCapturing()) {
            // A device that refuses now is reported by the start itself, at its time.
            applyPlanMixer();
            m_clsEffects->setSamplerate(m_plan.settings.samplerateHz);
            m_clsEffects->setChannels(m_plan.settings.channels);
            startCapture(m_plan.settings.samplerateHz, m_plan.settings.channels);
        }
        return nextTick(left);
    }
    if (isRecording() && m_stopWall) {
        // The stop time is a wall-clock time that pausing does not move, so a paused take ends at
        // it as well.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*m_stopWall - m_clock.wallNow());
        if (left <= 0ms && !m_finishing) {
            endOnItsOwn(TakeEnd::TimeUp, {});
            return std::nullopt;
        }
        return nextTick(left);
    }
    return std::nullopt;
}

void RecordingSession::setMixer(std::optional<int32_t> line, std::optional<int32_t> volume)
{
    if (!line && !volume)
        return;
    // Only the first change notes the old values; a later one must not overwrite them with
    // settings made here. A line of -1 means there was none, and then no volume is read either.
    if (!m_mixerSet) {
        m_lineBefore = m_clsRecorder->SelectedMixerLine();
        m_volumeBefore = m_lineBefore >= 0 ? m_clsRecorder->MixerLineVolume() : -1;
        m_mixerSet = true;
    }
    // The line goes first because the volume call names no line and acts on the selected one.
    if (line)
        m_clsRecorder->SelectMixerLine(*line);
    if (volume)
        m_clsRecorder->setMixerLineVolume(*volume);
}

void RecordingSession::restoreMixer()
{
    // Clears the flag as it reads it, so a second call does nothing.
    if (!std::exchange(m_mixerSet, false))
        return;
    // The old volume is set only if its line could be selected again; otherwise it would land on
    // another line.
    if (m_lineBefore >= 0 && m_clsRecorder->SelectMixerLine(m_lineBefore) && m_volumeBefore >= 0)
        m_clsRecorder->setMixerLineVolume(m_volumeBefore);
}

void RecordingSession::applyPlanMixer()
{
    // With a timed start this runs at the device lead and again at the start. The flag keeps the
    // second run from undoing mixer changes made in between.
    if (!m_mixerSet)
        setMixer(m_plan.mixerLine, m_plan.mixerVolume);
}

StartOutcome RecordingSession::startPlanned()
{
    const TakeSettings& settings = m_plan.settings;
    applyPlanMixer();
    // Refused: the mixer as the user had it, and whatever rested before.
    auto refuse = [this](StartStep step, std::string reason) {
        restoreMixer();
        m_lngBytesPerSec = 0;
        m_startSteady.reset();
        m_startWall.reset();
        if (!m_monitoring && isCapturing())
            stopCapture();
        enter(restingState());
        return StartOutcome{step, std::move(reason)};
    };
    // Checked again at an armed take's time: the file may have appeared meanwhile.
    if (m_state == TakeState::Armed) {
        if (StartOutcome checked = checkPlan(m_plan, m_device >= 0); !checked.ok())
            return refuse(checked.step, checked.reason);
    }

    m_channels = settings.channels;
    m_clsEffects->setSamplerate(settings.samplerateHz);
    m_clsEffects->setChannels(settings.channels);
    m_bytesRecorded = 0;
    m_lngRecordedMS = 0;
    m_dropoutsSeen = 0;
    m_lengthFrames = m_plan.lengthFrames();
    // Samples are 16 bits wide: 44100 Hz in stereo gives 44100 * 2 * 2 = 176400 bytes a second.
    m_lngBytesPerSec = settings.samplerateHz * 2 * settings.channels;
    m_dropoutBase = {};
    m_diskSlow = false;
    if (m_plan.voice)
        m_gate.prepare(*m_plan.voice, settings.samplerateHz, settings.channels);

    // The device runs before the file is touched: a device that cannot open must not
    // cost the user the previous take. A device running in the take's format (the
    // user's monitoring, or opened ahead of a timed start) goes on into the take.
    const bool goesOn =
        isCapturing() && m_captureRate == settings.samplerateHz && m_captureChannels == settings.channels;
    m_losses.clear();
    if (goesOn) {
        // What the engine lost during monitoring or the lead is subtracted from here on, so the
        // take starts at 0.
        m_dropoutBase = engineDropouts();
    } else {
        if (isCapturing())
            stopCapture();
        if (!startCapture(settings.samplerateHz, settings.channels)) {
            // Any capture that served monitoring was closed above, and the device does not open
            // again, so refuse() has to rest in Idle.
            m_monitoring = false;
            return refuse(StartStep::DeviceFailed, captureError());
        }
    }
    // Standard output counts as existing because there is nothing to remove. lstat() looks at a
    // link itself, so a link whose target is missing is also left in place when the opening fails.
    const bool toStream = EncoderWAV::IsStandardOutput(settings.outputPath);
    struct stat before {};
    const bool existed = toStream || ::lstat(settings.outputPath.c_str(), &before) == 0;
    if (std::optional<std::string> reason = openEncoder(settings)) {
        // A file the opening created (then could not write a header to) is no take of anyone's.
        if (!existed)
            ::unlink(settings.outputPath.c_str());
        return refuse(StartStep::EncoderFailed, std::move(*reason));
    }
    // The writer's thread gets copies of the window handle and this serial, so its notices touch
    // no member of the session.
    const uint32_t serial = ++m_takeSerial;
    m_writer = std::make_unique<TakeWriter>();
    const win::Hwnd notices = m_noticeWnd;
    // Told on the writer's thread; the session hears of it from its own loop.
    const bool writing = m_writer->begin(
        *m_encoder, settings.samplerateHz, settings.channels,
        [notices, serial](WriterNotice notice) {
            win::PostMessage(notices, WM_WRITER, std::intptr_t(notice.kind), std::intptr_t(serial));
        },
        m_writerQueue);
    if (!writing) {
        // Closed before it is removed, so that the encoder is finished with the path.
        m_encoder->close();
        if (!existed)
            ::unlink(settings.outputPath.c_str());
        m_writer.reset();
        return refuse(StartStep::EncoderFailed, "无法为录音分配写入队列");
    }
    // Device and inode identify the opened file for fileWasMoved(). Inode 0 stands for unknown, as
    // with standard output.
    struct stat opened {};
    if (!toStream && ::stat(settings.outputPath.c_str(), &opened) == 0) {
        m_fileDevice = opened.st_dev;
        m_fileInode = opened.st_ino;
    } else {
        m_fileDevice = 0;
        m_fileInode = 0;
    }
    m_path = settings.outputPath;
    m_mixerSet = false; // the take runs at the mixer it asked for, and leaves it so
    m_startSteady.reset();
    m_startWall.reset();
    m_stopWall.reset();
    // Reckoned from the moment the take starts, not from when the plan was made.
    if (m_plan.stopAt)
        m_stopWall = nextOccurrence(*m_plan.stopAt, m_clock.wallNow());
    // Comes after the writer is running: the device may already deliver buffers, and these two
    // states make encodeBuffer() push them to m_writer.
    enter(m_plan.voice ? TakeState::WaitingForSound : TakeState::Recording);
    // A type that cannot be mended from its header plays cut short as it is.
    m_unmendable.clear();
    // A record that cannot be written does not refuse the take; it only leaves a message in
    // m_unmendable.
    if (const std::vector<uint8_t> header = m_encoder->recoveryHeader();
        !header.empty() && !m_takeRecord.begin(takeRecordFolder(), m_path, header))
        m_unmendable = "程序若意外退出，本次录音将无法修复：" + m_takeRecord.lastError();
    return {};
}

std::optional<std::string> RecordingSession::openEncoder(const TakeSettings& settings)
{
    m_type = settings.type;
    // m_encoder only points at one of the two owned encoders. It keeps pointing there after the
    // take, and completeSummary() reads the frame count and last error through it.
    m_encoder = m_type == FileType::Wav ? static_cast<Encoder*>(m_clsEncoder.get()) : m_clsMedia.get();
    EncoderTarget target;
    target.path = settings.outputPath;
    target.type = settings.type;
    target.captureRateHz = settings.samplerateHz;
    target.channels = settings.channels;
    target.quality = settings.quality;
    target.tags = tagsFor(settings.outputPath);
    if (m_encoder->open(target) == EncoderResult::Ok)
        return std::nullopt;
    return m_encoder->lastError();
}

void RecordingSession::setFileFaults(const FileFaults& faults)
{
    m_clsEncoder->setFileFaults(faults);
    m_clsMedia->setFileFaults(faults);
}

// ---- Monitoring --------------------------------------------------------------------

StartOutcome RecordingSession::startMonitoring(int32_t rateHz, int16_t channels)
{
    if (!isAcceptedRate(rateHz) || channels < 1 || channels > 2)
        return {StartStep::BadRate, {}};
    if (isRecording() || m_state == TakeState::Armed) {
        // On after the take, on its device and format.
        m_monitoring = true;
        return {};
    }
    // Already running as asked, so it is left alone; reopening would interrupt the capture.
    if (m_monitoring && isCapturing() && m_captureRate == rateHz && m_captureChannels == channels)
        return {};
    if (isCapturing())
        stopCapture();
    // Off while the device is reopened, so a failure leaves both the flag and the state without
    // monitoring.
    m_monitoring = false;
    m_clsEffects->setSamplerate(rateHz);
    m_clsEffects->setChannels(channels);
    if (!startCapture(rateHz, channels)) {
        enter(TakeState::Idle);
        return {StartStep::DeviceFailed, captureError()};
    }
    m_monitoring = true;
    enter(TakeState::Monitoring);
    return {};
}

void RecordingSession::stopMonitoring()
{
    // During a take this only drops the wish: the capture goes on for the take and monitoring does
    // not return after it.
    m_monitoring = false;
    if (m_state == TakeState::Monitoring) {
        stopCapture();
        enter(TakeState::Idle);
    }
}

void RecordingSession::resumeMonitoring()
{
    if (!m_monitoring || isRecording() || m_state == TakeState::Armed)
        return;
    // finish() closes the capture with the take, so it is reopened here in the format it last ran
    // in.
    if (!isCapturing()) {
        m_clsEffects->setSamplerate(m_captureRate);
        m_clsEffects->setChannels(m_captureChannels);
        if (!startCapture(m_captureRate, m_captureChannels)) {
            endMonitoring(captureError());
            return;
        }
    }
    enter(TakeState::Monitoring);
}

void RecordingSession::endMonitoring(const std::string& reason)
{
    m_monitoring = false;
    // While a take runs or is armed the device belongs to it, so only the wish is dropped and the
    // handler told.
    if (!isRecording() && m_state != TakeState::Armed) {
        if (isCapturing())
            stopCapture();
        enter(TakeState::Idle);
    }
    if (m_monitoringEnded)
        m_monitoringEnded(reason);
}

// ---- Pause -------------------------------------------------------------------------

bool RecordingSession::pause()
{
    if (!isRecording())
        return false;
    // The device keeps running and the display keeps getting samples; the state alone makes
    // encodeBuffer() skip the writer.
    enter(TakeState::Paused);
    return true;
}

bool RecordingSession::resume()
{
    if (!isRecording())
        return false;
    // A voice take whose gate was still waiting goes back to waiting. Resuming a take that is not
    // paused changes nothing and still returns true.
    if (m_state == TakeState::Paused)
        enter(m_plan.voice && m_gate.waiting() ? TakeState::WaitingForSound : TakeState::Recording);
    return true;
}

// ---- The buffer path ---------------------------------------------------------------

BufferOutcome RecordingSession::processBuffer(std::span<int16_t> intBuffer, int32_t lngLen)
{
    return encodeBuffer(intBuffer, lngLen);
}

BufferOutcome RecordingSession::encodeBuffer(std::span<int16_t> intBuffer, int32_t lngLen)
{
    // The effects work on the engine's whole buffer, in place, and the display keeps a
    // copy of it (the engine reuses its buffers); only the bytes recorded are written.
    m_clsEffects->ProcessSamples(intBuffer);
    m_intWaveData.assign(intBuffer.begin(), intBuffer.end());
    // lngLen is in bytes, so 4096 means 2048 samples. The clamp turns a negative length into none
    // and one beyond the buffer into the buffer's size.
    const auto samples = std::span<const int16_t>(intBuffer).first(
        static_cast<size_t>(std::clamp<int64_t>(lngLen / 2, 0, int64_t(intBuffer.size()))));
    // Called before the state is checked, so the samples are seen while monitoring or paused too.
    if (m_bufferSeen)
        m_bufferSeen(samples);
    if (m_state != TakeState::Recording && m_state != TakeState::WaitingForSound)
        return BufferOutcome::Ok;
    // Comes before writing, because write() may end the take and clear its counts.
    noteDropouts();
    return m_plan.voice ? writeVoiced(samples) : write(samples);
}

BufferOutcome RecordingSession::write(std::span<const int16_t> samples)
{
    // Never past the take's length.
    size_t room = samples.size();
    // Counted in samples: a stereo take of 1000 frames holds 2000. With 3600 bytes written, 1800
    // are used and a buffer of 512 is cut to 200.
    if (m_lengthFrames)
        room = std::min<size_t>(room, size_t(std::max<int64_t>(*m_lengthFrames * m_channels - m_bytesRecorded / 2, 0)));
    if (room > 0) {
        switch (m_writer->push(samples.first(room))) {
        case TakeWriter::PushResult::Ok:
            break;
        case TakeWriter::PushResult::Full:
            // finish() lets the last buffers through this path, and with a full queue they must
            // not end the take a second time. Returning early also leaves the refused samples
            // uncounted.
            if (!m_finishing)
                endOnItsOwn(TakeEnd::DiskTooSlow, "磁盘写入太慢，写入队列已满；队列中的录音都已写入文件。");
            return BufferOutcome::WriteFailed;
        case TakeWriter::PushResult::Stopped:
            return BufferOutcome::WriteFailed; // the writer failed: its notice ends the take
        }
    }
    m_bytesRecorded += int64_t(room) * 2;
    // Worked out from the total each time, so rounding does not add up over the buffers: 88200
    // bytes at 176400 a second are 500 ms.
    if (m_lngBytesPerSec > 0)
        m_lngRecordedMS = std::llround(std::nearbyint(double(m_bytesRecorded) * 1000.0 / m_lngBytesPerSec));
    if (m_lengthFrames && m_bytesRecorded >= *m_lengthFrames * 2 * m_channels && !m_finishing)
        endOnItsOwn(TakeEnd::TimeUp, {});
    return BufferOutcome::Ok;
}

BufferOutcome RecordingSession::writeVoiced(std::span<const int16_t> samples)
{
    // Recording is entered before the gate's pieces are written and left after them, so losses are
    // counted over just that stretch.
    const SoundGate::Output out = m_gate.process(samples);
    if (out.opened)
        enter(TakeState::Recording);
    for (size_t i = 0; i < out.count; ++i) {
        if (const BufferOutcome outcome = write(out.pieces[i]); outcome != BufferOutcome::Ok)
            return outcome;
    }
    // The writes above may have ended the take; the state is checked so that a closing gate does
    // not touch a finished one.
    if (out.closed && m_state == TakeState::Recording)
        enter(TakeState::WaitingForSound);
    return BufferOutcome::Ok;
}

void RecordingSession::noteDropouts()
{
    const CaptureEngine::Dropouts now = dropouts();
    // Only a higher count is reported, so the handler is not called for every buffer.
    if (now.count > m_dropoutsSeen) {
        m_dropoutsSeen = now.count;
        if (m_dropoutsChanged)
            m_dropoutsChanged(now);
    }
}

CaptureEngine::Dropouts RecordingSession::dropouts() const
{
    // While held, the count stands at the mark enter() took, so it does not grow during a pause.
    return (isHeld(m_state) ? m_heldAt : engineDropouts()) - m_dropoutBase;
}

int64_t RecordingSession::fileBytes() const
{
    // The writer is gone once the take is complete; its last size is kept for callers that ask
    // later.
    return m_writer ? m_writer->fileBytes() : m_lastFileBytes;
}

// ---- Ending ------------------------------------------------------------------------

void RecordingSession::onDeviceStopped(const std::string& reason)
{
    // With two sources mixed and both still delivering, losing the first is handled as a lost
    // source and does not end the take here.
    if (m_mixing && !m_finishing && m_second && m_second->IsRecording() && !m_mix.hasEnded(1) && !m_mix.hasEnded(0)) {
        loseSource(0, reason);
        return;
    }
    if (m_state == TakeState::Monitoring) {
        // The message carries only numbers, so the reason waits in a member until the loop picks
        // it up.
        m_monitorEndReason = reason;
        win::PostMessage(m_noticeWnd, WM_MONITORING_ENDED, 0, 0);
        return;
    }
    // An armed take is not ended by this. Once isCapturing() is false, tick() or startPlanned()
    // opens the device again.
    if (!isRecording() || m_finishing)
        return;
    endOnItsOwn(TakeEnd::DeviceStopped, reason);
}

void RecordingSession::requestStop(std::chrono::milliseconds grace)
{
    if (m_state == TakeState::Armed) {
        // The device opened ahead of the start closes again, unless the user monitors.
        m_startSteady.reset();
        m_startWall.reset();
        restoreMixer();
        if (!m_monitoring && isCapturing())
            stopCapture();
        enter(restingState());
        resumeMonitoring();
        return;
    }
    if (!isRecording())
        return;
    finish(TakeEnd::Stopped, {});
    resumeMonitoring();
    // A disk that answers in time is told of now, as part of the stop.
    if (grace > 0ms && m_writer->waitFinished(grace)) {
        const TakeSummary summary = completeSummary();
        if (m_takeEnded)
            m_takeEnded(summary);
    }
}

TakeSummary RecordingSession::stop()
{
    if (m_state == TakeState::Armed)
        requestStop();
    if (!isRecording()) {
        TakeSummary none;
        none.saved = false;
        return none;
    }
    finish(TakeEnd::Stopped, {});
    // The late summary is a copy: m_pending stays whole for completeSummary() when the Finished
    // notice arrives.
    if (!m_writer->waitFinished(kStopDeadline)) {
        // The file is completed in the background; the take-ended handler hears of it then.
        TakeSummary late = m_pending;
        late.saved = false;
        late.reason += std::string(late.reason.empty() ? "" : "\n") + "磁盘没有响应，文件仍在写入";
        resumeMonitoring();
        return late;
    }
    TakeSummary summary = completeSummary();
    resumeMonitoring();
    return summary;
}

bool RecordingSession::waitSaved(std::chrono::milliseconds deadline)
{
    // True as well when nothing is being saved. It only waits; the summary still has to be
    // collected.
    return !m_saving || !m_writer || m_writer->waitFinished(deadline);
}

void RecordingSession::endOnItsOwn(TakeEnd end, std::string reason)
{
    // Monitoring follows from the loop, after the buffer path; the summary once the
    // file is complete.
    m_ownEnds.emplace_back(end, reason);
    // Only the loop acts on this message, so it may be posted before finish() has run.
    win::PostMessage(m_noticeWnd, WM_TAKE_ENDED, 0, 0);
    finish(end, std::move(reason));
}

void RecordingSession::deliverEndedTakes()
{
    const auto ends = std::exchange(m_ownEnds, {});
    for (const auto& [end, reason] : ends) {
        // A device that went away takes monitoring with it; anything else leaves it to go on.
        if (end == TakeEnd::DeviceStopped && m_monitoring && !isRecording())
            endMonitoring(reason);
        else
            resumeMonitoring();
    }
}

void RecordingSession::onWriterNotice(int kind)
{
    switch (WriterNotice::Kind(kind)) {
    case WriterNotice::Kind::Slow:
    case WriterNotice::Kind::Recovered: {
        const bool slow = WriterNotice::Kind(kind) == WriterNotice::Kind::Slow;
        // Only a change is passed on, and also after the stop, while the queue is still being
        // written out.
        if (slow != m_diskSlow && (isRecording() || m_saving)) {
            m_diskSlow = slow;
            if (m_diskSlowHandler)
                m_diskSlowHandler(slow);
        }
        break;
    }
    case WriterNotice::Kind::Failed:
    case WriterNotice::Kind::Full:
        // The buffer path may have ended the take first for the same full queue; this then does
        // nothing.
        if (isRecording() && !m_finishing) {
            const EncoderResult result = m_writer->result();
            const TakeEnd end = WriterNotice::Kind(kind) == WriterNotice::Kind::Full ? TakeEnd::DiskTooSlow
                                : result == EncoderResult::SizeLimit                  ? TakeEnd::SizeLimit
                                : result == EncoderResult::WriteFailed                ? TakeEnd::WriteFailed
                                                                                      : TakeEnd::CodecFailed;
            endOnItsOwn(end, {});
        }
        break;
    case WriterNotice::Kind::Finished:
        // False when stop() or requestStop() has already collected this take.
        if (m_saving) {
            const TakeSummary summary = completeSummary();
            if (m_takeEnded)
                m_takeEnded(summary);
        }
        break;
    }
}

bool RecordingSession::fileWasMoved() const
{
    if (m_fileInode == 0)
        return false; // never known: nothing to compare with
    struct stat now {};
    // Catches a missing path and also another file under the same name, which has a different
    // inode.
    return ::stat(m_path.c_str(), &now) != 0 || now.st_dev != m_fileDevice || now.st_ino != m_fileInode;
}

void RecordingSession::finish(TakeEnd end, std::string reason)
{
    // Set before the capture stops, because the last buffers still run through write() in the
    // Recording state and could otherwise end the take again from inside this call.
    m_finishing = true;
    // Hands on every buffer filled before the stop.
    const bool deviceStopped = stopCapture();

    TakeSummary& summary = m_pending;
    summary = {};
    summary.deviceStopFailed = !deviceStopped;
    summary.end = end;
    if (!deviceStopped) {
        // The take ended all the same, cut short by the device: a lost device.
        if (end == TakeEnd::Stopped)
            summary.end = TakeEnd::DeviceStopped;
        if (const std::string problem = stopProblem(); !problem.empty())
            reason += (reason.empty() ? "" : "\n") + problem;
    }
    summary.reason = std::move(reason);
    summary.path = m_path;
    summary.sourcesLost = std::exchange(m_losses, {});
    // Read before Idle is entered below: for a take stopped while paused, dropouts() needs the
    // held state to count up to the pause.
    summary.dropouts = dropouts();
    // Worked back from the byte rate: 176400 / (2 * 2) = 44100 Hz. Without channels or a byte rate
    // it stays 0, and the durations are left at 0 instead of dividing by it.
    const int32_t rate = m_channels > 0 && m_lngBytesPerSec > 0 ? m_lngBytesPerSec / (2 * m_channels) : 0;
    if (rate > 0)
        summary.dropoutMs = std::llround(double(summary.dropouts.framesLost) * 1000.0 / rate);
    // What was handed on, in frames; the file's own count decides once it is complete.
    summary.frames = m_channels > 0 ? m_bytesRecorded / (2 * m_channels) : 0;
    // m_lngBytesPerSec is cleared below, but completeSummary() still needs the rate for the
    // duration.
    m_pendingRate = rate;

    enter(TakeState::Idle);
    m_stopWall.reset();
    m_lngRecordedMS = 0;
    m_lngBytesPerSec = 0;
    m_bytesRecorded = 0;
    m_saving = true;
    // Called after the capture has stopped, so the last buffers are already queued. The file is
    // complete only when waitFinished() succeeds or the Finished notice comes.
    m_writer->finish();
    m_finishing = false;
}

TakeSummary RecordingSession::completeSummary()
{
    TakeSummary summary = std::move(m_pending);
    m_pending = {};
    // To be called only once the writer has finished. Its result and size are read here because
    // the next step destroys it.
    const EncoderResult result = m_writer->result();
    m_lastFileBytes = m_writer->fileBytes();
    m_writer.reset();
    m_saving = false;
    // A slow-disk warning still showing is withdrawn, since no Recovered notice will be acted on
    // after this.
    if (m_diskSlow) {
        m_diskSlow = false;
        if (m_diskSlowHandler)
            m_diskSlowHandler(false);
    }
    // The take's writing is over, so the record kept for mending it after a crash is closed.
    m_takeRecord.end();
    m_unmendable.clear();

    const int32_t rate = m_pendingRate;
    summary.saved = result == EncoderResult::Ok;
    if (!summary.saved) {
        // The encoder's message is added only if the summary does not already consist of it.
        const std::string& closeReason = m_encoder->lastError();
        if (!closeReason.empty() && closeReason != summary.reason)
            summary.reason += (summary.reason.empty() ? "" : "\n") + closeReason;
    }
    // The smaller count wins: with 44100 frames handed on and 40000 in the file, stereo at 44100
    // Hz, the summary says 40000 frames, 160000 bytes and 907 ms. The bytes are those of the
    // samples, not the file's size.
    summary.frames = std::min(summary.frames, m_encoder->framesInFile());
    summary.bytes = summary.frames * 2 * m_channels;
    summary.durationMs = rate > 0 ? std::llround(double(summary.frames) * 1000.0 / rate) : 0;
    // Overrides a good result from the writer: the data may be written in full, but it is not at
    // the path the user was given.
    if (fileWasMoved()) {
        summary.fileGone = true;
        summary.saved = false;
        summary.reason += (summary.reason.empty() ? "" : "\n") + std::string("录音文件已不在原处（被删除或移走）：") + m_path;
    }
    return summary;
}

} // namespace tarvendo
