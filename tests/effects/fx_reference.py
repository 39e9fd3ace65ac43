"""Plain reference of the live effects, written for checking fx_file.

Every channel is treated as its own mono signal with its own copy of every
effect, and every effect runs over the whole signal before the next one
starts: the simplest reading of the processing rules, with none of the
production code's batching. Stored values are 32-bit floats (f32), the
arithmetic between them is Python's double precision, and round() rounds
halves to even, as the processor does.
"""

import math
from array import array

_f32 = array("f", [0.0])

def f32(value):
    """value rounded to the 32-bit float it is stored as."""
    _f32[0] = value
    return _f32[0]


PI_F = f32(3.1415927)
TWO_PI_F = f32(6.2831855)
LN2_F = f32(0.6931472)


def clip_sample(v):
    if v > 32767:
        return 32767
    if v < -32768:
        return -32768
    if v != v:
        return 0
    return round(v)


class Biquad:
    """Audio-EQ-cookbook biquad with float coefficients and state."""

    def __init__(self):
        self.b0 = self.b1 = self.b2 = self.a1 = self.a2 = 0.0
        self.x1 = self.x2 = self.y1 = self.y2 = 0.0

    def design(self, kind, gain_db, freq, srate, bw):
        gain_db, freq, srate, bw = f32(gain_db), f32(freq), f32(srate), f32(bw)
        a = f32(10.0 ** (gain_db / 40.0))
        w0 = freq * TWO_PI_F / srate
        sn = f32(math.sin(w0))
        cs = f32(math.cos(w0))
        try:
            t = f32(LN2_F / 2.0 * bw * w0 / sn)
            sinh_t = f32((math.exp(t) - math.exp(-t)) / 2.0)
            alpha = f32(sn * sinh_t)
        except (ZeroDivisionError, OverflowError):
            alpha = math.inf
        if not math.isfinite(alpha):
            alpha = 0.0  # no finite bandwidth term: zero bandwidth
        if kind == 0:
            b0, b1, b2 = f32((1 - cs) / 2), 1 - cs, f32((1 - cs) / 2)
        elif kind == 1:
            b0, b1, b2 = f32((1 + cs) / 2), -(1 + cs), f32((1 + cs) / 2)
        elif kind == 2:
            b0, b1, b2 = alpha, 0.0, -alpha
        elif kind == 3:
            b0, b1, b2 = f32(1 + alpha * a), -2 * cs, f32(1 - alpha * a)
        if kind in (0, 1, 2):
            a0, a1, a2 = f32(1 + alpha), f32(-2 * cs), f32(1 - alpha)
        elif kind == 3:
            a0, a1, a2 = f32(1 + alpha / a), f32(-2 * cs), f32(1 - alpha / a)
        self.x1 = self.x2 = self.y1 = self.y2 = 0.0
        if kind not in (0, 1, 2, 3) or a0 == 0:
            self.b0 = self.b1 = self.b2 = self.a1 = self.a2 = 0.0
            return
        self.b0, self.b1, self.b2 = f32(b0 / a0), f32(b1 / a0), f32(b2 / a0)
        self.a1, self.a2 = f32(a1 / a0), f32(a2 / a0)

    def run(self, samples):
        b0, b1, b2, a1, a2 = self.b0, self.b1, self.b2, self.a1, self.a2
        x1, x2, y1, y2 = self.x1, self.x2, self.y1, self.y2
        out = []
        for s in samples:
            x = s / 32767
            y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
            x2 = x1
            _f32[0] = x
            x1 = _f32[0]
            y2 = y1
            _f32[0] = y
            y1 = _f32[0]
            if y1 > 1:
                out.append(32767)
            elif y1 < -1:
                out.append(-32768)
            elif y1 != y1:
                out.append(0)
            else:
                out.append(round(y1 * 32767))
        self.x1, self.x2, self.y1, self.y2 = x1, x2, y1, y2
        return out


def amplify(samples, db):
    factor = f32(10.0 ** (f32(db) / 20.0))
    return [clip_sample(s * factor) for s in samples]


def echo(samples, rate, length_ms, amp):
    amp = f32(amp)
    gain = min(max(amp, f32(0.9) * -1), f32(0.9))
    cells = round(rate / 1000 * length_ms)
    if cells <= 0:
        return list(samples)
    line = [0] * cells
    pos = 0
    out = []
    for s in samples:
        v = max(-32768, min(32767, s + line[pos]))
        out.append(v)
        line[pos] = round(v * gain)
        pos = (pos + 1) % cells
    return out


def phase_shift(samples, rate, dry, wet, feedback, sweep_rate, sweep_range, freq):
    dry, wet, feedback = f32(dry), f32(wet), f32(feedback)
    sweep_rate, sweep_range = f32(sweep_rate), f32(sweep_range)
    base = max(f32(freq), 1.0)  # the sweep never starts below 1 Hz
    p = 2.0 ** sweep_range
    sweep_min = f32(base * PI_F / rate)
    sweep_max = f32(base * PI_F * p / rate)
    step = f32(p ** (2 * sweep_rate / rate))
    factor = step
    w = sweep_min
    ap_in = [0.0] * 4
    ap_out = [0.0] * 4
    out = []
    for s in samples:
        x = s / 32767
        c = (1 - w) / (1 + w)
        v = x + feedback * ap_out[3]
        for k in range(4):
            y = c * (v + ap_out[k]) - ap_in[k]
            ap_in[k] = f32(v)
            ap_out[k] = f32(y)
            v = ap_out[k]
        o = dry * x + wet * ap_out[3]
        w = f32(w * factor)
        if w > sweep_max:
            factor = f32(1 / step)
        elif w < sweep_min:
            factor = step
        out.append(clip_sample(o * 32767))
    return out


def band_centres(rate, bands):
    """Centre of each band in Hz as stored (floats), and the shared bandwidth."""
    top = round(rate / 3)
    bw = f32(math.log(top / 80) / 4)
    centres = []
    for i in range(bands):
        # A single band sits at the geometric middle of 80 Hz .. top.
        position = i / (bands - 1) if bands > 1 else 0.5
        centres.append(f32(80 * (top / 80) ** position))
    return centres, bw


def equalize(samples, rate, gains_db):
    centres, bw = band_centres(rate, len(gains_db))
    for gain, centre in zip(gains_db, centres):
        band = Biquad()
        band.design(3, gain, centre, rate, bw)
        samples = band.run(samples)
    return samples


def process_channel(samples, rate, amp_db=None, echo_args=None, phaser_args=None, eq_gains=None):
    """One channel through the enabled effects, in the chain's fixed order."""
    if amp_db is not None:
        samples = amplify(samples, amp_db)
    if echo_args is not None:
        samples = echo(samples, rate, *echo_args)
    if phaser_args is not None:
        samples = phase_shift(samples, rate, *phaser_args)
    if eq_gains is not None:
        samples = equalize(samples, rate, eq_gains)
    return samples


def process(interleaved, channels, rate, **effects):
    """Interleaved samples through the effects, each channel on its own."""
    per_channel = [process_channel(list(interleaved[c::channels]), rate, **effects) for c in range(channels)]
    out = [0] * len(interleaved)
    for c in range(channels):
        out[c::channels] = per_channel[c]
    return out
