#pragma once
#include "AcceptedRates.h"
#include "CaptureEngine.h"
#include "EncoderMedia.h"
#include "EncoderWAV.h"
#include "FileType.h"
#include "SourceMix.h"
#include "TakeRecord.h"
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

// What one take is asked to be.
struct TakeSettings {
    std::string outputPath; // "-": standard output
    // WAV goes through the WAV encoder and its chosen format; the others are written
    // at `quality` through the media encoder.
    FileType type = FileType::Wav;
    FileQuality quality;
    int32_t samplerateHz = 44100;
    int16_t channels = 2;
    // Replace an existing non-empty output file; without it such a file stops the start.
    bool overwrite = false;
    // Frames the file takes at most: the buffer that reaches the limit is written up
    // to it and nothing after it. None: until stopped.
    std::optional<int64_t> frameLimit;
};

// Why a start did not begin a take. Every step before DeviceFailed leaves the
// disk and the device untouched; DeviceFailed and EncoderFailed leave the output
// file as it was unless the encoder had already created it (then it is removed
// only when it was new).
enum class StartStep {
    Ok,
    AlreadyRecording,
    NoOutputFile,
    BadRate,
    OutputExists,   // a non-empty file is there and overwrite was not asked for
    OutputUnusable, // not a regular file, or a folder that is not there
    DeviceFailed,
    EncoderFailed,
};

struct StartOutcome {
    StartStep step = StartStep::Ok;
    std::string reason; // for the user; empty when there is nothing more to say
    bool ok() const { return step == StartStep::Ok; }
};

// A take that starts on sound and waits again through long silences: it writes
// nothing while the input stays below the threshold for longer than the hold, and
// picks up at the first buffer above it with the pre-roll held meanwhile, so the
// first syllable is kept.
struct VoiceStart {
    double thresholdDbfs = -30.0; // a buffer whose peak reaches this is sound
    double holdSeconds = 2.0;     // silence kept in the file before it waits again
    double preRollSeconds = 0.5;  // written ahead of the sound that ends a wait

    // "DBFS[,SECONDS]": a threshold from -90 to 0 dBFS, a hold from 0 to 3600 s; false otherwise.
    static bool parse(const std::string& text, VoiceStart& voice);
};

// What became of one captured buffer on its way to the file.
enum class BufferOutcome { Ok, WriteFailed, SizeLimit, CodecFailed, DeviceStopped };

// How a take ended.
enum class TakeEnd { Stopped, WriteFailed, SizeLimit, CodecFailed, DeviceStopped };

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

// One owner for a take: the capture engine, the effects processor and the
// encoder, the start and stop sequences, the path of every captured buffer and
// the error policy. Needs no widget and no display: the window and the
// terminal recorder present its outcomes.
//
// Two sources: when the selected entry is a pair, the engine's second source is captured
// by an engine of its own (CaptureEngine::OpenSecondSource) and the two are mixed
// (SourceMix) before the effects, each at its own gain. Either can be lost mid-take: the
// take goes on with the other, and the source-lost handler and the summary say which and
// when. Both must open for a start; the one that cannot names itself in the reason.
//
// Threads: everything runs on the thread that pumps the capture engine's
// messages. A take that ends on its own (write error, size limit, codec
// failure, device lost) is finished at once, and the take-ended handler hears
// of it from a posted message, after the buffer path has returned: a presenter
// that opens a message box never runs inside the capture path.
class RecordingSession {
public:
    using TakeEndedHandler = std::function<void(const TakeSummary&)>;
    using DropoutHandler = std::function<void(const CaptureEngine::Dropouts&)>;
    // The samples of a buffer after the effects.
    using BufferHandler = std::function<void(std::span<const int16_t> samples)>;
    // Monitoring ended on its own (the device failed or went away); the reason for the user.
    using MonitoringEndedHandler = std::function<void(const std::string& reason)>;
    // A source of two went away and the other goes on; told from the message loop.
    using SourceLostHandler = std::function<void(const SourceLoss& loss)>;

    static constexpr int32_t kLowestRate = kLowestRateHz;
    static constexpr int32_t kHighestRate = kHighestRateHz;
    static constexpr bool isAcceptedRate(int32_t rateHz) { return tarvendo::isAcceptedRate(rateHz); }

    explicit RecordingSession(std::unique_ptr<CaptureEngine> engine);
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Device first, then the file: a start that fails leaves an existing file as it was.
    // While monitoring at the take's rate and channels the running device goes on into
    // the take with no gap; at another format it is opened afresh.
    StartOutcome start(const TakeSettings& settings);
    // Ends the take started last: every buffer captured before it is in the file.
    // Monitoring, when it was on, resumes on the take's device and format.
    TakeSummary stop();
    bool isRecording() const { return m_recording; }

    // Levels before the take: the device runs through the effects and the display's
    // samples with nothing written. Only DeviceFailed (or AlreadyRecording, BadRate)
    // can refuse it. Across a take it stays on.
    StartOutcome startMonitoring(int32_t rateHz, int16_t channels);
    void stopMonitoring();
    bool isMonitoring() const { return m_monitoring; }
    // The device delivers buffers: a take, monitoring, or both.
    bool isCapturing() const { return m_clsRecorder->IsRecording() || (m_second && m_second->IsRecording()); }

    // Sources being captured: 2 for a pair, else 1 (also when idle).
    int sourceCount() const { return m_mixing ? 2 : 1; }
    // The pair's sources as the user knows them; empty when one source is captured.
    const std::vector<std::string>& sourceNames() const { return m_sourceNames; }
    // Each source's gain in a two-source take, 0 to SourceMix::kMaxGain; kept across takes.
    void setSourceGain(int source, float gain);
    float sourceGain(int source) const { return m_gains[source == 1 ? 1 : 0]; }
    // The loudest sample of the source's last buffer, after its gain: 0 to 32768.
    int32_t sourcePeak(int source) const { return m_mixing ? m_mix.peak(source) : 0; }
    bool sourceLost(int source) const { return m_mixing && m_mix.hasEnded(source); }
    void setSourceLost(SourceLostHandler handler) { m_sourceLostHandler = std::move(handler); }
    // How the two sources' clocks stand (for tests and the benchmark).
    const SourceMix& mix() const { return m_mix; }
    void setMonitoringEnded(MonitoringEndedHandler handler) { m_monitoringEnded = std::move(handler); }

    // Pause and resume the running take: while paused nothing is written and the
    // recorded time stands, while the display goes on. False when no take runs.
    bool pause();
    bool resume();
    bool isPaused() const { return m_recording && m_paused; }

    // For the next start; none: every buffer is written.
    void setVoiceStart(std::optional<VoiceStart> voice) { m_voice = voice; }
    const std::optional<VoiceStart>& voiceStart() const { return m_voice; }
    // A sound-started take is waiting for sound.
    bool waitingForSound() const { return m_recording && m_voiceWaiting; }

    // The per-buffer path, as the capture engine raises it: effects in place,
    // then the encoder in pieces of at most one second of input. A failure ends
    // the take (the take-ended handler hears of it) before this returns.
    BufferOutcome processBuffer(std::span<int16_t> intBuffer, int32_t lngLen);

    void setTakeEnded(TakeEndedHandler handler) { m_takeEnded = std::move(handler); }
    // Called on the first dropout of a take and on every later one.
    void setDropoutsChanged(DropoutHandler handler) { m_dropoutsChanged = std::move(handler); }
    // Every buffer after the effects, written or not (monitoring, paused, waiting): what meters show.
    void setBufferSeen(BufferHandler handler) { m_bufferSeen = std::move(handler); }
    // The take's frame limit is reached: stop() ends it with nothing lost.
    bool reachedFrameLimit() const { return m_frameLimit && m_bytesRecorded >= *m_frameLimit * 2 * m_channels; }

    // The typed rate as Hz: a whole number from kLowestRate to kHighestRate; false otherwise.
    static bool parseRate(const std::string& text, int32_t& rateHz);
    // A non-empty regular file is there: starting on it would replace a take.
    static bool holdsTake(const std::string& path);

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

private:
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
    // Finishes the take now and tells the take-ended handler later, from the message loop.
    void endOnItsOwn(TakeEnd end, std::string reason);
    void deliverEndedTakes();
    BufferOutcome encodeBuffer(std::span<int16_t> intBuffer, int32_t lngLen);
    // Hands samples to the file, within the frame limit.
    BufferOutcome write(std::span<const int16_t> samples);
    // The voice start's part of a buffer: what of it (and of the pre-roll) goes to the file.
    BufferOutcome writeVoiced(std::span<const int16_t> samples);
    void holdForPreRoll(std::span<const int16_t> samples);
    // Pause and voice waits share one bookkeeping: losses inside them are not the take's.
    void setHeld(bool held);
    // Restarts monitoring after a take; off with the reason when the device refuses.
    void resumeMonitoring();
    void endMonitoring(const std::string& reason);
    void onDeviceStopped(const std::string& reason);
    // The take's encoder failed: why, for the user.
    const std::string& encoderError() const;
    // Opens the take's file with the encoder its type needs; empty when it opened, else why not.
    std::optional<std::string> openEncoder(const TakeSettings& settings);
    // Captured frames the closed file holds.
    int64_t framesInFile(TakeEnd end, bool saved, int32_t rateHz) const;
    // The take's path no longer names the file it wrote.
    bool fileWasMoved() const;
    // Stops the device, closes the file and sums the take up.
    TakeSummary finish(TakeEnd end, std::string reason);
    void noteDropouts();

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
    FileType m_type = FileType::Wav; // the take's; decides which encoder writes it
    std::unique_ptr<clsDSP> m_clsEffects;
    TakeRecordFile m_takeRecord; // lets the next start mend the file if this process dies mid-take
    std::string m_unmendable;
    TakeEndedHandler m_takeEnded;
    DropoutHandler m_dropoutsChanged;
    BufferHandler m_bufferSeen;
    MonitoringEndedHandler m_monitoringEnded;
    std::optional<int64_t> m_frameLimit;

    std::vector<int16_t> m_intWaveData;
    std::vector<TakeSummary> m_endedTakes; // finished, their handler not yet called
    win::Hwnd m_noticeWnd = win::NullHwnd;
    dev_t m_fileDevice = 0; // which file the take writes: a path that names another at the stop lost it
    ino_t m_fileInode = 0;
    std::string m_path;
    bool m_recording = false;
    bool m_finishing = false;
    int16_t m_channels = 2;
    int64_t m_lngRecordedMS = 0;
    int32_t m_lngBytesPerSec = 0;
    int64_t m_bytesRecorded = 0; // the recorded time is derived from this total, so it never drifts
    int64_t m_dropoutsSeen = 0;

    bool m_monitoring = false;
    int32_t m_monitorRate = 0;
    int16_t m_monitorChannels = 0;
    std::string m_monitorEndReason; // the device failed while monitoring; told from the message loop

    bool m_paused = false;
    bool m_held = false;                    // paused or waiting for sound
    CaptureEngine::Dropouts m_dropoutBase;  // the engine's count that is not this take's
    CaptureEngine::Dropouts m_heldAt;       // the engine's count when the hold began

    std::optional<VoiceStart> m_voice;
    bool m_voiceWaiting = false;
    int64_t m_quietFrames = 0;    // below the threshold since the last sound
    int64_t m_holdFrames = 0;
    int32_t m_thresholdPeak = 0;  // a sample this loud is sound
    std::vector<int16_t> m_preRoll; // ring of the latest samples held while waiting
    size_t m_preRollStart = 0;
    size_t m_preRollFill = 0;
};

} // namespace tarvendo
