#pragma once
#include "Ranges.h"
#include "SincInterpolator.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvendo {

// Two sources into one take, before the effects: a microphone and an output's monitor,
// each captured on its own stream and so on its own clock.
//
//   source 0 ──► FIFO ───────────────────────────────┐
//                                                    ├─► gain each, sum, saturate ─► block
//   source 1 ──► FIFO ──► read every `ratio` frames ─┘
//
// Time: each push says when its first frame was captured (by the steady clock), so every
// frame in a FIFO has a capture time. Those times come late by a millisecond or more now
// and then (the reader wakes after the data came): a source's times are the earliest of
// its last kLateWindow pushes against its frame count. The start lines both up: the
// source that began later is preceded by silence for the difference, measured over its
// first kAlignSeconds. A read's time is when the audio reached this program; each
// stream's latency before it was ready to read here (its mean over those first pushes)
// moves it back to when it was captured, for the start alone: the figures step by
// milliseconds as the server's timing updates come, too coarse to steer by.
//
// Losses: the stream says what it lost before each push (its overflows and holes, and
// what the wave input found missing against the steady clock), and that much silence
// goes first. Times alone cannot tell a loss: an output's monitor is handed on in bursts
// that come 50 ms late for a few pushes and then catch up. A source that falls
// kStallSeconds behind the other while delivering nothing gets silence meanwhile; what
// it then delivers for that time is left out, and a loss it tells within kCreditSeconds
// of its audio after counts that silence as already put in.
//
// Clocks: the offset between the two read heads' capture times is smoothed over
// kSmoothSeconds; its mean over kSettleSeconds, once both sources' windows of times are
// full, is the start's own and stays the target. While the offset stays within kDeadbandSeconds of it, source 1 is read a whole
// frame per frame: equal clocks pass through untouched, sample for sample. Beyond it a PI
// controller sets `ratio` (within 1 +- kMostCorrection) and source 1 is read between its
// samples (SincInterpolator), which holds the offset at the target however the clocks
// drift; once it is within kLockSeconds and the controller's rate within kLockRatio of
// equal, the read point walks to the nearest whole frame and reading goes on in whole
// frames. Nothing is dropped or repeated, and the signal never jumps.
//
// A source that ended (lost mid-take) is silence from the end of what it delivered on,
// and the other runs on alone; source 1 alone is read a whole frame per frame.
//
// prepare() allocates; push() and pull() allocate nothing. One thread.
class SourceMix {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kSources = 2;
    static constexpr float kMaxGain = TakeRanges::sourceGain.highest;

    static constexpr double kAlignSeconds = 0.25;
    static constexpr double kStartWaitSeconds = 1.0;
    static constexpr double kStallSeconds = 0.5;
    static constexpr double kJumpSeconds = 0.03;
    static constexpr double kCreditSeconds = 2.0;
    static constexpr double kSmoothSeconds = 0.5;
    static constexpr double kSettleSeconds = 1.0;
    static constexpr int kLateWindow = 24;
    static constexpr double kDeadbandSeconds = 0.002;
    static constexpr double kLockSeconds = 0.0005;
    static constexpr double kLockRatio = 20e-6;
    static constexpr double kMostCorrection = 0.005;

    // For a take at rateHz and channels, handed out in blocks of at most blockFrames.
    void prepare(uint32_t rateHz, int16_t channels, size_t blockFrames);
    bool isPrepared() const { return m_rateHz > 0; }

    // Within TakeRanges::sourceGain (0 to kMaxGain); 1 passes the source at its level.
    void setGain(int source, float gain);
    float gain(int source) const { return m_sources[size_t(source)].gain; }

    // The source's next frames (interleaved), when the first of them was captured when
    // the stream knows it, the stream's latency as it last said, and the frames it lost
    // since its last push (before these).
    void push(int source, std::span<const int16_t> samples, std::optional<Clock::time_point> firstFrameAt,
              std::optional<std::chrono::microseconds> latency = std::nullopt, uint64_t lostBefore = 0);
    // The source delivers no more.
    void end(int source);
    bool hasEnded(int source) const { return m_sources[size_t(source)].ended; }

    // Writes the next mixed block into out and returns its frames: a whole block once
    // both sources hold it (or the one left does), else 0. final: the sources stop now,
    // so what both hold goes out, in blocks as long as there is any.
    size_t pull(std::span<int16_t> out, bool final = false);

    // The loudest sample of the source's last push, after its gain: 0 to 32768.
    int32_t peak(int source) const { return m_sources[size_t(source)].peak; }

    // How the clocks stand: source 1's frames read per frame of source 0 (exactly 1 while
    // whole frames are read), whether it is read between samples, the smoothed offset
    // between the two against the start's (source 1's read head later: positive), and the frames of silence
    // put in for a source's losses and stalls, and of its audio left out after a stall.
    double ratio() const { return m_ratio; }
    bool isResampling() const { return m_resampling; }
    double offsetSeconds() const { return m_offset - m_target; }
    int64_t framesFilled(int source) const { return m_sources[size_t(source)].filled; }
    int64_t framesLeftOut(int source) const { return m_sources[size_t(source)].leftOut; }

private:
    struct Source {
        std::vector<int16_t> data; // frames [read - SincInterpolator::kHalf, end) are kept
        size_t read = 0;           // the next frame read (its whole part, for source 1)
        double fraction = 0.0;     // source 1: how far past `read` the next frame is read
        size_t end = 0;            // one past the last frame written
        bool started = false;
        bool ended = false;
        bool timed = false;        // its frames' capture times are known
        // Capture time (seconds from m_epoch) of timeline frame 0, as each of the last pushes
        // put it: the earliest stands. The timeline counts what went into the FIFO after
        // the start's silence: pushed frames kept, and silence for losses and stalls.
        double late[kLateWindow] = {};
        int lateCount = 0;
        int lateNext = 0;
        uint64_t timeline = 0;
        uint64_t pushed = 0;       // frames pushed, as the stream delivered them
        double latencySum = 0.0;   // seconds, over the pushes before the start
        int latencyCount = 0;
        int32_t peak = 0;
        float gain = 1.0f;
        int64_t filled = 0;
        int64_t leftOut = 0;
        uint64_t stallFilled = 0;  // silence put in while it stalled, that its late audio or a loss may still cover
        uint64_t sinceStall = 0;   // frames pushed since it last stalled
        bool lookaheadFilled = false; // the final pull put the interpolator's lookahead behind the last frame
    };

    double secondsOf(Clock::time_point at);
    // Room for `frames` more at the end; false when the FIFO is full even after moving down.
    bool makeRoom(Source& s, size_t frames);
    void fill(Source& s, size_t frames);
    bool readyToStart(bool final) const;
    void start();
    // Output frames the source can give now.
    size_t available(int source) const;
    double readTime(int source) const;
    // When the source's timeline frame 0 was captured.
    double lateness(const Source& s) const;
    void noteLateness(Source& s, double value);
    void steer(size_t frames);
    void readWholeFramesAgain();

    SincInterpolator m_interpolator;
    Source m_sources[kSources];
    uint32_t m_rateHz = 0;
    int16_t m_channels = 2;
    size_t m_blockFrames = 0;
    size_t m_headroomFrames = 0; // silence that may go before a source's first frame
    bool m_started = false;
    bool m_hasEpoch = false;
    Clock::time_point m_epoch{};
    double m_ratio = 1.0;
    bool m_resampling = false;
    double m_offset = 0.0;   // smoothed, seconds
    double m_target = 0.0;   // the offset the start settled on
    double m_settleSum = 0.0;
    double m_settledFor = 0.0; // seconds of output the target has been taken over
    double m_integral = 0.0; // the controller's estimate of the rates' difference
    double m_wholeFrom = 0.0; // the error when whole frames were read again, and for how long since
    double m_wholeFor = 0.0;
    int m_landing = 0;        // -1 or 1 while the read point walks down or up to a whole frame
};

} // namespace tarvendo
