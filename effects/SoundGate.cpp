/*
 * Turns a decibel threshold and times in seconds into an integer peak and frame counts, then
 * splits captured buffers by where their last loud frame lies. While waiting, quiet buffers go
 * through hold into the ring; a loud one hands the ring out and empties it, so the ring holds
 * nothing while the gate is open. Output carries spans rather than copies, so no call may both
 * hand out ring pieces and write to the ring.
 */
#include "SoundGate.h"

#include "Ranges.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tarvendo {
namespace {

constexpr size_t kNone = size_t(-1);

// The last frame of interleaved samples with a sample at least `peak` loud; kNone when none is.
size_t lastLoudFrame(std::span<const int16_t> samples, size_t channels, int32_t peak) noexcept
{
    // Searching from the end stops at the frame that decides how much silence follows. The
    // division drops a part frame, and channels must not be 0.
    for (size_t f = samples.size() / channels; f-- > 0;) {
        for (size_t c = 0; c < channels; ++c) {
            if (std::abs(int32_t(samples[f * channels + c])) >= peak)
                return f;
        }
    }
    return kNone;
}

// Seconds as frames at the rate; not a number or negative: none.
int64_t framesOf(double seconds, int32_t rateHz) noexcept
{
    if (!(seconds > 0.0))
        return 0;
    // The cap comes before the multiplication, so even an infinite time gives a finite frame
    // count.
    return std::llround(std::min(seconds, TakeRanges::voiceHoldSeconds.highest) * rateHz);
}

} // namespace

// For example "-30,1.5" sets both values, while "-30" keeps the default hold. The caller's object
// is written only after everything has been accepted.
bool VoiceStart::parse(const std::string& text, VoiceStart& voice)
{
    const size_t comma = text.find(',');
    const std::string threshold = text.substr(0, comma);
    char* end = nullptr;
    VoiceStart parsed;
    parsed.thresholdDbfs = std::strtod(threshold.c_str(), &end);
    // Text left over after the number is refused. Empty text needs its own test, because strtod
    // then stops at the start, which is also the end.
    if (threshold.empty() || end != threshold.c_str() + threshold.size() ||
        !TakeRanges::voiceThresholdDbfs.contains(parsed.thresholdDbfs))
        return false;
    if (comma != std::string::npos) {
        const std::string hold = text.substr(comma + 1);
        parsed.holdSeconds = std::strtod(hold.c_str(), &end);
        if (hold.empty() || end != hold.c_str() + hold.size() || !TakeRanges::voiceHoldSeconds.contains(parsed.holdSeconds))
            return false;
    }
    voice = parsed;
    return true;
}

void SoundGate::prepare(const VoiceStart& settings, int32_t rateHz, int16_t channels)
{
    if (rateHz < 1 || channels < 1)
        throw std::invalid_argument("SoundGate: rate and channels must be at least 1");
    m_settings = settings;
    m_channels = size_t(channels);
    m_holdFrames = framesOf(settings.holdSeconds, rateHz);
    // Rounded up: a sample that reaches the threshold counts, whatever the rounding.
    const double peak = std::ceil(32768.0 * std::pow(10.0, settings.thresholdDbfs / 20.0));
    // At -30 dBFS the peak is 1036.2 rounded up to 1037. The lower bound of 1 keeps all-zero
    // samples from counting as sound, and the upper one lets a sample of 32767 reach 0 dBFS.
    m_thresholdPeak = std::isnan(peak) ? 32767 : int32_t(std::clamp(peak, 1.0, 32767.0));
    m_preRoll.assign(size_t(framesOf(settings.preRollSeconds, rateHz)) * m_channels, 0);
    // The ring may have changed size, so its old start and fill must not survive.
    reset();
}

void SoundGate::reset() noexcept
{
    m_waiting = true;
    m_quietFrames = 0;
    m_preRollStart = 0;
    m_preRollFill = 0;
}

SoundGate::Output SoundGate::process(std::span<const int16_t> samples) noexcept
{
    Output out;
    const auto add = [&out](std::span<const int16_t> piece) {
        if (!piece.empty())
            out.pieces[out.count++] = piece;
    };
    const int64_t frames = int64_t(samples.size() / m_channels);
    const size_t lastLoud = lastLoudFrame(samples, m_channels, m_thresholdPeak);
    if (m_waiting) {
        if (lastLoud == kNone) {
            hold(samples);
            return out;
        }
        // The pre-roll ends where this buffer begins: the file runs on unbroken.
        m_waiting = false;
        out.opened = true;
        const std::span<const int16_t> ring(m_preRoll);
        // The oldest samples run from the start index to the end of the storage, and the rest wrap
        // to its front: a full ring of 8 starting at 6 gives 6..7, then 0..5.
        const size_t tail = std::min(m_preRollFill, ring.size() - m_preRollStart);
        add(ring.subspan(m_preRollStart, tail));
        add(ring.first(m_preRollFill - tail));
        // Only the indexes are cleared; the samples the pieces point at stay in place until a
        // later call writes to the ring.
        m_preRollStart = 0;
        m_preRollFill = 0;
        m_quietFrames = frames - 1 - int64_t(lastLoud);
        add(samples);
        return out;
    }
    m_quietFrames = lastLoud == kNone ? m_quietFrames + frames : frames - 1 - int64_t(lastLoud);
    if (m_quietFrames < m_holdFrames || frames == 0) {
        add(samples);
        return out;
    }
    // The silence reaches the hold inside this buffer: keep it up to there, hold back the rest.
    const int64_t kept = std::clamp<int64_t>(frames - (m_quietFrames - m_holdFrames), 0, frames);
    // With a hold of 96000 frames, a 480-frame buffer that brings the silence to 96100 keeps 380
    // frames and holds back 100. The clamp to 0 matters when the opening buffer already ended in
    // more silence than the hold.
    add(samples.first(size_t(kept) * m_channels));
    m_waiting = true;
    out.closed = true;
    hold(samples.subspan(size_t(kept) * m_channels));
    return out;
}

void SoundGate::hold(std::span<const int16_t> samples) noexcept
{
    const size_t capacity = m_preRoll.size();
    if (capacity == 0)
        return;
    // Only the newest samples fit, so whatever the ring held is replaced.
    if (samples.size() >= capacity) {
        std::copy(samples.end() - std::ptrdiff_t(capacity), samples.end(), m_preRoll.begin());
        m_preRollStart = 0;
        m_preRollFill = capacity;
        return;
    }
    const size_t at = (m_preRollStart + m_preRollFill) % capacity;
    const size_t first = std::min(samples.size(), capacity - at);
    std::copy_n(samples.begin(), first, m_preRoll.begin() + std::ptrdiff_t(at));
    std::copy(samples.begin() + std::ptrdiff_t(first), samples.end(), m_preRoll.begin());
    m_preRollFill += samples.size();
    if (m_preRollFill > capacity) {
        // The start moves past the overwritten samples, using the fill before it is capped:
        // capacity 8, start 0, fill 6 and 4 new samples give start 2 and fill 8.
        m_preRollStart = (m_preRollStart + m_preRollFill - capacity) % capacity;
        m_preRollFill = capacity;
    }
}

} // namespace tarvendo
