#!/usr/bin/env python3
"""encode_file's output, read by programs nobody here wrote: Python's wave, sox and ffprobe."""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wav_sizes import limited_to, size_problems  # noqa: E402


ENCODE_FILE = sys.argv[1]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def write_input(path, rate, channels, seconds, seed):
    rnd = random.Random(seed)
    frames = int(rate * seconds)
    samples = [rnd.randint(-32768, 32767) for _ in range(frames * channels)]
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))
    with open(path, "rb") as f:
        return f.read()


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", path],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)["streams"][0]


def listing(path):
    out = subprocess.run([ENCODE_FILE, "--list", path], capture_output=True, text=True, check=True).stdout
    rows = [line.split("\t") for line in out.splitlines()]
    return {row[2]: int(row[0]) for row in rows if row[1] == "PCM"}


with tempfile.TemporaryDirectory() as tmp:
    # Default format: byte for byte the 46-byte header and the input's samples.
    src = os.path.join(tmp, "in.wav")
    raw = write_input(src, 44100, 2, 1.37, 1)
    audio = raw[44:]
    out = os.path.join(tmp, "out.wav")
    subprocess.run([ENCODE_FILE, src, out], check=True)
    data = open(out, "rb").read()
    D = len(audio)
    expected = (b"RIFF" + struct.pack("<I", D + 38) + b"WAVEfmt " + struct.pack("<I", 18)
                + bytes.fromhex("0100020044ac000010b10200040010000000") + b"data" + struct.pack("<I", D) + audio)
    check(data == expected, "default format is not byte-exact")
    with wave.open(out, "rb") as w:
        check((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()) == (2, 2, 44100, D // 4),
              "python wave reads wrong parameters")
        check(w.readframes(w.getnframes()) == audio, "python wave reads different samples")
    sox = subprocess.run(["sox", "--i", out], capture_output=True, text=True, check=True).stdout
    check("Sample Rate    : 44100" in sox and "Channels       : 2" in sox, "sox --i: " + sox)
    s = ffprobe(out)
    check((s["codec_name"], int(s["sample_rate"]), s["channels"]) == ("pcm_s16le", 44100, 2), "ffprobe: %s" % s)

    # Other PCM formats: right parameters and length, readable by all three.
    for rate, channels in [(44100, 2), (22050, 1), (8000, 1), (2000, 1)]:
        src = os.path.join(tmp, "in%d_%d.wav" % (rate, channels))
        write_input(src, rate, channels, 1.5, rate)
        offered = listing(src)
        for fmt in ["8.000 kHz, 8 Bit, Mono", "22.050 kHz, 16 Bit, Stereo", "48.000 kHz, 16 Bit, Mono"]:
            check(fmt in offered, "%s not offered at %d/%d" % (fmt, rate, channels))
            if fmt not in offered:
                continue
            out = os.path.join(tmp, "o.wav")
            subprocess.run([ENCODE_FILE, src, out, str(offered[fmt])], check=True)
            want_rate = int(float(fmt.split(" ")[0]) * 1000)
            want_bits = 8 if "8 Bit" in fmt else 16
            want_ch = 1 if "Mono" in fmt else 2
            s = ffprobe(out)
            codec = "pcm_u8" if want_bits == 8 else "pcm_s16le"
            check((s["codec_name"], int(s["sample_rate"]), s["channels"]) == (codec, want_rate, want_ch),
                  "ffprobe %s from %d/%d: %s" % (fmt, rate, channels, s))
            check(abs(float(s["duration"]) - 1.5) < 0.01, "duration %s for %s" % (s["duration"], fmt))
            with wave.open(out, "rb") as w:
                check(w.getframerate() == want_rate and w.getnchannels() == want_ch, "wave reads " + fmt)

    # The input as its own output, by any name: refused with a message, the input untouched.
    src = os.path.join(tmp, "self.wav")
    raw = write_input(src, 22050, 1, 0.5, 5)
    os.link(src, os.path.join(tmp, "hard.wav"))
    os.symlink(src, os.path.join(tmp, "soft.wav"))
    os.mkdir(os.path.join(tmp, "sub"))
    for name in ["self.wav", "hard.wav", "soft.wav", os.path.join("sub", "..", "self.wav")]:
        same = subprocess.run([ENCODE_FILE, src, os.path.join(tmp, name)], capture_output=True, text=True)
        check(same.returncode != 0 and same.stderr.strip() != "", "output %s must be refused with a message" % name)
        check(open(src, "rb").read() == raw, "input destroyed through output %s" % name)

    # An output that is no regular file: refused at once with the system's or our reason.
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    try:
        refused = subprocess.run([ENCODE_FILE, src, fifo], capture_output=True, text=True, timeout=20)
        check(refused.returncode != 0 and "FIFO" in refused.stderr, "FIFO output: " + refused.stderr)
    except subprocess.TimeoutExpired:
        check(False, "encode_file blocks on a FIFO output")

    # Rates: those of a take are taken; others refused before any output exists
    # (a 1 Hz header once turned 17 KB into hundreds of megabytes at 44.1 kHz).
    for rate, taken in [(1, False), (999, False), (1000, True), (96000, True), (96001, False)]:
        src = os.path.join(tmp, "rate%d.wav" % rate)
        write_input(src, rate, 2, 4300 / rate, rate)
        out = os.path.join(tmp, "rate%d-out.wav" % rate)
        r = subprocess.run([ENCODE_FILE, src, out], capture_output=True, text=True, timeout=60)
        if taken:
            check(r.returncode == 0, "%d Hz: %s" % (rate, r.stderr))
        else:
            check(r.returncode != 0 and "rate" in r.stderr and not os.path.exists(out),
                  "%d Hz taken: exit %d %s" % (rate, r.returncode, r.stderr))

    # A write failure part-way (a file size limit, as a full disk): reported,
    # and the file keeps whole blocks with a header that says how many.
    src = os.path.join(tmp, "long.wav")
    write_input(src, 22050, 2, 3, 9)
    offered = {detail: index for index, detail in
               ((int(row.split("\t")[0]), row.split("\t")[1] + " " + row.split("\t")[2]) for row in
                subprocess.run([ENCODE_FILE, "--list", src], capture_output=True, text=True, check=True).stdout.splitlines())}
    for name in ["PCM 22.050 kHz, 16 Bit, Stereo", "IMA ADPCM 22.050 kHz, 4 Bit, Stereo"]:
        check(name in offered, "%s not offered" % name)
        for limit in [20001, 40003]:
            out = os.path.join(tmp, "cut.wav")
            if os.path.exists(out):
                os.remove(out)
            r = subprocess.run([ENCODE_FILE, src, out, str(offered.get(name, 0))], capture_output=True, text=True,
                               preexec_fn=limited_to(limit))
            check(r.returncode != 0 and r.stderr.strip() != "", "%s, limit %d: failure not reported" % (name, limit))
            problems = size_problems(out) if os.path.exists(out) else "no file"
            check(not problems, "%s, limit %d: %s" % (name, limit, problems))

    # Bad input: a message and a non-zero exit.
    bad = subprocess.run([ENCODE_FILE, os.path.join(tmp, "missing.wav"), out], capture_output=True, text=True)
    check(bad.returncode != 0 and bad.stderr.strip() != "", "missing input must fail with a message")

print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
sys.exit(1 if failures else 0)
