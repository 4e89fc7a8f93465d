#!/usr/bin/python3
"""The plotting module on an hour of audio: the demo picture is drawn from
two one-hour raw stereo files (sparse, so they cost no disk) and a report
with 36000 short-term values, in far less memory than the audio itself, and
lands whole; a failed drawing leaves the previous picture as it was.

    test_plotting.py brightwave_plots.py
"""

import json
import os
import resource
import struct
import subprocess
import sys
import tempfile

RATE = 48000
SECONDS = 3600
# Each file holds 1.4 GB of samples; the module may use a fraction of one.
MAX_RSS_BYTES = 400 * 1024 * 1024


def png_size(path):
    with open(path, "rb") as handle:
        head = handle.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", head[16:24])


def main():
    module = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        inp = os.path.join(folder, "input.f32")
        out = os.path.join(folder, "output.f32")
        for path, level in ((inp, 0.01), (out, 0.05)):
            with open(path, "wb") as handle:
                handle.truncate(RATE * SECONDS * 8)
                # A little signal at the start and the end, zeros between.
                tone = struct.pack("<%df" % (RATE * 2), *([level] * (RATE * 2)))
                handle.seek(0)
                handle.write(tone)
                handle.seek(RATE * (SECONDS - 1) * 8)
                handle.write(tone)
        steps = SECONDS * 10
        report = {
            "input": {"file": "an hour.wav", "short_term_step_s": 0.1,
                      "short_term_lufs": [-40.0 + (i % 100) * 0.1 for i in range(steps)]},
            "output": {"file": "out.wav", "short_term_step_s": 0.1,
                       "short_term_lufs": [-30.0 if i % 7 else None for i in range(steps)]},
        }
        report_path = os.path.join(folder, "report.json")
        with open(report_path, "w", encoding="utf-8") as handle:
            json.dump(report, handle)
        picture = os.path.join(folder, "picture.png")
        with open(picture, "wb") as handle:
            handle.write(b"previous")

        # A report that is no JSON: the old picture stays, nothing else is left.
        with open(report_path + ".bad", "w", encoding="utf-8") as handle:
            handle.write("{")
        failed = subprocess.run(["/usr/bin/python3", module, "demo", inp, out, str(RATE),
                                 report_path + ".bad", picture], capture_output=True, text=True)
        assert failed.returncode == 1, failed
        assert "brightwave_plots:" in failed.stderr, failed.stderr
        with open(picture, "rb") as handle:
            assert handle.read() == b"previous"

        done = subprocess.run(["/usr/bin/python3", module, "demo", inp, out, str(RATE),
                               report_path, picture], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        assert rss < MAX_RSS_BYTES, f"peak memory {rss / 2**20:.0f} MiB"
        assert png_size(picture) == (960, 800), png_size(picture)
        leftovers = sorted(set(os.listdir(folder)) - {"input.f32", "output.f32", "report.json",
                                                       "report.json.bad", "picture.png"})
        assert not leftovers, leftovers
        print(f"an hour plotted in a peak of {rss / 2**20:.0f} MiB")
        edges(module, folder)


def edges(module, folder):
    """A second of audio from an 8 kHz file: no matplotlib warning, the
    loudness panel says it is too short, the panels say what they show, the
    caption is under the picture, and the picture is readable by all."""
    inp = os.path.join(folder, "short-in.f32")
    out = os.path.join(folder, "short-out.f32")
    for path in (inp, out):
        with open(path, "wb") as handle:
            handle.write(struct.pack("<%df" % (RATE * 2), *([0.01] * (RATE * 2))))
    report = {"input": {"file": "phone.wav", "sample_rate": 8000, "short_term_step_s": 0.1,
                        "short_term_lufs": [None] * 10},
              "output": {"file": "out.wav", "short_term_step_s": 0.1, "short_term_lufs": []}}
    report_path = os.path.join(folder, "short.json")
    with open(report_path, "w", encoding="utf-8") as handle:
        json.dump(report, handle)
    picture = os.path.join(folder, "short.svg")
    old_mask = os.umask(0o022)
    try:
        done = subprocess.run(["/usr/bin/python3", "-W", "error", module, "demo", inp, out,
                               str(RATE), report_path, picture, "the installer's settings"],
                              capture_output=True, text=True)
    finally:
        os.umask(old_mask)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "", done.stderr
    with open(picture, encoding="utf-8") as handle:
        svg = handle.read()
    for text in ("too short for short-term loudness", "from a file at 8000 Hz",
                 "time-aligned", "the installer"):
        assert text in svg, text
    assert os.stat(picture).st_mode & 0o777 == 0o644, oct(os.stat(picture).st_mode)
    bad = subprocess.run(["/usr/bin/python3", module, "demo", inp, out, str(RATE), report_path,
                          os.path.join(folder, "short.jpg")], capture_output=True, text=True)
    assert bad.returncode == 1 and ".png, .svg or .pdf" in bad.stderr, bad


if __name__ == "__main__":
    main()
