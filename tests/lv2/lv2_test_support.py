"""What the plugin's host tests share: 32-bit float WAV files read and
written exactly (Python's wave module takes integer PCM only, and a
converter would round through its own format), the test signal, and the
bitwise comparison that says where two signals first differ."""

import struct
import subprocess

import numpy as np

RATE = 48000


def write_wav(path, frames, rate):
    """frames: (n, channels) float32, written as IEEE float WAV."""
    data = np.ascontiguousarray(frames, dtype="<f4")
    channels = data.shape[1]
    payload = data.tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(payload)) + payload)


def read_wav(path):
    """(frames (n, channels) float32, rate) of a 32-bit float WAV, plain or
    extensible."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos = 12
    channels = rate = None
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        body = blob[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            tag_format, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag_format == 0xFFFE:
                tag_format = struct.unpack("<H", body[24:26])[0]
            if tag_format != 3 or bits != 32:
                raise ValueError(f"{path}: not 32-bit float (format {tag_format}, {bits} bits)")
        elif tag == b"data":
            if channels is None:
                raise ValueError(f"{path}: data before fmt")
            samples = np.frombuffer(body[:len(body) // 4 * 4], dtype="<f4")
            return samples.reshape(-1, channels).copy(), rate
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


def test_signal(rate=RATE, seconds=4.0, seed=7):
    """Stereo material that reaches every part of the path: silence (the
    effect rests, then starts again), quiet tones in noise (lifted), a loud
    stretch (the limiter acts), a gap of silence longer than the silence
    tail, and quiet material again. Left and right differ."""
    rng = np.random.default_rng(seed)
    n = int(rate * seconds)
    t = np.arange(n) / rate
    out = np.zeros((n, 2), dtype=np.float64)
    sections = [  # start s, end s, level dBFS
        (0.25, 1.25, -45.0),
        (1.25, 2.0, -6.0),
        (2.4, 2.5, -30.0),
        (2.75, seconds, -38.0),
    ]
    for start, end, level in sections:
        a, b = int(start * rate), int(end * rate)
        gain = 10.0 ** (level / 20.0)
        for c, (f1, f2) in enumerate(((220.0, 1330.0), (310.0, 2470.0))):
            tone = np.sin(2 * np.pi * f1 * t[a:b]) + 0.5 * np.sin(2 * np.pi * f2 * t[a:b])
            noise = rng.standard_normal(b - a) * 0.2
            envelope = 0.6 + 0.4 * np.sin(2 * np.pi * 3.1 * t[a:b] + c)
            out[a:b, c] = gain * envelope * (tone + noise) / 1.5
    return out.astype(np.float32)


def sound_without_gaps(rate=RATE, seconds=4.0, seed=7):
    """The test signal with a quiet noise floor instead of digital silence,
    sounding from the first frame. After digital silence longer than its
    tail the effect rests, and starts its block grid anew with the first
    period that holds sound again; so two hosts give the same bits for a
    signal with such gaps only when their periods start at the same frames
    there. Without gaps, any periods give the same bits."""
    x = test_signal(rate, seconds, seed)
    rng = np.random.default_rng(seed + 1)
    floor = (rng.standard_normal(x.shape) * 1e-4).astype(np.float32)
    x = np.where(x == 0.0, floor, x).astype(np.float32)
    return x


def first_difference(a, b):
    """None when a and b hold the same bits, else a message naming where they
    first differ."""
    if a.shape != b.shape:
        return f"shapes differ: {a.shape} and {b.shape}"
    bits_a = np.ascontiguousarray(a).view(np.uint32)
    bits_b = np.ascontiguousarray(b).view(np.uint32)
    diff = np.nonzero((bits_a != bits_b).any(axis=1))[0]
    if diff.size == 0:
        return None
    i = int(diff[0])
    return (f"{diff.size} frames differ, the first at frame {i}: {a[i].tolist()} against "
            f"{b[i].tolist()}")


def label_windows(got, references, window=256, shifts=8):
    """Walks through got in windows of `window` frames and says for each
    which reference holds exactly those bits at the current offset, or at
    the offset moved by whole windows (a period a client of the audio
    server lost or played twice moves the rest of a recording by that much).
    Returns runs (start, end, name or None, offset): got[start:end] equals
    references[name][start - offset:end - offset]; None where no reference
    matches (a fade between two of them, or a fault)."""
    runs = []
    offset = 0
    for start in range(0, len(got) - window + 1, window):
        part = got[start:start + window]
        found = None
        for move in [0] + [m * window for k in range(1, shifts + 1) for m in (k, -k)]:
            at = start - (offset + move)
            for name, ref in references.items():
                if 0 <= at and at + window <= len(ref) and np.array_equal(part, ref[at:at + window]):
                    found = (name, offset + move)
                    break
            if found:
                break
        name, offset = found if found else (None, offset)
        if runs and runs[-1][2] == name and runs[-1][3] == offset:
            runs[-1][1] = start + window
        else:
            runs.append([start, start + window, name, offset])
    return [tuple(r) for r in runs]


def renderer_has(render, option):
    return option in subprocess.run([render, "--help"], capture_output=True, text=True).stdout


def render(render_bin, src, dst, options=()):
    """brightwave-render in 480-frame periods with the engine's timing (the
    output as the plugin plays it, latency included; the renderer's default
    before it learned --engine-timing), without a report; returns OUT."""
    timing = ["--engine-timing"] if renderer_has(render_bin, "--engine-timing") else []
    run([render_bin, src, dst, "--period", "480", "--no-report"] + timing + list(options))
    return read_wav(dst)[0]


def run(command, **kwargs):
    """Runs a program; a failure raises with its output."""
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} exited {result.returncode}:\n"
                           f"{result.stdout}{result.stderr}")
    return result
