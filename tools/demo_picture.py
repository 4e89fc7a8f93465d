#!/usr/bin/python3
"""Draws the demo's picture: spectrograms of the input and of the output, and
their loudness over time, from two raw 32-bit float stereo files.

    demo_picture.py INPUT.f32 OUTPUT.f32 RATE PICTURE.png

Loudness is the short-term loudness of the usual K-weighted measure (3 s
windows, every 100 ms) in LUFS, computed here from the samples, so the curve
shows where the effect lifts quiet material and where it leaves loud parts.
Needs Debian's python3-numpy and python3-matplotlib.
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def read_f32(path):
    data = np.fromfile(path, dtype="<f4")
    return data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)


def biquad(x, b, a):
    """Direct form I biquad over a 1-D signal (numpy has no IIR filter)."""
    y = np.zeros_like(x)
    x1 = x2 = y1 = y2 = 0.0
    b0, b1, b2 = b
    _, a1, a2 = a
    for i, xi in enumerate(x):
        yi = b0 * xi + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, xi, y1, yi
        y[i] = yi
    return y


def k_weighting(rate):
    """The two K-weighting stages (high shelf, then high pass) for a rate."""
    f0, gain_db, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = np.tan(np.pi * f0 / rate)
    vh = 10 ** (gain_db / 20)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    shelf = ((vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0)
    shelf_a = (1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0)
    f0, q = 38.13547087602444, 0.5003270373238773
    k = np.tan(np.pi * f0 / rate)
    a0 = 1 + k / q + k * k
    high = (1.0, -2.0, 1.0)
    high_a = (1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0)
    return [(shelf, shelf_a), (high, high_a)]


def short_term_loudness(frames, rate):
    # Filtering every sample in Python is slow; a decimated mean square over
    # 100 ms steps is all the curve needs, so filter at most a few minutes.
    weighted = []
    for ch in range(2):
        x = frames[:, ch]
        for b, a in k_weighting(rate):
            x = biquad(x, b, a)
        weighted.append(x * x)
    power = weighted[0] + weighted[1]
    step = rate // 10
    blocks = len(power) // step
    block_power = power[: blocks * step].reshape(blocks, step).mean(axis=1)
    window = 30  # 3 s of 100 ms blocks
    times, lufs = [], []
    for i in range(blocks):
        lo = max(0, i - window + 1)
        mean = block_power[lo : i + 1].mean()
        times.append((i + 1) * 0.1)
        lufs.append(-0.691 + 10 * np.log10(mean) if mean > 1e-12 else np.nan)
    return np.array(times), np.array(lufs)


def spectrogram(frames, rate):
    mono = frames.mean(axis=1)
    size, hop = 2048, 512
    window = np.hanning(size)
    count = max(1, (len(mono) - size) // hop)
    magnitudes = np.empty((size // 2 + 1, count))
    for i in range(count):
        seg = mono[i * hop : i * hop + size] * window
        magnitudes[:, i] = np.abs(np.fft.rfft(seg))
    db = 20 * np.log10(magnitudes / (size / 4) + 1e-9)
    return db, count * hop / rate


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    inp, out, rate, picture = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    a, b = read_f32(inp), read_f32(out)
    fig, axes = plt.subplots(3, 1, figsize=(12, 10), constrained_layout=True)
    for ax, frames, title in ((axes[0], a, "Input"), (axes[1], b, "Output (Brightwave)")):
        db, seconds = spectrogram(frames, rate)
        image = ax.imshow(db, origin="lower", aspect="auto", vmin=-110, vmax=0, cmap="magma",
                          extent=(0, seconds, 0, rate / 2000))
        ax.set_title(title)
        ax.set_ylabel("kHz")
        fig.colorbar(image, ax=ax, label="dBFS")
    for frames, label in ((a, "input"), (b, "output")):
        t, lufs = short_term_loudness(frames, rate)
        axes[2].plot(t, lufs, label=label)
    axes[2].set_title("Short-term loudness (3 s)")
    axes[2].set_xlabel("seconds")
    axes[2].set_ylabel("LUFS")
    axes[2].grid(True, alpha=0.3)
    axes[2].legend()
    fig.savefig(picture, dpi=80)


if __name__ == "__main__":
    main()
