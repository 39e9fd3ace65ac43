#pragma once
#include "EchoEffect.h"
#include "Ranges.h"
#include "EqualizerEffect.h"
#include "PhaserEffect.h"

#include <cstdint>
#include <span>

namespace tarvendo {

// Live effects processor: changes each captured buffer in place.
//
//   in --> amplifier --> echo --> phase shifter --> equaliser bands 0..N-1 --> out
//          (bit 4)       (bit 1)  (bit 2)           (bit 8)
//
// Each channel of a stereo buffer is its own signal: every effect keeps its
// state per channel, and the phaser's sweep advances once per frame. Each
// effect's state lives in its own member below and only its kernel touches
// it; an effect switched off keeps its state untouched until it is on again.
// Settings act from the next buffer; ProcessSamples allocates nothing and
// cannot throw.
class clsDSP {
public:
    // Bits of EffectsUsed.
    enum Effect : int32_t { Echo = 1, PhaseShift = 2, Amplify = 4, Equalizer = 8 };

    clsDSP();

    // Hz, 1 to 96000 (RaisedError 32000 otherwise); 0 until set.
    int32_t samplerate() const noexcept { return m_samplerateHz; }
    void setSamplerate(int32_t lngSR);

    // 1 mono or 2 stereo (RaisedError 32000 otherwise); 0 until set.
    int16_t Channels() const noexcept { return m_channels; }
    void setChannels(int16_t intCh);

    // Which effects run (Effect bits); other bits are kept and ignored.
    int32_t EffectsUsed() const noexcept { return m_effectsUsed; }
    void setEffectsUsed(int32_t ude) noexcept { m_effectsUsed = ude; }

    // Echo delay in ms, at most kMaxEchoLengthMs: a longer one is stored as
    // that maximum. One that gives no delay cells (0 or less) leaves samples unchanged.
    static constexpr int32_t kMaxEchoLengthMs = EffectRanges::echoLengthMs.highest;
    int32_t EchoLength() const noexcept { return m_echoLengthMs; }
    void setEchoLength(int32_t lngMS);

    // Level of each repeat, kept within -0.9 to 0.9.
    float EchoAmp() const noexcept { return m_echoAmp; }
    void setEchoAmp(float sngAmp);

    // Amplifier gain in dB.
    int32_t AmplifyDB() const noexcept { return m_amplifyDB; }
    void setAmplifyDB(int32_t lngVol) noexcept { m_amplifyDB = lngVol; }

    // Share of the all-pass chain's output.
    float PhaseShiftWet() const noexcept { return m_phaseWet; }
    void setPhaseShiftWet(float sng) noexcept;
    // Share of the input.
    float PhaseShiftDry() const noexcept { return m_phaseDry; }
    void setPhaseShiftDry(float sng) noexcept;
    // Share of the last output fed back into the chain.
    float PhaseShiftFeedback() const noexcept { return m_phaseFeedback; }
    void setPhaseShiftFeedback(float sng) noexcept;
    // Full up-and-down sweeps per second.
    float PhaseShiftSweepRate() const noexcept { return m_phaseSweepRateHz; }
    void setPhaseShiftSweepRate(float sng) noexcept;
    // Span of the sweep above its base, in octaves.
    float PhaseShiftSweepRange() const noexcept { return m_phaseSweepRangeOctaves; }
    void setPhaseShiftSweepRange(float sng) noexcept;
    // Base of the sweep in Hz; read back as set, but the sweep never starts below 1 Hz.
    float PhaseShiftFrequency() const noexcept { return m_phaseFrequencyHz; }
    void setPhaseShiftFrequency(float sng) noexcept;

    // Centre of band Index in Hz (0 until a rate is known); Index in 0..EqualizerBands-1.
    int32_t EqualizerBandFrequency(int32_t Index) const noexcept;
    // Gain of band Index in dB; setting re-designs that band only, and every
    // band's filter state carries on.
    float EqualizerBandGainDB(int32_t Index) const noexcept;
    void setEqualizerBandGainDB(int32_t Index, float gain_db) noexcept;

    // 1 to 10 (RaisedError 32000 otherwise); setting resets every band to 0 dB.
    int32_t EqualizerBands() const noexcept { return static_cast<int32_t>(m_equalizer.bandCount()); }
    void setEqualizerBands(int32_t lngBands);

    // Runs the enabled effects over interleaved samples; a trailing part frame is left as it is.
    void ProcessSamples(std::span<int16_t> intSamples) noexcept;

private:
    void InitEffects();
    void InitEcho();
    void InitPhaseShift() noexcept;
    void InitEqualizer() noexcept;

    // Settings, stored as given.
    int32_t m_samplerateHz = 0;
    int16_t m_channels = 0;
    int32_t m_effectsUsed = 0;
    int32_t m_echoLengthMs = 100;
    float m_echoAmp = 0.4f;
    int32_t m_amplifyDB = 3;
    float m_phaseDry = 1.0f;
    float m_phaseWet = 1.0f;
    float m_phaseFeedback = 0.5f;
    float m_phaseSweepRateHz = 1.0f;
    float m_phaseSweepRangeOctaves = 4.0f;
    float m_phaseFrequencyHz = 100.0f;

    // Working state, one member per effect.
    EchoEffect m_echo;
    PhaserEffect m_phaser;
    EqualizerEffect m_equalizer{7}; // EqualizerBands bands
};

} // namespace tarvendo
