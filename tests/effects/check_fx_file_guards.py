#!/usr/bin/env python3
"""fx_file's guards: it never writes over its own input, by any name; an
echo length beyond the longest is refused as tarvendo-rec refuses it; an
input at a rate no take can have is refused; and an output cut short by a
write failure keeps a header that matches its whole frames.

usage: check_fx_file_guards.py FX_FILE
"""

import os
import subprocess
import sys
import tempfile
import wave
from array import array

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wav_sizes import limited_to, size_problems  # noqa: E402


RATE = 8000
MAX_ECHO_MS = 5000


def write_wav(path, samples, rate=RATE, channels=1):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def read_samples(path):
    """The samples of a mono 16-bit WAV file, or None when it is not one."""
    try:
        with wave.open(path, "rb") as w:
            return array("h", w.readframes(w.getnframes()))
    except (OSError, EOFError, wave.Error):
        return None


def run(fx_file, *args, limit=None):
    return subprocess.run([fx_file, *args], capture_output=True, text=True,
                          preexec_fn=limited_to(limit) if limit else None)


def main():
    fx_file = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        # Six seconds: an impulse and its first repeat 5 s later.
        signal = array("h", [0] * (6 * RATE))
        signal[0] = 16000
        source = os.path.join(work, "in.wav")
        write_wav(source, signal)
        original = open(source, "rb").read()
        os.link(source, os.path.join(work, "hard.wav"))
        os.symlink(source, os.path.join(work, "soft.wav"))
        os.mkdir(os.path.join(work, "sub"))

        # Each row: a name for the output that reaches the input file.
        same_file = {
            "same path": source,
            "other spelling": os.path.join(work, "sub", "..", ".", "in.wav"),
            "hard link": os.path.join(work, "hard.wav"),
            "symbolic link": os.path.join(work, "soft.wav"),
        }
        for name, out in same_file.items():
            r = run(fx_file, source, out, "--amp", "6")
            if r.returncode == 0:
                failures.append(f"{name}: accepted")
            elif "input" not in r.stderr:
                failures.append(f"{name}: unclear message {r.stderr!r}")
            if open(source, "rb").read() != original:
                failures.append(f"{name}: input changed")
                write_wav(source, signal)
        # Through the link the other way round: input by link, output by path.
        r = run(fx_file, os.path.join(work, "soft.wav"), source, "--amp", "6")
        if r.returncode == 0 or open(source, "rb").read() != original:
            failures.append("input by symbolic link: accepted or changed")

        # A distinct output is still written: 16000 raised by 6 dB.
        write_wav(source, signal)
        out = os.path.join(work, "out.wav")
        r = run(fx_file, source, out, "--amp", "6")
        if r.returncode != 0 or (read_samples(out) or [None])[0] != 31924:
            failures.append(f"distinct output: exit {r.returncode} {r.stderr!r}")

        # The longest echo: the impulse repeats 5 s later, not before.
        longest = os.path.join(work, "longest.wav")
        r = run(fx_file, source, longest, "--echo", f"{MAX_ECHO_MS},0.5")
        if r.returncode != 0:
            failures.append(f"echo {MAX_ECHO_MS} ms: exit {r.returncode} {r.stderr!r}")
        else:
            got = read_samples(longest)
            if got is None or got[MAX_ECHO_MS * RATE // 1000] != 8000 or any(got[1 : MAX_ECHO_MS * RATE // 1000]):
                failures.append(f"echo {MAX_ECHO_MS} ms: repeat not where expected")
        # Longer ones are refused, naming the longest, and nothing is written.
        for ms in ["5001", "2147483647"]:
            beyond = os.path.join(work, f"echo{ms}.wav")
            r = run(fx_file, source, beyond, "--echo", f"{ms},0.5")
            if r.returncode != 2 or str(MAX_ECHO_MS) not in r.stderr or os.path.exists(beyond):
                failures.append(f"echo {ms} ms: exit {r.returncode} {r.stderr!r}, output exists: {os.path.exists(beyond)}")

        # Rates: those of a take are taken, others refused before any output exists.
        for rate, taken in [(999, False), (1000, True), (96000, True), (96001, False), (1, False)]:
            at_rate = os.path.join(work, f"rate{rate}.wav")
            write_wav(at_rate, array("h", [1000, -1000] * 600), rate=rate)
            out = os.path.join(work, f"rate{rate}-out.wav")
            r = run(fx_file, at_rate, out, "--amp", "6")
            if taken and (r.returncode != 0 or read_samples(out) is None or len(read_samples(out)) != 1200):
                failures.append(f"{rate} Hz: not taken: exit {r.returncode} {r.stderr!r}")
            if not taken and (r.returncode == 0 or os.path.exists(out) or "rate" not in r.stderr):
                failures.append(f"{rate} Hz: taken (exit {r.returncode}, {r.stderr!r})")

        # A write failure part-way (a file size limit, as a full disk): the
        # file keeps whole frames with a header that says how many, and they
        # are the first frames of the whole result.
        stereo = array("h", [(i * 37) % 20000 - 10000 for i in range(2 * 3 * 44100)])
        stereo_in = os.path.join(work, "stereo.wav")
        write_wav(stereo_in, stereo, rate=44100, channels=2)
        whole = os.path.join(work, "whole.wav")
        r = run(fx_file, stereo_in, whole, "--amp", "3", "--eq", "3,-3,6")
        if r.returncode != 0:
            failures.append(f"stereo input: exit {r.returncode} {r.stderr!r}")
        for limit in [46 + 200001, 46 + 176400 * 2 + 3, 46 + 1]:
            cut = os.path.join(work, f"cut{limit}.wav")
            r = run(fx_file, stereo_in, cut, "--amp", "3", "--eq", "3,-3,6", limit=limit)
            if r.returncode == 0:
                failures.append(f"limit {limit}: the failed write was not reported")
            problems = size_problems(cut) if os.path.exists(cut) else "no file"
            if problems:
                failures.append(f"limit {limit}: {problems}")
                continue
            got, full = read_samples(cut), read_samples(whole)
            if got is None or full is None or len(got) == 0 and limit > 4096 or len(got) == len(full) or list(got) != list(full[: len(got)]):
                failures.append(f"limit {limit}: the samples kept are not the first of the whole result")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
