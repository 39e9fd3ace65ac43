#!/usr/bin/env python3
"""Runs random signals with random settings through fx_file and checks every
output sample against fx_reference, allowing one unit of rounding.

usage: check_fx_file.py FX_FILE --rate HZ --channels N [--seconds S] [--seed N] [--runs N]

The seed is random unless given and is printed, so a failure can be replayed.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import wave
from array import array

import fx_reference as ref


def random_signal(rng, frames, channels):
    """A mix of noise, a swept tone and loud bursts, so clipping paths run too."""
    out = array("h")
    level = rng.uniform(1000, 20000)
    phase = 0.0
    for i in range(frames):
        if i % 2000 == 0:
            level = rng.choice([rng.uniform(100, 3000), rng.uniform(3000, 20000), 40000])
        phase += 0.001 + 0.2 * i / frames
        for _ in range(channels):
            v = level * (0.6 * rng.gauss(0, 0.5) + 0.4 * ((phase * 7) % 2 - 1))
            out.append(max(-32768, min(32767, int(v))))
    return out


def exact(value):
    """A float32 value and the decimal text that parses back to exactly it."""
    v = ref.f32(value)
    return v, repr(v)


def random_settings(rng):
    """Settings within the effect ranges, each effect on or off."""
    s = {}
    if rng.random() < 0.7:
        s["amp_db"] = rng.randint(-12, 12)
    if rng.random() < 0.7:
        s["echo_args"] = (rng.randint(1, 300), exact(rng.randint(0, 9) / 10))
    if rng.random() < 0.8:
        s["phaser_args"] = (
            exact(rng.randint(-10, 10) / 10),
            exact(rng.randint(-10, 10) / 10),
            exact(rng.randint(-9, 9) / 10),
            exact(rng.randint(1, 15) / 10),
            exact(rng.randint(30, 60) / 10),
            # Often at or below 0 Hz, where the sweep must still start at 1 Hz.
            exact(rng.choice([rng.randint(-10, 1), rng.randint(1, 150)])),
        )
    if rng.random() < 0.8 or not s:
        bands = rng.choice([7, 7, 1, 3, 10])
        s["eq_gains"] = [exact(rng.randint(-24, 24) / 2) for _ in range(bands)]
    return s


def command_line(fx_file, in_path, out_path, s):
    cmd = [fx_file, in_path, out_path]
    if "amp_db" in s:
        cmd += ["--amp", str(s["amp_db"])]
    if "echo_args" in s:
        cmd += ["--echo", f"{s['echo_args'][0]},{s['echo_args'][1][1]}"]
    if "phaser_args" in s:
        cmd += ["--phaser", ",".join(text for _, text in s["phaser_args"])]
    if "eq_gains" in s:
        cmd += ["--eq", ",".join(text for _, text in s["eq_gains"])]
    return cmd


def reference_effects(s):
    effects = {}
    if "amp_db" in s:
        effects["amp_db"] = s["amp_db"]
    if "echo_args" in s:
        effects["echo_args"] = (s["echo_args"][0], s["echo_args"][1][0])
    if "phaser_args" in s:
        effects["phaser_args"] = tuple(v for v, _ in s["phaser_args"])
    if "eq_gains" in s:
        effects["eq_gains"] = [v for v, _ in s["eq_gains"]]
    return effects


def write_wav(path, rate, channels, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = array("h", w.readframes(w.getnframes()))
        return w.getframerate(), w.getnchannels(), w.getsampwidth(), data


def check_once(fx_file, rate, channels, seconds, rng, workdir):
    frames = int(rate * seconds)
    signal = random_signal(rng, frames, channels)
    settings = random_settings(rng)
    in_path = os.path.join(workdir, "in.wav")
    out_path = os.path.join(workdir, "out.wav")
    write_wav(in_path, rate, channels, signal)
    cmd = command_line(fx_file, in_path, out_path, settings)
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        print("fx_file failed:", " ".join(cmd), run.stderr, sep="\n")
        return False
    out_rate, out_channels, width, got = read_wav(out_path)
    if (out_rate, out_channels, width) != (rate, channels, 2):
        print(f"format changed: {out_rate} Hz {out_channels} ch {8 * width} bit")
        return False
    want = ref.process(signal, channels, rate, **reference_effects(settings))
    if len(got) != len(want):
        print(f"length {len(got)} instead of {len(want)}")
        return False
    diffs = [i for i in range(len(want)) if got[i] != want[i]]
    worst = max((abs(got[i] - want[i]) for i in diffs), default=0)
    print(f"{rate} Hz x{channels}: {' '.join(cmd[3:])}: {len(diffs)} of {len(want)} samples off by <= {worst}")
    if worst > 1:
        i = next(i for i in diffs if abs(got[i] - want[i]) > 1)
        print(f"first beyond one unit: sample {i} (frame {i // channels}): {got[i]} instead of {want[i]}")
        return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("fx_file")
    parser.add_argument("--rate", type=int, required=True)
    parser.add_argument("--channels", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    print(f"seed {seed}")
    rng = random.Random(seed)
    ok = True
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(args.runs):
            ok = check_once(args.fx_file, args.rate, args.channels, args.seconds / args.runs, rng, workdir) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
