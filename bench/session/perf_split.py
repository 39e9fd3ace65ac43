#!/usr/bin/env python3
"""Groups the samples of a call-graph profile of tarvendo (perf record -g or
--call-graph dwarf, as session_cpu.sh's SESSION_CPU_PERF makes) by the part of
the program that spent them, and prints each part's share.

usage: perf_split.py PERF.DATA [--top N]

A sample goes to the part that owns the innermost frame that says anything:
our own code by the folder of its source file (read from the binary's debug
information), libpulse and ALSA as capture, FFmpeg as encoding, Qt's painting
as display, fsync and fdatasync as writing. Frames that say nothing (the C and
C++ libraries, the kernel, X's client library, Qt outside painting) pass the
sample on to their caller; a sample no frame claims is the event loop's or
other. Profiles taken with -g lose the callers of code built without frame
pointers (the system's libraries): take --call-graph dwarf for a true split.
"""

import argparse
import bisect
import collections
import os
import re
import subprocess
import sys

PARTS = ["capture", "mixing", "effects", "encoding+writing", "display", "session (the rest)", "event loop/other"]

# Our folders, the more specific first.
FOLDERS = [
    (re.compile(r"^session/(SourceMix|SincInterpolator)"), "mixing"),
    (re.compile(r"^(capture|platform/(wavein|pulse|alsa))/"), "capture"),
    (re.compile(r"^effects/"), "effects"),
    (re.compile(r"^(encode|platform/(acm|posix|media))/"), "encoding+writing"),
    (re.compile(r"^(display|platform/surface)/"), "display"),
    (re.compile(r"^session/"), "session (the rest)"),
]
LIBRARIES = [
    (re.compile(r"/libpulse[^/]*$|/libasound[^/]*$|/pulseaudio/libpulsecommon"), "capture"),
    (re.compile(r"/lib(avcodec|avformat|avutil|swresample|mp3lame|opus|FLAC)[^/]*$"), "encoding+writing"),
]
PAINTING = re.compile(r"QPainter|QPaintEngine|QRasterPaintEngine|QWidgetRepaintManager|QBackingStore|paintEvent|"
                      r"QWidgetPrivate::(drawWidget|paint)|QWidget::repaint|QRasterizer|QRasterBuffer|QImage::fill")
SYNCING = re.compile(r"fdatasync|fsync|ext4_sync_file")
OUR_BINARY = re.compile(r"/tarvendo(-rec)?$")


class Binary:
    """Which source file each address of one of our binaries belongs to."""

    def __init__(self, path):
        out = subprocess.run(["nm", "-l", "-n", "--defined-only", path], capture_output=True, text=True).stdout
        self.starts, self.files, self.symbols = [], [], []
        for line in out.splitlines():
            head, _, where = line.partition("\t")
            fields = head.split()
            if len(fields) < 3 or fields[1] not in "tTwW":
                continue
            self.starts.append(int(fields[0], 16))
            self.files.append(where.rsplit(":", 1)[0] if where else "")
            self.symbols.append(fields[2])
        ours = [f for f in self.files if f and not f.startswith("/usr/")]
        self.root = os.path.commonpath(ours) + "/" if ours else "/"

    def names_any(self, address, names):
        """Whether the function at `address` is one of `names` (the last part of each, as mangled)."""
        i = bisect.bisect_right(self.starts, address) - 1
        if i < 0:
            return False
        words = [re.split(r"::", re.sub(r"<.*|\(.*", "", n))[-1] for n in names]
        return any(w and w in self.symbols[i] for w in words)

    def folder_file(self, address):
        i = bisect.bisect_right(self.starts, address) - 1
        if i < 0 or not self.files[i]:
            return None
        f = self.files[i]
        return f[len(self.root):] if f.startswith(self.root) else None


def part_of_frame(address, names, dso, inferred, binaries):
    """The part a frame (a function and those inlined into it at one address) claims, or None."""
    if dso == "[kernel.kallsyms]":
        return "encoding+writing" if any(SYNCING.search(n) for n in names) else None
    if OUR_BINARY.search(dso) and os.path.exists(dso):
        if dso not in binaries:
            binaries[dso] = Binary(dso)
        binary = binaries[dso]
        # perf names no library for some inlined frames: the caller's is taken, and believed
        # only when the function found at the address is one of those named.
        if inferred and not binary.names_any(address, names):
            return None
        source = binary.folder_file(address)
        if source is None:
            return None
        for pattern, part in FOLDERS:
            if pattern.search(source):
                return part
        return "event loop/other"  # the window's own code, common/
    for pattern, part in LIBRARIES:
        if pattern.search(dso):
            return part
    if any(PAINTING.search(n) for n in names):
        return "display"
    return None


FRAME = re.compile(r"^\s+([0-9a-f]+)\s+(.*?)\s+\((.*)\)$")


def frames_of(lines):
    """[(address, names, library, whether the library was inferred)], innermost first: the lines
    at one address are one frame, a function with those inlined into it."""
    groups = []
    for address, symbol, dso in lines:
        if groups and groups[-1][0] == address:
            groups[-1][1].append(symbol)
            if dso != "inlined":
                groups[-1][2] = dso
        else:
            groups.append([address, [symbol], None if dso == "inlined" else dso])
    frames, caller = [], "?"
    for address, names, dso in reversed(groups):
        if dso is not None:
            caller = dso
        frames.append((address, names, dso or caller, dso is None))
    return frames[::-1]


def samples(perf_data):
    """(thread, period, frames of frames_of) per sample."""
    proc = subprocess.Popen(["perf", "script", "-i", perf_data, "-F", "comm,tid,period,ip,sym,dso"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    head, lines = None, []
    for line in proc.stdout:
        line = line.rstrip("\n")
        if not line.strip():
            if head:
                yield head[0], head[1], frames_of(lines)
            head, lines = None, []
        elif head is None:
            fields = line.split()
            head = (" ".join(fields[:-2]) + "/" + fields[-2], int(fields[-1]) if fields[-1].isdigit() else 1)
        else:
            m = FRAME.match(line)
            if m:
                symbol = re.sub(r"\+0x[0-9a-f]+$", "", m.group(2))
                lines.append((int(m.group(1), 16), symbol, m.group(3)))
    if head:
        yield head[0], head[1], frames_of(lines)
    proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("perf_data")
    parser.add_argument("--top", type=int, default=4, help="innermost symbols shown for each part")
    args = parser.parse_args()

    binaries = {}
    total = 0
    by_part = collections.Counter()
    by_thread = collections.defaultdict(collections.Counter)
    leaves = collections.defaultdict(collections.Counter)
    for thread, period, frames in samples(args.perf_data):
        part = "event loop/other"
        for address, names, dso, inferred in frames:
            p = part_of_frame(address, names, dso, inferred, binaries)
            if p:
                part = p
                break
        total += period
        by_part[part] += period
        by_thread[thread][part] += period
        leaf = frames[0] if frames else (0, ["?"], "?", False)
        leaves[part][f"{leaf[1][0]} ({'inlined' if leaf[3] else os.path.basename(leaf[2])})"] += period
    if total == 0:
        sys.exit("perf_split: no samples in " + args.perf_data)

    print(f"{total / 1e9:.3f} s of samples (the sampled CPU time) in {args.perf_data}")
    for part in PARTS:
        print(f"{part:20s} {100 * by_part[part] / total:5.1f} %")
    print("\nby thread (share of all samples):")
    for thread, parts in sorted(by_thread.items(), key=lambda t: -sum(t[1].values())):
        spread = ", ".join(f"{p} {100 * n / total:.1f}" for p, n in parts.most_common())
        print(f"  {thread:28s} {100 * sum(parts.values()) / total:5.1f} %: {spread}")
    print("\ninnermost symbols of each part:")
    for part in PARTS:
        if by_part[part]:
            top = ", ".join(f"{s} {100 * n / total:.1f}" for s, n in leaves[part].most_common(args.top))
            print(f"  {part}: {top}")


if __name__ == "__main__":
    main()
