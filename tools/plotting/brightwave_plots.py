#!/usr/bin/python3
"""Every picture of the project, drawn with matplotlib.

    brightwave_plots.py curve < CURVE.json
        The ceiling curve: the JSON object holds "output" (the PNG's path),
        "rate", "title", "width" and "height" (pixels), "curve" ([hz, gain]
        per bin from bin 1), "points" ([hz, gain] of the CSV rows, may be
        empty) and "bands" ([low, high] Hz of the low and the high band).
        brightwave-params plot writes it.

    brightwave_plots.py demo INPUT.f32 OUTPUT.f32 RATE REPORT.json PICTURE.png [CAPTION]
        The demo's picture: spectrograms of the effect's input and output
        (raw 32-bit float stereo at RATE, time-aligned) over their short-term
        loudness from brightwave-render's --json report, on one time axis,
        with CAPTION (the settings it was rendered with) under it. The
        frequency axis ends at the Nyquist frequency of the user's file;
        under 3 s there is no short-term loudness, and the panel says so.

    brightwave_plots.py quality TABLE.json PICTURE.png
        The listening comparison of `make quality`: for each effect (rows of
        the table tools/quality/quality.py writes) the speech lift, the SNR
        change in each noise, and what happens to noise alone and to loud
        material, as grouped bars in three panels.

Long inputs are read in slices and never whole: each spectrogram column
averages a few windows read from the file where the column lies, so an hour
of audio plots in the same memory as a minute. Pictures are written beside
their target and renamed into place, so a failed run leaves the old one
untouched and no partial file. Needs Debian's python3-numpy and
python3-matplotlib.
"""

import json
import math
import os
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
# Text in an SVG stays text (searchable, and readable by the tests).
matplotlib.rcParams["svg.fonttype"] = "none"
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402

FFT_SIZE = 2048
HOP = 512
MAX_COLUMNS = 1600
WINDOWS_PER_COLUMN = 8
FLOOR_DB = -120.0


FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}


def picture_format(path):
    """The format the name asks for; a name asking for another is refused."""
    ext = os.path.splitext(path)[1].lower()
    if ext not in FORMATS:
        raise ValueError(f"{path}: pictures are written as .png, .svg or .pdf, not {ext or 'no extension'}")
    return FORMATS[ext]


def save_atomically(fig, path, dpi):
    """Written beside the file the name leads to (a link stays a link) and
    renamed into place, readable by all like the other outputs."""
    fmt = picture_format(path)
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    handle, scratch = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", dir=folder)
    os.close(handle)
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(scratch, 0o666 & ~mask)
        fig.savefig(scratch, dpi=dpi, format=fmt)
        os.replace(scratch, target)
    except BaseException:
        os.unlink(scratch)
        raise


def hz_label(value, _pos):
    if value >= 1000:
        text = f"{value / 1000:g}"
        return text + " kHz"
    return f"{value:g} Hz"


def plot_curve(request):
    width, height = int(request["width"]), int(request["height"])
    dpi = 100
    fig, ax = plt.subplots(figsize=(width / dpi, height / dpi), constrained_layout=True)
    rate = float(request["rate"])
    curve = np.asarray(request["curve"], dtype=np.float64).reshape(-1, 2)
    hz, gain = curve[:, 0], curve[:, 1]
    positive = gain > 0
    db = np.full_like(gain, np.nan)
    db[positive] = 20 * np.log10(gain[positive])
    finite = db[np.isfinite(db)]
    low = max(FLOOR_DB, math.floor((finite.min() if finite.size else -12) / 6) * 6 - 6)
    high = math.ceil((finite.max() if finite.size else 12) / 6) * 6 + 6
    colours = ("#dcebfa", "#fcecd6")
    names = ("low band", "high band")
    for (lo, hi), colour, name in zip(request["bands"], colours, names):
        ax.axvspan(lo, hi, color=colour, zorder=0, label=f"{name}, {lo:.0f} to {hi:.0f} Hz")
    ax.axhline(0, color="#6e6e6e", linewidth=0.8)
    ax.semilogx(hz, np.clip(db, low, high), color="#1446a0", linewidth=1.4, label="ceiling")
    if (~positive).any():
        ax.plot(hz[~positive], np.full((~positive).sum(), low), "|", color="#c81e1e", markersize=10,
                label="ceiling of zero or below (silenced or inverted)")
    points = np.asarray(request.get("points") or [], dtype=np.float64).reshape(-1, 2)
    points = points[points[:, 0] > 0]
    if len(points):
        shown = points[:, 1] > 0
        ax.plot(points[shown, 0], 20 * np.log10(points[shown, 1]), "o", color="#c86414",
                markersize=5, label="CSV points")
    ax.set_xlim(10, rate / 2)
    ax.set_ylim(low, high)
    ax.xaxis.set_major_formatter(FuncFormatter(hz_label))
    ax.set_xlabel("frequency")
    ax.set_ylabel("ceiling on the level-driven gain (dB)")
    ax.set_title(request["title"])
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    save_atomically(fig, request["output"], dpi)
    plt.close(fig)


def raw_frames(path):
    return os.path.getsize(path) // 8


def read_window(handle, frame, count):
    """count stereo frames from frame on, as a mono float64 signal."""
    handle.seek(frame * 8)
    data = np.frombuffer(handle.read(count * 8), dtype="<f4")
    stereo = data[: len(data) // 2 * 2].reshape(-1, 2).astype(np.float64)
    mono = stereo.mean(axis=1)
    if len(mono) < count:
        mono = np.concatenate([mono, np.zeros(count - len(mono))])
    return mono


def spectrogram(path, rate):
    """Columns of mean power (dBFS) over time, read a few windows at a time."""
    frames = raw_frames(path)
    columns = max(1, min(MAX_COLUMNS, frames // HOP))
    window = np.hanning(FFT_SIZE)
    scale = (window.sum() / 2) ** 2
    image = np.empty((FFT_SIZE // 2 + 1, columns))
    with open(path, "rb") as handle:
        for c in range(columns):
            start = c * frames // columns
            stop = max(start + 1, (c + 1) * frames // columns)
            span = max(0, stop - start - FFT_SIZE)
            count = max(1, min(WINDOWS_PER_COLUMN, span // HOP + 1))
            power = np.zeros(FFT_SIZE // 2 + 1)
            for w in range(count):
                at = start + (span * w // max(1, count - 1) if count > 1 else 0)
                spectrum = np.fft.rfft(read_window(handle, at, FFT_SIZE) * window)
                power += np.abs(spectrum) ** 2
            image[:, c] = 10 * np.log10(power / count / scale + 1e-12)
    return image, frames / rate


SHORT_TERM_SECONDS = 3.0


def minutes_label(value, _pos):
    return f"{int(value // 60)}:{int(value % 60):02d}"


def plot_demo(input_path, output_path, rate, report_path, picture, caption=""):
    with open(report_path, encoding="utf-8") as handle:
        report = json.load(handle)
    file_rate = int(report["input"].get("sample_rate") or rate)
    top_khz = min(rate, file_rate) / 2000
    fig = plt.figure(figsize=(12, 10), constrained_layout=True)
    grid = fig.add_gridspec(3, 2, width_ratios=(1, 0.025))
    axes = [fig.add_subplot(grid[0, 0])]
    axes.append(fig.add_subplot(grid[1, 0], sharex=axes[0]))
    axes.append(fig.add_subplot(grid[2, 0], sharex=axes[0]))
    fed = f"stereo at {rate} Hz" + (f", from a file at {file_rate} Hz" if file_rate != rate else "")
    titles = (f"Input, as the effect is fed it ({fed})",
              "Output of the effect (Brightwave), time-aligned with the input")
    duration = 0.0
    image = None
    for ax, path, title in zip(axes, (input_path, output_path), titles):
        db, seconds = spectrogram(path, rate)
        duration = max(duration, seconds)
        image = ax.imshow(db, origin="lower", aspect="auto", vmin=-110, vmax=0, cmap="magma",
                          extent=(0, seconds, 0, rate / 2000), interpolation="nearest")
        ax.set_ylim(0, top_khz)
        ax.set_title(title)
        ax.set_ylabel("kHz")
        ax.tick_params(labelbottom=False)
    fig.colorbar(image, cax=fig.add_subplot(grid[0:2, 1]), label="dBFS")
    name = os.path.basename(report["input"]["file"])
    plotted = False
    for side in ("input", "output"):
        stream = report[side]
        series = np.array([np.nan if v is None else v for v in stream.get("short_term_lufs", [])],
                          dtype=np.float64)
        step = float(stream.get("short_term_step_s", 0.1))
        times = (np.arange(len(series)) + 1) * step
        if np.isfinite(series).any():
            axes[2].plot(times, series, label=side)
            plotted = True
    if plotted:
        axes[2].set_title(f"Short-term loudness (3 s) of {name}")
        axes[2].set_ylabel("LUFS")
        axes[2].grid(True, alpha=0.3)
        axes[2].legend()
    else:
        too_short = duration < SHORT_TERM_SECONDS
        axes[2].set_yticks([])
        axes[2].text(0.5, 0.5, "too short for short-term loudness (it needs 3 s)" if too_short
                     else "no short-term loudness: the input is silent",
                     ha="center", va="center", transform=axes[2].transAxes)
        axes[2].set_title(f"Short-term loudness of {name}")
    if duration >= 120:
        axes[2].xaxis.set_major_formatter(FuncFormatter(minutes_label))
        axes[2].set_xlabel("minutes:seconds")
    else:
        axes[2].set_xlabel("seconds")
    axes[0].set_xlim(0, duration if duration > 0 else 1)
    if caption:
        fig.supxlabel(caption, fontsize="medium")
    save_atomically(fig, picture, 80)
    plt.close(fig)


def plot_quality(table_path, picture):
    with open(table_path) as f:
        table = json.load(f)
    rows = table["rows"]
    names = list(rows)
    panels = [
        ("Speech lift (dB)", ["speech -50", "speech -23"]),
        ("SNR change, speech at -50 dBFS, SNR 20 dB (dB)",
         ["SNR white", "SNR pink", "SNR brown", "SNR fan"]),
        ("Noise alone, loud material (dB, LU, dBTP)",
         ["noise alone", "speech 0 dBFS LU", "pink -10 LUFS LU", "true peak"]),
    ]
    fig, axes = plt.subplots(len(panels), 1, figsize=(12, 11), constrained_layout=True)
    x = np.arange(len(names))
    for ax, (title, columns) in zip(axes, panels):
        width = 0.8 / len(columns)
        for i, column in enumerate(columns):
            values = [rows[n][column] for n in names]
            bars = ax.bar(x - 0.4 + width * (i + 0.5), values, width, label=column)
            ax.bar_label(bars, fmt="%+.1f", fontsize=7, padding=1)
        ax.axhline(0.0, color="black", linewidth=0.8)
        ax.set_title(title)
        ax.set_xticks(x)
        ax.set_xticklabels(names, fontsize=9)
        ax.grid(True, axis="y", alpha=0.3)
        ax.legend(fontsize=8, ncol=len(columns))
    save_atomically(fig, picture, 80)
    plt.close(fig)


def main(argv):
    if len(argv) >= 2 and argv[1] == "curve" and len(argv) == 2:
        plot_curve(json.load(sys.stdin))
        return 0
    if len(argv) in (7, 8) and argv[1] == "demo":
        plot_demo(argv[2], argv[3], int(argv[4]), argv[5], argv[6], *argv[7:])
        return 0
    if len(argv) == 4 and argv[1] == "quality":
        plot_quality(argv[2], argv[3])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError, KeyError) as failure:
        sys.stderr.write(f"brightwave_plots: {failure}\n")
        sys.exit(1)
