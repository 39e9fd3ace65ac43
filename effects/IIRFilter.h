#pragma once
#include "SampleMath.h"

#include <cstdint>
#include <span>

namespace tarvendo {

// Second-order recursive filter (audio-EQ-cookbook designs) for 16-bit or 8-bit blocks.
//
//   x --(/32767)--> b0 + b1 z^-1 + b2 z^-2 / 1 + a1 z^-1 + a2 z^-2 --> saturate --> y
//
// Coefficients and state are stored as floats, the arithmetic between them is
// done in doubles. One state per filter: consecutive blocks form one signal.
class IIRFilter {
public:
    // Designs understood by CreateBiquadIIR.
    enum Type : int32_t { LowPass = 0, HighPass = 1, BandPass = 2, Peaking = 3 };

    // While false, blocks pass unchanged and the state is kept.
    bool Enabled() const noexcept { return m_enabled; }
    void setEnabled(bool blnVal) noexcept { m_enabled = blnVal; }

    // Bandwidth in octaves; setting re-designs (once a rate is known) and clears the state.
    float Bandwidth() const noexcept { return m_bandwidthOctaves; }
    void setBandwidth(float sngVal) noexcept;

    int32_t IIRType() const noexcept { return m_type; }

    // Gain in dB, used by the peaking design only; setting re-designs.
    float GainDB() const noexcept { return m_gainDB; }
    void setGainDB(float sngVal) noexcept;

    // Centre or corner frequency in Hz; setting re-designs.
    float Frequency() const noexcept { return m_frequencyHz; }
    void setFrequency(float sngVal) noexcept;

    // Sample rate in Hz; setting re-designs when positive.
    int32_t samplerate() const noexcept { return m_samplerateHz; }
    void setSamplerate(int32_t lngVal) noexcept;

    // Unsigned 8-bit samples centred on 128, filtered in place.
    void ProcessSamples_8bit(std::span<uint8_t> btSamples) noexcept;
    // Signed 16-bit samples, filtered in place.
    void ProcessSamples_16bit(std::span<int16_t> intSamples) noexcept;

    // Stores all five settings, designs the filter and clears its state.
    // A type outside 0..3 gives all-zero coefficients (silence). Where the
    // bandwidth term has no finite value (a centre at 0 Hz or at half the
    // rate) the design is taken with zero bandwidth.
    void CreateBiquadIIR(int32_t type, float dBGain, float freqHz, float srateHz, float bwOctaves) noexcept;

    // One 16-bit sample through the filter, whatever Enabled says: the step
    // ProcessSamples_16bit takes for each sample, for owners that interleave
    // several filters.
    int16_t filterSample(int16_t s) noexcept
    {
        return static_cast<int16_t>(sample::unitToSample(step(sample::toUnit(s))));
    }

    // The recurrence's normalised coefficients and its state:
    //   y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2
    struct Coefficients {
        float b0, b1, b2, a1, a2;
    };
    struct State {
        float x1, x2, y1, y2;
    };
    Coefficients coefficients() const noexcept { return {b0, b1, b2, a1, a2}; }
    State state() const noexcept { return {x1, x2, y1, y2}; }

private:
    // Runs the recurrence on a normalised input; returns the output as stored.
    double step(double x) noexcept
    {
        // Widen before multiplying: float * float would round in float.
        const double y = double{b0} * x + double{b1} * x1 + double{b2} * x2 - double{a1} * y1 - double{a2} * y2;
        x2 = x1;
        x1 = static_cast<float>(x);
        y2 = y1;
        y1 = static_cast<float>(y);
        return y1;
    }
    void Recalculate() noexcept;

    float b0 = 0, b1 = 0, b2 = 0;
    float a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0;
    float y1 = 0, y2 = 0; // unclipped
    int32_t m_samplerateHz = 0;
    int32_t m_type = 0;
    float m_gainDB = 0;
    float m_frequencyHz = 0;
    float m_bandwidthOctaves = 0;
    bool m_enabled = true;
};

} // namespace tarvendo
