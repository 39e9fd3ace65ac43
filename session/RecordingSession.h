#pragma once
#include "AcceptedRates.h"
#include "CaptureEngine.h"
#include "EncoderMedia.h"
#include "EncoderWAV.h"
#include "FileType.h"
#include "SoundGate.h"
#include "SourceMix.h"
#include "TakeClock.h"
#include "TakePlan.h"
#include "TakeRecord.h"
#include "TakeState.h"
#include "TakeWriter.h"
#include "clsDSP.h"
#include "MessageWindow.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvendo {

// What became of one captured buffer on its way to the file.
enum class BufferOutcome { Ok, WriteFailed, SizeLimit, CodecFailed, DeviceStopped };

// How a take ended. TimeUp: the plan's length or stop time was reached, as planned.
// DiskTooSlow: the disk fell so far behind that the queue before it filled; what was
// queued is in the file.
enum class TakeEnd { Stopped, WriteFailed, SizeLimit, CodecFailed, DeviceStopped, TimeUp, DiskTooSlow };

// A source of a two-source take that went away while the other went on.
struct SourceLoss {
    int source = 0;      // 0: the first (the selected entry's own), 1: the second
    std::string name;    // as the user knows it
    int64_t atMs = 0;    // into the take (recorded time); 0 when lost before it began
    std::string reason;
};

struct TakeSummary {
    TakeEnd end = TakeEnd::Stopped;
    // What the file holds, as captured frames: after a write failure or at the size
    // limit less than was handed to the encoder.
    int64_t frames = 0;
    int64_t bytes = 0;      // frames as captured bytes
    int64_t durationMs = 0; // of the frames
    CaptureEngine::Dropouts dropouts;
    int64_t dropoutMs = 0;  // audio lost to dropouts
    bool saved = false;     // the file was completed and closed without an error
    bool fileGone = false;  // the path no longer names the file the take wrote (deleted or moved)
    bool deviceStopFailed = false; // the device did not stop as asked (end: DeviceStopped unless it ended otherwise)
    std::string reason;     // why the take ended early, or why the file was not saved
    std::string path;
    std::vector<SourceLoss> sourcesLost; // of a two-source take, in the order they went
};

// One owner for a take's whole life: the plan (when it starts and stops, whether it
// waits for sound, its length), its one state (TakeState) and every move between
// states, the capture engine, the effects, the sound gate, the writer thread and its
// encoder, and the error policy. Needs no widget and no display: the window and the
// terminal recorder turn input into calls here and present the notices.
//
// Two sources: when the selected entry is a pair, the engine's second source is captured
// by an engine of its own (CaptureEngine::OpenSecondSource) and the two are mixed
// (SourceMix) before the effects, each at its own gain. Either can be lost mid-take: the
// take goes on with the other, and the source-lost handler and the summary say which and
// when. Both must open for a start; the one that cannot names itself in the reason.
//
// Threads: everything here runs on the thread that pumps the capture engine's messages,
// except the disk: encoding and writing run on the take's writer thread (TakeWriter),
// fed by a queue allocated before the take, so a stalled disk never holds this thread.
// Every notice (a take that ended, a start that failed at its time, a slow disk, a lost
// source) reaches its handler from a posted message, after the buffer path has
// returned: a presenter that opens a message box never runs inside the capture path.
//
// Time: a timed plan moves on tick(), which the front end calls when the last tick said
// (a timer, a pump loop); the clock is injected, so tests move it by hand.
class RecordingSession {
public:
    // Every take that ends (a stop asked with requestStop(), a limit, a failure), once
    // its file is complete; not for stop(), which returns the summary itself.
    using TakeEndedHandler = std::function<void(const TakeSummary&)>;
    using DropoutHandler = std::function<void(const CaptureEngine::Dropouts&)>;
    // The samples of a buffer after the effects.
    using BufferHandler = std::function<void(std::span<const int16_t> samples)>;
    // Monitoring ended on its own (the device failed or went away); the reason for the user.
    using MonitoringEndedHandler = std::function<void(const std::string& reason)>;
    // A source of two went away and the other goes on; told from the message loop.
    using SourceLostHandler = std::function<void(const SourceLoss& loss)>;
    // An armed take could not start at its time; the session is idle (or monitoring) again.
    using StartFailedHandler = std::function<void(const StartOutcome& outcome)>;
    // The disk fell behind (true) or caught up again (false) during a take.
    using DiskSlowHandler = std::function<void(bool slow)>;

    // How long before a timed start the device opens, with nothing written: opening it
    // takes a good part of a second with some servers, and a take that runs on from a
    // running device begins on the buffer it is started in.
    static constexpr std::chrono::milliseconds kDeviceLead{1000};
    // Audio the writer's queue holds before the disk: a stall this long loses nothing.
    static constexpr std::chrono::milliseconds kWriterQueue{10000};
    // How long stop() and the end of the session wait for a stalled disk.
    static constexpr std::chrono::milliseconds kStopDeadline{60000};

    static constexpr int32_t kLowestRate = kLowestRateHz;
    static constexpr int32_t kHighestRate = kHighestRateHz;
    static constexpr bool isAcceptedRate(int32_t rateHz) { return tarvendo::isAcceptedRate(rateHz); }
    static bool parseRate(const std::string& text, int32_t& rateHz) { return tarvendo::parseRate(text, rateHz); }

    explicit RecordingSession(std::unique_ptr<CaptureEngine> engine, const TakeClock& clock = TakeClock::system());
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    TakeState state() const { return m_state; }

    // The entry a take or monitoring records; -1: none chosen. Not during a take.
    bool selectDevice(int32_t index);
    int32_t selectedDevice() const { return m_device; }

    // Checks the plan, then starts the take now, or arms it for its start time (the
    // device opens kDeviceLead ahead). Device first, then the file: a start that fails
    // leaves an existing file as it was. A running device at the take's rate and
    // channels goes on into the take with no gap; at another format it is opened afresh.
    StartOutcome begin(const TakePlan& plan);
    // begin() with a plan of these settings and the voice start set below.
    StartOutcome start(const TakeSettings& settings);
    // Ends the running take (or the armed one before it starts). Waits at most `grace`
    // for the file: completed by then, the take-ended handler hears of it before this
    // returns; else the file is completed in the background and the handler hears of it
    // then. Every buffer captured before the stop is in the file. Monitoring, when it
    // is on, resumes on the take's device and format.
    void requestStop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
    // The same, then waits up to kStopDeadline for the file (for tests and a program on
    // its way out); a file not complete by then is not saved yet, as the summary says,
    // and the take-ended handler hears of it when it is.
    TakeSummary stop();
    // The last take's file is still being completed.
    bool isSaving() const { return m_saving; }
    // Waits up to `deadline` for it; true when it is done (its handler then runs from the loop).
    bool waitSaved(std::chrono::milliseconds deadline);

    // Moves a timed plan on: opens the device ahead of the start, starts, ends the take
    // at its stop time. Returns how soon it wants the next call; none: no plan waits.
    std::optional<std::chrono::milliseconds> tick();
    // While armed: the time left until the take starts.
    std::optional<std::chrono::milliseconds> startsIn() const;

    bool isRecording() const { return isTake(m_state); }
    bool isPaused() const { return m_state == TakeState::Paused; }
    bool isArmed() const { return m_state == TakeState::Armed; }
    // A sound-started take is waiting for sound.
    bool waitingForSound() const { return m_state == TakeState::WaitingForSound; }

    // Levels before the take: the device runs through the effects and the display's
    // samples with nothing written. Only DeviceFailed (or AlreadyRecording, BadRate)
    // can refuse it. Across a take it stays on.
    StartOutcome startMonitoring(int32_t rateHz, int16_t channels);
    void stopMonitoring();
    // The user's monitoring is on (it may wait for a take to end to run again).
    bool isMonitoring() const { return m_monitoring; }
    // The device delivers buffers: a take, monitoring, or both.
    bool isCapturing() const { return m_clsRecorder->IsRecording() || (m_second && m_second->IsRecording()); }

    // Sources being captured: 2 for a pair, else 1 (also when idle).
    int sourceCount() const { return m_mixing ? 2 : 1; }
    // The pair's sources as the user knows them; empty when one source is captured.
    const std::vector<std::string>& sourceNames() const { return m_sourceNames; }
    // Each source's gain in a two-source take, in the table's range; kept across takes.
    void setSourceGain(int source, float gain);
    float sourceGain(int source) const { return m_gains[source == 1 ? 1 : 0]; }
    // The loudest sample of the source's last buffer, after its gain: 0 to 32768.
    int32_t sourcePeak(int source) const { return m_mixing ? m_mix.peak(source) : 0; }
    bool sourceLost(int source) const { return m_mixing && m_mix.hasEnded(source); }
    void setSourceLost(SourceLostHandler handler) { m_sourceLostHandler = std::move(handler); }
    // How the two sources' clocks stand (for tests and the benchmark).
    const SourceMix& mix() const { return m_mix; }
    void setMonitoringEnded(MonitoringEndedHandler handler) { m_monitoringEnded = std::move(handler); }
    void setStartFailed(StartFailedHandler handler) { m_startFailed = std::move(handler); }
    void setDiskSlow(DiskSlowHandler handler) { m_diskSlowHandler = std::move(handler); }
    bool diskSlow() const { return m_diskSlow; }

    // Pause and resume the running take: while paused nothing is written and the
    // recorded time stands, while the display goes on. False when no take runs.
    bool pause();
    bool resume();

    // Sets the recording line and its volume (0 to 65535), each when given, remembering
    // the user's; restoreMixer() puts theirs back (a refused start, a cancelled wait).
    void setMixer(std::optional<int32_t> line, std::optional<int32_t> volume);
    void restoreMixer();

    // For the next start(); begin() takes the plan's own.
    void setVoiceStart(std::optional<VoiceStart> voice) { m_voice = voice; }
    const std::optional<VoiceStart>& voiceStart() const { return m_voice; }

    // The per-buffer path, as the capture engine raises it: effects in place, the sound
    // gate, then the writer's queue. A failure ends the take (the take-ended handler
    // hears of it) before this returns.
    BufferOutcome processBuffer(std::span<int16_t> intBuffer, int32_t lngLen);

    void setTakeEnded(TakeEndedHandler handler) { m_takeEnded = std::move(handler); }
    // Called on the first dropout of a take and on every later one.
    void setDropoutsChanged(DropoutHandler handler) { m_dropoutsChanged = std::move(handler); }
    // Every buffer after the effects, written or not (monitoring, paused, waiting): what meters show.
    void setBufferSeen(BufferHandler handler) { m_bufferSeen = std::move(handler); }

    // What the display shows: the last buffer after the effects, the recorded time.
    std::span<const int16_t> waveData() const { return m_intWaveData; }
    int64_t recordedMs() const { return m_lngRecordedMS; }
    int32_t bytesPerSec() const { return m_lngBytesPerSec; }
    int16_t channels() const { return m_channels; }
    CaptureEngine::Dropouts dropouts() const;

    // Bytes in the take's file so far (or, after it, in the last take's), header included.
    int64_t fileBytes() const;
    // What the take is written as.
    FileType fileType() const { return m_type; }
    // Why the running WAV take has no record a later start could mend it from (the
    // state folder cannot be written, say); empty when it has one. The take runs all
    // the same, and the user should hear of it.
    const std::string& unmendableReason() const { return m_unmendable; }

    CaptureEngine& recorder() { return *m_clsRecorder; }
    EncoderWAV& encoder() { return *m_clsEncoder; }
    EncoderMedia& mediaEncoder() { return *m_clsMedia; }
    clsDSP& effects() { return *m_clsEffects; }
    // Test seam: file faults for both encoders from the next take on.
    void setFileFaults(const FileFaults& faults);
    // Test seam: the writer's queue for the next take.
    void setWriterQueue(std::chrono::milliseconds queued) { m_writerQueue = queued; }

private:
    // Posted to the session's own notice window.
    enum Notice : uint32_t {
        WM_TAKE_ENDED = win::WM_USER + 970, // a take ended on its own: monitoring follows
        WM_MONITORING_ENDED,                // the device failed while only monitoring
        WM_SOURCE_LOST,                     // one source of two went away
        WM_WRITER,                          // the writer's news: wParam the kind, lParam the take
        WM_START_FAILED,                    // an armed take could not start
    };
    // Frames a mixed block holds at most: about one capture buffer.
    static constexpr size_t kMixBlockFrames = 2560;

    // The only place the state changes; keeps the held bookkeeping with it.
    void enter(TakeState next);
    // The state the session rests in between takes.
    TakeState restingState() const;
    // Starts the armed or immediate take of m_plan.
    StartOutcome startPlanned();
    void onGotData(std::span<int16_t> intBuffer, int32_t lngLen);
    void onSecondData(std::span<int16_t> intBuffer, int32_t lngLen);
    void onSecondStopped(const std::string& reason);
    // Mixed blocks on to the take; final: the sources stopped, what both hold goes out.
    void drainMix(bool final);
    // What the source's engine counted lost since the mix last heard from it.
    uint64_t lostSinceLastPush(int source, const CaptureEngine& engine);
    // The other source goes on alone.
    void loseSource(int source, const std::string& reason);
    void deliverLostSources();
    // The selected entry's source or sources; false with captureError() set.
    bool startCapture(int32_t rateHz, int16_t channels);
    // Every buffer captured before reaches the take; false when a device did not answer.
    bool stopCapture();
    std::string captureError() const { return m_captureError; }
    std::string stopProblem() const;
    CaptureEngine::Dropouts engineDropouts() const;
    // Ends the take now and tells the take-ended handler once its file is complete.
    void endOnItsOwn(TakeEnd end, std::string reason);
    void onWriterNotice(int kind);
    void deliverEndedTakes();
    BufferOutcome encodeBuffer(std::span<int16_t> intBuffer, int32_t lngLen);
    // Hands samples to the writer, within the take's length.
    BufferOutcome write(std::span<const int16_t> samples);
    // The sound gate's part of a buffer: what of it (and of the pre-roll) goes to the file.
    BufferOutcome writeVoiced(std::span<const int16_t> samples);
    // Restarts monitoring after a take; off with the reason when the device refuses.
    void resumeMonitoring();
    void endMonitoring(const std::string& reason);
    void onDeviceStopped(const std::string& reason);
    // Opens the take's file with the encoder its type needs; empty when it opened, else why not.
    std::optional<std::string> openEncoder(const TakeSettings& settings);
    // The take's path no longer names the file it wrote.
    bool fileWasMoved() const;
    // Stops the device, hands the file to the writer to complete, and sums the take up
    // as far as it can without the file.
    void finish(TakeEnd end, std::string reason);
    // The rest of the summary, once the writer has completed the file.
    TakeSummary completeSummary();
    void noteDropouts();
    void applyPlanMixer();

    const TakeClock& m_clock;
    std::unique_ptr<CaptureEngine> m_clsRecorder;
    std::unique_ptr<CaptureEngine> m_second; // the pair's second source, while capturing it
    std::unique_ptr<CaptureEngine> m_retiredSecond; // stopped, kept until no handler of it can be running
    SourceMix m_mix;
    bool m_mixing = false;       // two sources are captured and mixed
    bool m_drainingMix = false;  // blocks are on their way: a buffer meanwhile only joins the mix
    std::vector<int16_t> m_mixBlock;
    std::vector<std::string> m_sourceNames;
    float m_gains[2] = {1.0f, 1.0f};
    int64_t m_mixLost[2] = {0, 0}; // each engine's frames lost, as the mix was told
    std::vector<SourceLoss> m_losses;        // of the running take
    std::vector<SourceLoss> m_lossesToTell;  // for the handler, from the message loop
    SourceLostHandler m_sourceLostHandler;
    std::string m_captureError;
    std::string m_stopProblemSecond;
    CaptureEngine::Dropouts m_secondDropouts; // of a second source already stopped
    std::unique_ptr<EncoderWAV> m_clsEncoder;
    std::unique_ptr<EncoderMedia> m_clsMedia;
    Encoder* m_encoder = nullptr;    // the take's: one of the two above
    FileType m_type = FileType::Wav;
    std::unique_ptr<TakeWriter> m_writer;
    std::chrono::milliseconds m_writerQueue = kWriterQueue;
    std::unique_ptr<clsDSP> m_clsEffects;
    SoundGate m_gate;
    TakeRecordFile m_takeRecord; // lets the next start mend the file if this process dies mid-take
    std::string m_unmendable;
    TakeEndedHandler m_takeEnded;
    DropoutHandler m_dropoutsChanged;
    BufferHandler m_bufferSeen;
    MonitoringEndedHandler m_monitoringEnded;
    StartFailedHandler m_startFailed;
    DiskSlowHandler m_diskSlowHandler;

    TakeState m_state = TakeState::Idle;
    int32_t m_device = 0; // the engine's own choice until a front end says
    TakePlan m_plan;      // of the armed or running take
    std::optional<int64_t> m_lengthFrames;
    std::optional<std::chrono::steady_clock::time_point> m_startSteady; // an armed take starts then...
    std::optional<std::chrono::system_clock::time_point> m_startWall;   // ...or then
    std::optional<std::chrono::system_clock::time_point> m_stopWall;    // the running take ends then
    bool m_mixerSet = false;     // setMixer() changed it: the user's is below
    int32_t m_lineBefore = -1;
    int32_t m_volumeBefore = -1;
    uint32_t m_takeSerial = 0;   // tells a late notice of an earlier take's writer from this one's
    std::vector<std::pair<TakeEnd, std::string>> m_ownEnds; // ended on their own: monitoring follows from the loop

    std::vector<int16_t> m_intWaveData;
    std::vector<StartOutcome> m_failedStarts;  // armed takes that could not start; told from the loop
    win::Hwnd m_noticeWnd = win::NullHwnd;
    dev_t m_fileDevice = 0; // which file the take writes: a path that names another at the stop lost it
    ino_t m_fileInode = 0;
    std::string m_path;
    bool m_finishing = false;
    bool m_saving = false;           // the writer completes the last take's file
    bool m_diskSlow = false;
    TakeSummary m_pending;           // of the take being completed
    int32_t m_pendingRate = 0;
    int16_t m_channels = 2;
    int64_t m_lngRecordedMS = 0;
    int32_t m_lngBytesPerSec = 0;
    int64_t m_bytesRecorded = 0; // the recorded time is derived from this total, so it never drifts
    int64_t m_lastFileBytes = 0; // of the last take, once complete
    int64_t m_dropoutsSeen = 0;

    bool m_monitoring = false;       // the user's: runs whenever no take needs the device otherwise
    int32_t m_captureRate = 0;       // of the running device
    int16_t m_captureChannels = 0;
    std::string m_monitorEndReason;  // the device failed while monitoring; told from the message loop

    CaptureEngine::Dropouts m_dropoutBase;  // the engine's count that is not this take's
    CaptureEngine::Dropouts m_heldAt;       // the engine's count when the hold began

    std::optional<VoiceStart> m_voice; // for start()
};

} // namespace tarvendo
