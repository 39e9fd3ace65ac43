"""What the check tools' tests share: a file size limit for a child process, and
the size fields of a WAV file checked against the file itself."""
import resource
import signal
import struct


def limited_to(file_bytes):
    """For subprocess: files may grow to file_bytes, and passing that fails a
    write with EFBIG instead of killing the process."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_bytes, file_bytes))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


def size_problems(path):
    """What is wrong with a WAV file's sizes: the RIFF and data sizes must match
    the file, and the data must be whole blocks of its format; "" when nothing is."""
    data = open(path, "rb").read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return f"no RIFF WAVE header ({len(data)} bytes)"
    riff, = struct.unpack("<I", data[4:8])
    problems = [] if riff == len(data) - 8 else [f"RIFF size {riff} for a file of {len(data)} bytes"]
    at, block_align = 12, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"fmt ":
            block_align, = struct.unpack("<H", data[at + 20:at + 22])
        elif kind == b"data":
            audio = len(data) - at - 8
            if size != audio:
                problems.append(f"data size {size} with {audio} bytes of data")
            if block_align is None or size % block_align:
                problems.append(f"data size {size} is not whole blocks of {block_align} bytes")
            return "; ".join(problems)
        at += 8 + size + (size & 1)
    return "no data chunk"
