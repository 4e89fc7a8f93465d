#!/usr/bin/python3
"""What the effect does to what a listener hears, beside other levellers.

    quality.py BUILD_DIR OUT_DIR

Measures, in one run, the effect (through brightwave-render from BUILD_DIR/bin:
the stream object as the installed effect runs it, engine periods of 480
frames) with its default settings, with the noise guard, at strength 50 and
with the limiter, beside sox compand and ffmpeg's speechnorm, dynaudnorm and
loudnorm, all at 48000 Hz on the same signals:

  speech -50, speech -23   lift of espeak-ng speech at that level (dBFS RMS)
  SNR white .. SNR fan     the change of the signal-to-noise ratio of speech
                           at -50 dBFS in steady noise at SNR 20 dB, by the
                           phase-inversion method (process speech+noise and
                           speech-noise: half their sum is the speech as
                           treated, half their difference the noise)
  noise alone              lift of steady pink noise alone at -70 dBFS
  speech 0 dBFS LU         loudness change (LU) of speech peaking at 0 dBFS
  pink -10 LUFS LU         loudness change of pink noise at -10 LUFS
  true peak                true peak (dBTP) of that speech's output

Levels and lifts are RMS ratios from 2 s on (the guard learns the floor in
its first 2 s); loudness and true peak by ffmpeg's ebur128. Prints the table,
writes OUT_DIR/quality.json and draws OUT_DIR/quality.png with the plotting
module. Noises are seeded: white, pink (-3 dB/octave), brown (-6 dB/octave,
from 20 Hz), fan-like (pink between 110 Hz and 1.8 kHz with a 100 Hz blade
tone and its harmonics). Needs espeak-ng, sox, ffmpeg and Debian's
python3-numpy and python3-matplotlib.
"""

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

RATE = 48000
SECONDS = 30  # dynaudnorm, at its defaults, needs more than 15.5 s to start
SETTLED = 2 * RATE
SENTENCE = (
    "The quiet voice in the next room tells a long story about the harbour, the boats "
    "and the early morning market. Every word should be easy to follow, even when the "
    "fan is running."
)
NOISES = ["white", "pink", "brown", "fan"]
SOX_COMPAND = ["compand", "0.3,1", "6:-70,-60,-20", "-5", "-90", "0.2"]
SOX_COMPAND_DELAY = int(0.2 * RATE)


def effects(build_dir):
    render = os.path.join(build_dir, "bin", "brightwave-render")
    return [
        ("effect", [render], 0),
        ("effect + guard", [render, "--noise-guard"], 0),
        ("effect strength 50", [render, "--strength", "50"], 0),
        ("effect + limiter", [render, "--limiter"], 0),
        ("sox compand", ["sox"], SOX_COMPAND_DELAY),
        ("ffmpeg speechnorm", ["ffmpeg", "speechnorm"], 0),
        ("ffmpeg dynaudnorm", ["ffmpeg", "dynaudnorm"], 0),
        ("ffmpeg loudnorm", ["ffmpeg", "loudnorm"], 0),
    ]


def write_f32(path, x):
    np.asarray(x, dtype="<f4").tofile(path)


def read_f32(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.strip()}")
    return done.stderr


RAW = ["-t", "raw", "-r", str(RATE), "-e", "floating-point", "-b", "32", "-c", "1"]
FF_IN = ["-f", "f32le", "-ar", str(RATE), "-ac", "1"]


def apply(effect, x, scratch, tag):
    name, cmd, delay = effect
    src = os.path.join(scratch, tag + ".in.f32")
    dst = os.path.join(scratch, tag + ".out.f32")
    write_f32(src, x)
    if cmd[0] == "sox":
        run(["sox", "-D"] + RAW + [src] + RAW + [dst] + SOX_COMPAND)
    elif cmd[0] == "ffmpeg":
        run(["ffmpeg", "-v", "error", "-y"] + FF_IN + ["-i", src, "-af", cmd[1]]
            + ["-ar", str(RATE), "-f", "f32le", dst])
    else:
        # brightwave-render takes raw float stereo: both channels alike in,
        # the left one out, time-aligned (its default).
        stereo_in = src + ".stereo.f32"
        stereo_out = dst + ".stereo.f32"
        write_f32(stereo_in, np.repeat(np.asarray(x), 2))
        run(cmd[:1] + [stereo_in, stereo_out, "--rate", str(RATE), "--no-report"] + cmd[1:])
        write_f32(dst, read_f32(stereo_out)[0::2])
        os.unlink(stereo_in)
        os.unlink(stereo_out)
    y = read_f32(dst)
    y = y[delay:]
    out = np.zeros(len(x))
    n = min(len(x), len(y))
    out[:n] = y[:n]
    os.unlink(src)
    os.unlink(dst)
    return out


def rms_db(x):
    return 10.0 * np.log10(np.mean(np.square(x)) + 1e-30)


def lift_db(x, y):
    return rms_db(y[SETTLED:]) - rms_db(x[SETTLED:])


def scaled(x, level_db):
    return x * (10.0 ** (level_db / 20.0) / np.sqrt(np.mean(np.square(x))))


def make_noise(kind, seed):
    rng = np.random.default_rng(seed)
    n = SECONDS * RATE
    white = rng.standard_normal(n)
    if kind == "white":
        return white
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    f[0] = 1.0
    spectrum = np.fft.rfft(white)
    if kind == "pink":
        shape = 1.0 / np.sqrt(np.maximum(f, 10.0))
    elif kind == "brown":
        shape = 1.0 / np.maximum(f, 20.0)
    else:
        low = f / np.sqrt(f * f + 110.0 * 110.0)
        high = 1.0 / np.sqrt(1.0 + (f / 1800.0) ** 2)
        shape = low * high / np.sqrt(np.maximum(f, 10.0))
    shape[0] = 0.0
    x = np.fft.irfft(spectrum * shape, n)
    if kind == "fan":
        t = np.arange(n) / RATE
        tones = (0.25 * np.sin(2 * np.pi * 100 * t) + 0.12 * np.sin(2 * np.pi * 200 * t + 1)
                 + 0.06 * np.sin(2 * np.pi * 300 * t + 2))
        x = x / np.sqrt(np.mean(x * x)) + 0.3 * tones
    return x


def make_speech(scratch):
    wav = os.path.join(scratch, "speech.wav")
    raw = os.path.join(scratch, "speech.f32")
    run(["espeak-ng", "-w", wav, SENTENCE])
    run(["sox", "-D", wav] + RAW[:1] + ["raw", "-e", "floating-point", "-b", "32", raw,
                                         "vol", "0.5", "rate", str(RATE)])
    s = read_f32(raw)
    return np.resize(s, SECONDS * RATE)


def loudness(x, scratch, tag):
    src = os.path.join(scratch, tag + ".loud.f32")
    write_f32(src, x)
    log = run(["ffmpeg", "-nostats", "-hide_banner"] + FF_IN
              + ["-i", src, "-af", "ebur128=peak=true", "-f", "null", "-"])
    os.unlink(src)
    integrated = float(re.findall(r"I:\s+(-?[\d.]+|-inf) LUFS", log)[-1])
    peak = re.findall(r"Peak:\s+(-?[\d.]+|-inf) dBFS", log)[-1]
    return integrated, float(peak)


def measure(effect, signals, scratch, index):
    tag = f"e{index}"
    row = {}
    for level in (-50, -23):
        s = scaled(signals["speech"], level)
        row[f"speech {level}"] = lift_db(s, apply(effect, s, scratch, tag))
    speech = scaled(signals["speech"], -50.0)
    for kind in NOISES:
        noise = scaled(signals[kind], -70.0)
        a = apply(effect, speech + noise, scratch, tag)
        b = apply(effect, speech - noise, scratch, tag)
        speech_lift = lift_db(speech, 0.5 * (a + b))
        noise_lift = lift_db(noise, 0.5 * (a - b))
        row[f"SNR {kind}"] = speech_lift - noise_lift
    pink = scaled(signals["pink"], -70.0)
    row["noise alone"] = lift_db(pink, apply(effect, pink, scratch, tag))
    loud = signals["speech"] / np.max(np.abs(signals["speech"]))
    before, _ = loudness(loud, scratch, tag)
    after, peak = loudness(apply(effect, loud, scratch, tag), scratch, tag)
    row["speech 0 dBFS LU"] = after - before
    row["true peak"] = peak
    pink_loud = signals["pink_loud"]
    before, _ = loudness(pink_loud, scratch, tag)
    after, _ = loudness(apply(effect, pink_loud, scratch, tag), scratch, tag)
    row["pink -10 LUFS LU"] = after - before
    return row


COLUMNS = ["speech -50", "speech -23", "SNR white", "SNR pink", "SNR brown", "SNR fan",
           "noise alone", "speech 0 dBFS LU", "pink -10 LUFS LU", "true peak"]


def print_table(rows):
    width = max(len(name) for name in rows)
    heads = [c.replace(" dBFS LU", "dBFS").replace(" LUFS LU", "LUFS") for c in COLUMNS]
    print(" " * width + " | " + " | ".join(f"{h:>11}" for h in heads))
    print("-" * (width + 1) + "+" + "+".join("-" * 13 for _ in heads))
    for name, row in rows.items():
        print(f"{name:<{width}} | " + " | ".join(f"{row[c]:>+11.1f}" for c in COLUMNS))
    print("lifts and SNR changes in dB (RMS, from 2 s on), loudness changes in LU, true peak"
          " in dBTP; SNR change of speech at -50 dBFS in noise at SNR 20 dB")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    build_dir, out_dir = argv[1], argv[2]
    for tool in ("espeak-ng", "sox", "ffmpeg"):
        if shutil.which(tool) is None:
            sys.stderr.write(f"quality: {tool} is missing (make deps installs it)\n")
            return 1
    if not os.access(os.path.join(build_dir, "bin", "brightwave-render"), os.X_OK):
        sys.stderr.write(f"quality: no brightwave-render in {build_dir}/bin\n")
        return 1
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="bw-quality-") as scratch:
        signals = {"speech": make_speech(scratch)}
        for seed, kind in enumerate(NOISES, start=11):
            signals[kind] = make_noise(kind, seed)
        pink = make_noise("pink", 40)
        level, _ = loudness(pink, scratch, "pink")
        signals["pink_loud"] = pink * 10.0 ** ((-10.0 - level) / 20.0)
        chosen = effects(build_dir)
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            futures = [pool.submit(measure, e, signals, scratch, i) for i, e in enumerate(chosen)]
            rows = {e[0]: f.result() for e, f in zip(chosen, futures)}
    print_table(rows)
    table = os.path.join(out_dir, "quality.json")
    with open(table + ".part", "w") as f:
        json.dump({"columns": COLUMNS, "rows": rows}, f, indent=1)
    os.replace(table + ".part", table)
    picture = os.path.join(out_dir, "quality.png")
    plots = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "plotting",
                         "brightwave_plots.py")
    subprocess.run(["/usr/bin/python3", plots, "quality", table, picture], check=True)
    print(f"table {table}, picture {picture}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, RuntimeError, subprocess.CalledProcessError) as failure:
        sys.stderr.write(f"quality: {failure}\n")
        sys.exit(1)
