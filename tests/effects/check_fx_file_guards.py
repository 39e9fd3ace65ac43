#!/usr/bin/env python3
"""fx_file's guards: it never writes over its own input, by any name, and an
echo length beyond the processor's maximum is taken as that maximum.

usage: check_fx_file_guards.py FX_FILE
"""

import os
import subprocess
import sys
import tempfile
import wave
from array import array

RATE = 8000
MAX_ECHO_MS = 5000


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.tobytes())


def read_samples(path):
    """The samples of a mono 16-bit WAV file, or None when it is not one."""
    try:
        with wave.open(path, "rb") as w:
            return array("h", w.readframes(w.getnframes()))
    except (OSError, EOFError, wave.Error):
        return None


def run(fx_file, *args):
    return subprocess.run([fx_file, *args], capture_output=True, text=True)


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

        # Echo lengths beyond the maximum act as the maximum.
        longest = os.path.join(work, "longest.wav")
        r = run(fx_file, source, longest, "--echo", f"{MAX_ECHO_MS},0.5")
        if r.returncode != 0:
            failures.append(f"echo {MAX_ECHO_MS} ms: exit {r.returncode} {r.stderr!r}")
        else:
            got = read_samples(longest)
            if got is None or got[MAX_ECHO_MS * RATE // 1000] != 8000 or any(got[1 : MAX_ECHO_MS * RATE // 1000]):
                failures.append(f"echo {MAX_ECHO_MS} ms: repeat not where expected")
        for ms in ["5001", "2147483647"]:
            beyond = os.path.join(work, f"echo{ms}.wav")
            r = run(fx_file, source, beyond, "--echo", f"{ms},0.5")
            if r.returncode != 0:
                failures.append(f"echo {ms} ms: exit {r.returncode} {r.stderr!r}")
            elif read_samples(beyond) != read_samples(longest):
                failures.append(f"echo {ms} ms: differs from {MAX_ECHO_MS} ms")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
