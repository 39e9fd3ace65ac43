#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvendo {

// A take that starts on sound and waits again through long silences: it writes
// nothing while the input stays below the threshold for longer than the hold, and
// picks up at the first buffer above it with the pre-roll held meanwhile, so the
// first syllable is kept.
struct VoiceStart {
    double thresholdDbfs = -30.0; // a buffer whose peak reaches this is sound
    double holdSeconds = 2.0;     // silence kept in the file before it waits again
    double preRollSeconds = 0.5;  // written ahead of the sound that ends a wait

    // "DBFS[,SECONDS]": a threshold from -90 to 0 dBFS, a hold from 0 to 3600 s
    // (TakeRanges in Ranges.h); false otherwise.
    static bool parse(const std::string& text, VoiceStart& voice);
};

// The gate of a sound-started take: decides, buffer by buffer, what of the
// captured samples goes to the file. Sound is a frame with a sample whose
// magnitude reaches the threshold on any channel. While waiting, buffers are held
// back and their latest preRollSeconds kept in a ring; a buffer with sound ends
// the wait and goes out whole after that pre-roll. The silence that follows the
// last sound is kept up to holdSeconds, cut inside the buffer where it reaches
// it, and then the gate waits again.
//
// Threads: none of its own; one thread at a time calls it (the session's
// capture path). Settings outside the accepted ranges never make it undefined:
// a threshold that is not a number acts as 0 dBFS, a hold or pre-roll that is
// not a number or negative as none, and neither goes past the longest hold.
class SoundGate {
public:
    // What of one buffer goes to the file, in order: up to two pieces of the held
    // pre-roll, then a part of the buffer. No piece is empty.
    struct Output {
        std::array<std::span<const int16_t>, 3> pieces;
        size_t count = 0;
        bool opened = false; // sound ended a wait in this buffer
        bool closed = false; // the silence reached the hold in this buffer: waiting again after pieces

        const std::span<const int16_t>* begin() const noexcept { return pieces.data(); }
        const std::span<const int16_t>* end() const noexcept { return pieces.data() + count; }
    };

    // Allocates (the pre-roll ring) and starts waiting: before a take, never per
    // buffer. Throws std::invalid_argument for a rate or channel count below 1.
    void prepare(const VoiceStart& settings, int32_t rateHz, int16_t channels);
    // Back to waiting with an empty pre-roll; allocates nothing.
    void reset() noexcept;
    // Interleaved samples; a part frame at the end goes where its buffer goes but
    // is never taken for sound. The spans into the pre-roll stay valid until the
    // next process or prepare; the buffer's own as long as the caller keeps it.
    // Allocates nothing.
    Output process(std::span<const int16_t> samples) noexcept;

    bool waiting() const noexcept { return m_waiting; }
    // As given to prepare.
    const VoiceStart& settings() const noexcept { return m_settings; }

private:
    void hold(std::span<const int16_t> samples) noexcept;

    VoiceStart m_settings;
    size_t m_channels = 1;
    int32_t m_thresholdPeak = 32767; // a sample this loud is sound
    int64_t m_holdFrames = 0;
    int64_t m_quietFrames = 0;       // below the threshold since the last sound
    bool m_waiting = true;
    std::vector<int16_t> m_preRoll;  // ring of the latest samples held while waiting
    size_t m_preRollStart = 0;
    size_t m_preRollFill = 0;
};

} // namespace tarvendo
