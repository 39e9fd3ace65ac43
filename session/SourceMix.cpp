#include "SourceMix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvendo {
namespace {

constexpr size_t kHalf = SincInterpolator::kHalf;
// The controller: offset e (s) and rate correction u = -(kP e + I), I' = kI e. Its natural
// frequency sqrt(kI) = 0.25 rad/s, damping kP / (2 sqrt(kI)) = 1. I starts from the rate
// the offset moved at while whole frames were read, so the correction begins near the
// clocks' real difference and the offset comes back without a jolt.
constexpr double kP = 0.5;
constexpr double kI = 0.0625;
// How fast the ratio may change, per second.
constexpr double kSlewPerSecond = 3e-3;
// How fast the read point walks to a whole frame before reading whole frames again.
constexpr double kLandingRatio = 1e-5;

int16_t saturated(float value)
{
    return static_cast<int16_t>(std::lrint(std::clamp(value, -32768.0f, 32767.0f)));
}

} // namespace

void SourceMix::prepare(uint32_t rateHz, int16_t channels, size_t blockFrames)
{
    m_rateHz = rateHz;
    m_channels = channels;
    m_blockFrames = std::max<size_t>(blockFrames, 1);
    m_headroomFrames = kHalf + rateHz; // a second between the two starts at most
    const size_t capacity = m_headroomFrames + 3 * size_t(rateHz) + 4 * m_blockFrames + 2 * kHalf;
    for (Source& s : m_sources) {
        const float gain = s.gain;
        s = Source{};
        s.gain = gain;
        s.data.assign(capacity * size_t(channels), 0);
        s.read = s.end = m_headroomFrames;
    }
    m_started = false;
    m_hasEpoch = false;
    m_ratio = 1.0;
    m_resampling = false;
    m_offset = 0.0;
    m_target = 0.0;
    m_settleSum = 0.0;
    m_settledFor = 0.0;
    m_wholeFrom = 0.0;
    m_wholeFor = 0.0;
    m_landing = 0;
    m_integral = 0.0;
}

double SourceMix::lateness(const Source& s) const
{
    return *std::min_element(s.late, s.late + std::max(s.lateCount, 1));
}

void SourceMix::noteLateness(Source& s, double value)
{
    s.late[s.lateNext] = value;
    s.lateNext = (s.lateNext + 1) % kLateWindow;
    s.lateCount = std::min(s.lateCount + 1, kLateWindow);
}

void SourceMix::setGain(int source, float gain)
{
    m_sources[size_t(source)].gain = std::isfinite(gain) ? std::clamp(gain, TakeRanges::sourceGain.lowest, kMaxGain) : 1.0f;
}

double SourceMix::secondsOf(Clock::time_point at)
{
    if (!m_hasEpoch) {
        m_epoch = at;
        m_hasEpoch = true;
    }
    return std::chrono::duration<double>(at - m_epoch).count();
}

bool SourceMix::makeRoom(Source& s, size_t frames)
{
    const size_t capacity = s.data.size() / size_t(m_channels);
    if (s.end + frames <= capacity)
        return true;
    // Down to the interpolator's history before the read head.
    const size_t keep = s.read >= kHalf ? s.read - kHalf : 0;
    if (keep > 0) {
        const size_t ch = size_t(m_channels);
        std::memmove(s.data.data(), s.data.data() + keep * ch, (s.end - keep) * ch * sizeof(int16_t));
        s.read -= keep;
        s.end -= keep;
    }
    return s.end + frames <= capacity;
}

void SourceMix::fill(Source& s, size_t frames)
{
    if (frames == 0 || !makeRoom(s, frames))
        return;
    const size_t ch = size_t(m_channels);
    std::fill_n(s.data.begin() + std::ptrdiff_t(s.end * ch), frames * ch, int16_t(0));
    s.end += frames;
    s.filled += int64_t(frames);
    s.timeline += frames;
}

void SourceMix::push(int source, std::span<const int16_t> samples, std::optional<Clock::time_point> firstFrameAt,
                     std::optional<std::chrono::microseconds> latency, uint64_t lostBefore)
{
    if (!isPrepared() || source < 0 || source >= kSources)
        return;
    Source& s = m_sources[size_t(source)];
    if (s.ended)
        return;
    const size_t ch = size_t(m_channels);
    size_t frames = samples.size() / ch;
    int32_t loudest = 0;
    for (const int16_t v : samples.first(frames * ch))
        loudest = std::max(loudest, std::abs(int32_t(v)));
    s.peak = std::min<int32_t>(int32_t(std::lround(loudest * double(s.gain))), 32768);

    const bool timed = firstFrameAt.has_value();
    const double at = timed ? secondsOf(*firstFrameAt) : 0.0;
    s.started = true;
    size_t skip = 0;
    if (lostBefore > 0) {
        const uint64_t covered = std::min(lostBefore, s.stallFilled);
        s.stallFilled -= covered;
        fill(s, size_t(lostBefore - covered));
    }
    if (timed && s.timed && m_started && s.stallFilled > 0) {
        const double jump = at - (lateness(s) + double(s.timeline) / m_rateHz);
        if (jump < -kJumpSeconds) {
            // Its time was filled with silence meanwhile.
            skip = std::min<size_t>(frames, s.stallFilled);
            s.stallFilled -= skip;
        }
        s.sinceStall += frames;
        if (double(s.sinceStall) > kCreditSeconds * m_rateHz)
            s.stallFilled = 0;
    }
    s.pushed += frames;
    s.leftOut += int64_t(skip);
    if (latency && !m_started) {
        s.latencySum += std::chrono::duration<double>(*latency).count();
        ++s.latencyCount;
    }
    const size_t kept = frames - skip;
    if (kept > 0 && makeRoom(s, kept)) {
        std::copy_n(samples.begin() + std::ptrdiff_t(skip * ch), kept * ch, s.data.begin() + std::ptrdiff_t(s.end * ch));
        s.end += kept;
        s.timeline += kept;
    } else if (kept > 0) {
        s.leftOut += int64_t(kept); // nobody takes blocks out: the FIFO holds seconds already
    }
    if (timed && kept > 0) {
        // The delivered frames end at at + frames / rate; the timeline ends there too.
        noteLateness(s, at + double(frames) / m_rateHz - double(s.timeline) / m_rateHz);
        s.timed = true;
    }
}

void SourceMix::end(int source)
{
    if (source >= 0 && source < kSources)
        m_sources[size_t(source)].ended = true;
}

bool SourceMix::readyToStart(bool final) const
{
    const Source& a = m_sources[0];
    const Source& b = m_sources[1];
    const auto enough = [this](const Source& s) { return s.ended || double(s.pushed) >= kAlignSeconds * m_rateHz; };
    const auto waitedFor = [this](const Source& s) { return double(s.pushed) >= kStartWaitSeconds * m_rateHz; };
    if (final || (enough(a) && enough(b)))
        return a.started || b.started || a.ended || b.ended;
    // A source that sends nothing must not hold the other back for long.
    return (waitedFor(a) && !b.started) || (waitedFor(b) && !a.started);
}

void SourceMix::start()
{
    m_started = true;
    Source& a = m_sources[0];
    Source& b = m_sources[1];
    if (!a.timed || !b.timed)
        return; // by arrival: nothing to go by
    // When each source's frame 0 was captured: the later one waits in silence for the other.
    double difference = lateness(b) - lateness(a);
    if (a.latencyCount > 0 && b.latencyCount > 0)
        difference -= b.latencySum / b.latencyCount - a.latencySum / a.latencyCount;
    Source& later = difference > 0 ? b : a;
    Source& earlier = difference > 0 ? a : b;
    size_t lead = size_t(std::llround(std::abs(difference) * m_rateHz));
    const size_t room = m_headroomFrames - kHalf;
    if (lead > room) {
        // More than a second apart: the earlier one's first frames have no partner.
        const size_t drop = std::min(lead - room, earlier.end - earlier.read);
        earlier.read += drop;
        earlier.leftOut += int64_t(drop);
        lead = room;
    }
    later.read -= lead;
    later.filled += int64_t(lead);
}

size_t SourceMix::available(int source) const
{
    const Source& s = m_sources[size_t(source)];
    if (source == 0 || !m_resampling) {
        // Source 1 keeps the interpolator's lookahead in hand even while it is not needed,
        // so reading between samples can begin at any block.
        const size_t reserve = source == 0 ? 0 : kHalf;
        return s.end > s.read + reserve ? s.end - s.read - reserve : 0;
    }
    const double room = double(s.end) - double(kHalf) - double(s.read) - s.fraction;
    return room > 0 ? size_t(std::ceil(room / m_ratio)) : 0;
}

double SourceMix::readTime(int source) const
{
    const Source& s = m_sources[size_t(source)];
    return lateness(s) + (double(s.timeline) - double(s.end - s.read) + s.fraction) / m_rateHz;
}

void SourceMix::readWholeFramesAgain()
{
    Source& b = m_sources[1];
    m_resampling = false;
    m_landing = 0;
    m_ratio = 1.0;
    m_integral = 0.0;
    // Half a sample at most: 11 microseconds at 44.1 kHz.
    if (b.fraction >= 0.5)
        ++b.read;
    b.fraction = 0.0;
}

void SourceMix::steer(size_t frames)
{
    const double dt = double(frames) / m_rateHz;
    const double offset = readTime(1) - readTime(0);
    if (m_sources[0].lateCount < kLateWindow || m_sources[1].lateCount < kLateWindow) {
        // Each source's times are the earliest of its pushes so far: until the window is
        // full they only come down, which a target taken now would read as drift.
        m_offset = offset;
        return;
    }
    if (m_settledFor < kSettleSeconds) {
        // The start's own offset, whatever the first times said: equal clocks keep it.
        m_settleSum += offset * dt;
        m_settledFor += dt;
        m_offset = m_settleSum / m_settledFor;
        m_target = m_offset;
        m_wholeFrom = 0.0;
        m_wholeFor = m_settledFor / 2; // the target stands for the settling's middle
        return;
    }
    m_offset += std::min(1.0, dt / kSmoothSeconds) * (offset - m_offset);
    const double error = m_offset - m_target;
    m_wholeFor += dt;
    if (!m_resampling) {
        if (std::abs(error) > kDeadbandSeconds) {
            m_resampling = true;
            // With whole frames read the offset moves at the clocks' difference.
            m_integral = std::clamp((error - m_wholeFrom) / m_wholeFor, -kMostCorrection, kMostCorrection);
        }
    } else if (m_landing != 0 || (std::abs(error) < kLockSeconds && std::abs(m_integral) < kLockRatio)) {
        // Back to whole frames: the read point first walks to the nearest one, a hundred
        // thousandth of a frame a frame, so the signal never jumps.
        Source& b = m_sources[1];
        if (m_landing == 0)
            m_landing = b.fraction < 0.5 ? -1 : 1;
        const double step = kLandingRatio * double(frames);
        if ((m_landing < 0 && b.fraction <= step) || (m_landing > 0 && b.fraction + step >= 1.0)) {
            m_landing = 0;
            readWholeFramesAgain();
            m_wholeFrom = error;
            m_wholeFor = 0.0;
        } else {
            m_ratio = 1.0 + m_landing * kLandingRatio;
        }
        return;
    }
    if (!m_resampling)
        return;
    // Source 1's read head later than source 0's: it was read too fast.
    m_integral = std::clamp(m_integral + kI * error * dt, -kMostCorrection, kMostCorrection);
    // The ratio moves smoothly: a sudden change would bend the signal's phase audibly.
    const double wanted = 1.0 - std::clamp(kP * error + m_integral, -kMostCorrection, kMostCorrection);
    m_ratio += std::clamp(wanted - m_ratio, -kSlewPerSecond * dt, kSlewPerSecond * dt);
}

size_t SourceMix::pull(std::span<int16_t> out, bool final)
{
    if (!isPrepared())
        return 0;
    if (!m_started) {
        if (!readyToStart(final))
            return 0;
        start();
    }
    const size_t ch = size_t(m_channels);
    const size_t want = std::min(m_blockFrames, out.size() / ch);
    Source& b = m_sources[1];
    if (final && !b.ended && !b.lookaheadFilled) {
        // Nothing more comes: what follows the last frame is silence, so all of it is read.
        b.lookaheadFilled = true;
        fill(b, kHalf);
        b.filled -= int64_t(kHalf);
    }
    // Source 1 on its own clock once source 0 is spent.
    if (m_sources[0].ended && m_sources[0].end == m_sources[0].read && m_resampling)
        readWholeFramesAgain();

    size_t frames[kSources] = {available(0), available(1)};
    bool filled = false;
    if (!final) {
        for (int i = 0; i < kSources; ++i) {
            Source& s = m_sources[size_t(i)];
            const int other = 1 - i;
            const bool otherAhead = double(frames[other]) >= kStallSeconds * m_rateHz;
            // Silence where a source ended, or while it stalls and the other runs far ahead.
            if (frames[i] < want && (s.ended || (otherAhead && !m_sources[size_t(other)].ended))) {
                if (!s.ended && !s.timed && m_sources[size_t(other)].timed) {
                    // Its timeline begins where the other's read head is now.
                    s.lateCount = 0;
                    noteLateness(s, readTime(other) - (double(s.timeline) - double(s.end - s.read)) / m_rateHz);
                    s.timed = true;
                }
                const double perFrame = i == 1 && m_resampling ? m_ratio : 1.0;
                const size_t silence = size_t(std::ceil(double(want - frames[i]) * perFrame)) + 1;
                fill(s, silence);
                if (!s.ended) {
                    s.stallFilled += silence;
                    s.sinceStall = 0;
                }
                frames[i] = available(i);
                filled = filled || !s.ended;
            }
        }
    }
    size_t n = want;
    bool anyLive = false;
    for (int i = 0; i < kSources; ++i) {
        if (!m_sources[size_t(i)].ended) {
            n = std::min(n, frames[i]);
            anyLive = true;
        }
    }
    if (!anyLive || final) {
        // What is left of the sources that ended: the longer one, the other silent.
        if (!anyLive)
            n = std::min(want, std::max(frames[0], frames[1]));
        for (int i = 0; i < kSources; ++i) {
            if (m_sources[size_t(i)].ended && frames[i] < n) {
                fill(m_sources[size_t(i)], n - frames[i] + (i == 1 ? kHalf + 1 : 0));
                frames[i] = available(i);
            }
        }
        n = std::min({n, frames[0], frames[1]});
    }
    if (n == 0 || (!final && n < want))
        return 0;

    const bool bothRunning = !m_sources[0].ended && !b.ended && m_sources[0].timed && b.timed && !filled;
    if (bothRunning)
        steer(n);

    const Source& a = m_sources[0];
    const int16_t* first = a.data.data() + a.read * ch;
    const int16_t* second = b.data.data() + b.read * ch;
    const float g0 = a.gain;
    const float g1 = b.gain;
    if (!m_resampling) {
        for (size_t i = 0; i < n * ch; ++i)
            out[i] = saturated(g0 * float(first[i]) + g1 * float(second[i]));
        b.read += n;
    } else {
        for (size_t k = 0; k < n; ++k) {
            const double position = b.fraction + double(k) * m_ratio;
            const auto whole = static_cast<size_t>(position);
            const double fraction = position - double(whole);
            const int16_t* window =
                second + (std::ptrdiff_t(whole) + 1 - std::ptrdiff_t(kHalf)) * std::ptrdiff_t(ch);
            SincInterpolator::Taps taps;
            m_interpolator.tapsAt(fraction, taps);
            for (size_t c = 0; c < ch; ++c) {
                const float value = SincInterpolator::apply(taps, window + c, std::ptrdiff_t(ch));
                out[k * ch + c] = saturated(g0 * float(first[k * ch + c]) + g1 * value);
            }
        }
        const double next = b.fraction + double(n) * m_ratio;
        const auto whole = static_cast<size_t>(next);
        b.read += whole;
        b.fraction = next - double(whole);
    }
    m_sources[0].read += n;
    return n;
}

} // namespace tarvendo
