#!/usr/bin/env python3
"""`make bench`: measures the signal path and prints one table.

Every figure is a median over repeated runs, and every ratio compares figures
of this one invocation:

  - Google Benchmark, natively (core_bench): one 480-frame period and one
    1024-frame block through the core, the two transforms, the gain stage,
    the bridge's conversions and whole bridge periods, and a reference
    short-time transform of the same framing on FFTW's real plans;
  - the whole stream: brightwave-render on a generated 10-minute stereo file
    against `sox ... compand` on the same file;
  - apohost with the 32-bit and the 64-bit DLL under Wine, in 480-frame
    periods, with per-period times against the 10 ms budget.

Timing is never a test; this only measures and prints the goals beside the
figures.

Usage: bench.py [--runs N] [--minutes M]   (from the repository root)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "bench")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def timed(cmd):
    start = time.perf_counter()
    run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def google_benchmarks(runs):
    exe = os.path.join(ROOT, "build", "native", "bin", "core_bench")
    out = run([exe, f"--benchmark_repetitions={runs}", "--benchmark_min_time=0.2",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
              stdout=subprocess.PIPE, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            medians[b["run_name"]] = b["real_time"] * scale  # microseconds
    return medians


def make_signal(minutes):
    """Ten minutes of 48000 Hz 16-bit stereo: a slow tone sweep in one
    channel and pink noise in the other, both with a slow tremolo, so that
    the level estimate, the band gains and the boost keep moving."""
    os.makedirs(WORK, exist_ok=True)
    # Kept between runs (generating takes a while), one pair per length.
    wav = os.path.join(WORK, f"input-{minutes:g}min.wav")
    f32 = os.path.join(WORK, f"input-{minutes:g}min.f32")
    seconds = str(int(minutes * 60))
    if not os.path.exists(wav):
        run(["sox", "-n", "-r", "48000", "-b", "16", "-c", "2", wav, "synth", seconds,
             "sine", "60-6000", "pinknoise", "tremolo", "0.2", "60", "gain", "-8"])
    if not os.path.exists(f32):
        run(["sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", f32])
    return wav, f32


def whole_stream(wav, runs):
    render = os.path.join(ROOT, "build", "native", "bin", "brightwave-render")
    ours = [timed([render, wav, os.path.join(WORK, "render.wav")]) for _ in range(runs)]
    bare = [timed([render, wav, os.path.join(WORK, "render.wav"), "--no-report"])
            for _ in range(runs)]
    sox = [timed(["sox", wav, os.path.join(WORK, "compand.wav"), "compand", "0.3,1",
                  "6:-70,-60,-20", "-5", "-90", "0.2"]) for _ in range(runs)]
    # The outputs are only timed, never read: drop them (hundreds of MB).
    for name in ("render.wav", "compand.wav"):
        os.remove(os.path.join(WORK, name))
    return statistics.median(ours), statistics.median(bare), statistics.median(sox)


def period_stats(path):
    times = []
    block = []
    with open(path) as f:
        for line in f:
            _, _, us, completes = line.split()
            times.append(float(us))
            if completes == "1":
                block.append(float(us))
    ordered = sorted(times)
    rank = max(0, min(len(ordered) - 1, -(-len(ordered) * 999 // 1000) - 1))
    return {
        "mean": statistics.fmean(times),
        "p99.9": ordered[rank],
        "worst": ordered[-1],
        "block mean": statistics.fmean(block) if block else 0.0,
        "periods": len(times),
    }


def under_wine(preset, f32, runs):
    build = os.path.join(ROOT, "build", preset)
    run(["ctest", "--preset", preset, "-R", "wine_prefix_template"],
        stdout=subprocess.DEVNULL)
    work = os.path.join(WORK, preset)
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    bin_dir = os.path.join(build, "bin")
    done = subprocess.run(
        [os.path.join(ROOT, "cmake", "wine-run.sh"), os.path.join(build, "wine"),
         os.path.join(bin_dir, "apohost_bench_driver.exe"), work,
         os.path.join(bin_dir, "apohost.exe"), os.path.join(bin_dir, "UlmKORDEXAPODLL.dll"),
         f32, str(runs)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"bench: apohost under Wine ({preset}) failed")
    stats = [period_stats(os.path.join(work, f"timings-{i}.txt")) for i in range(1, runs + 1)]
    for i in range(1, runs + 1):
        os.remove(os.path.join(work, f"output-{i}.f32"))
    return {key: statistics.median(s[key] for s in stats) for key in stats[0]}


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--minutes", type=float, default=10.0)
    args = parser.parse_args()

    load_before = os.getloadavg()[0]
    g = google_benchmarks(args.runs)
    wav, f32 = make_signal(args.minutes)
    render_s, bare_s, sox_s = whole_stream(wav, max(3, args.runs // 2))
    wine = {p: under_wine(p, f32, max(3, args.runs // 2)) for p in ("win32", "win64")}

    rows = []

    def row(name, value, unit, note=""):
        rows.append((name, f"{value:,.2f}", unit, note))

    for key, label in [("BM_Period480", "core: one 480-frame period (stereo)"),
                       ("BM_Block1024", "core: one 1024-frame block (stereo)"),
                       ("BM_FftForward", "forward transform, 2048 points"),
                       ("BM_FftInverse", "inverse transform, 2048 points"),
                       ("BM_GainStage", "gain stage, one channel"),
                       ("BM_BridgeConversions480", "bridge conversions, 480 frames"),
                       ("BM_BridgePeriod480", "bridge + core, 480-frame period"),
                       ("BM_FftwBlock1024", "FFTW reference, one 1024-frame block"),
                       ("BM_PlainBlock1024", "plain kernels, one 1024-frame block"),
                       ("BM_Configure", "coreConfigure")]:
        row(label, g[key], "us")
    core_ratio = g["BM_Block1024"] / g["BM_FftwBlock1024"]
    rows.append(("plain kernels / core, one block", f"{g['BM_PlainBlock1024'] / g['BM_Block1024']:,.2f}",
                 "x", "the straightforward form against the fast one"))
    minutes_s = args.minutes * 60
    row("brightwave-render, whole file", render_s, "s",
        f"{minutes_s / render_s:,.0f}x real time")
    row("brightwave-render --no-report, whole file", bare_s, "s",
        f"{minutes_s / bare_s:,.0f}x real time")
    row("sox compand, whole file", sox_s, "s", f"{minutes_s / sox_s:,.0f}x real time")
    for preset, label in (("win32", "32-bit"), ("win64", "64-bit")):
        w = wine[preset]
        for key in ("mean", "p99.9", "worst", "block mean"):
            row(f"Wine {label} APOProcess, {key}", w[key], "us",
                f"{w[key] / 100.0:.2f} % of the 10 ms budget")

    native_period = g["BM_BridgePeriod480"]
    w32 = wine["win32"]
    w64 = wine["win64"]
    goals = [
        ("core block / FFTW block (goal <= 2.5)", core_ratio, core_ratio <= 2.5),
        ("Wine 32-bit period mean / native period (goal <= 1.05)",
         w32["mean"] / native_period, w32["mean"] / native_period <= 1.05),
        ("Wine 64-bit / 32-bit period mean (goal <= 1.0)",
         w64["mean"] / w32["mean"], w64["mean"] <= w32["mean"]),
        ("Wine 32-bit block periods mean, us (goal <= 50)", w32["block mean"],
         w32["block mean"] <= 50.0),
        ("Wine 64-bit block periods mean, us (goal <= 50)", w64["block mean"],
         w64["block mean"] <= 50.0),
        ("Wine 32-bit p99.9, us (goal <= 100)", w32["p99.9"], w32["p99.9"] <= 100.0),
        ("Wine 64-bit p99.9, us (goal <= 100)", w64["p99.9"], w64["p99.9"] <= 100.0),
        ("brightwave-render / sox compand (goal < 1)", render_s / sox_s, render_s < sox_s),
    ]

    width = max(len(r[0]) for r in rows + [(g[0],) for g in goals]) + 2
    print(f"Brightwave bench: medians of {args.runs} repetitions (Google Benchmark) and "
          f"{max(3, args.runs // 2)} runs (whole stream, Wine); {os.cpu_count()} cores; "
          f"{args.minutes:g}-minute 48000 Hz stereo file; load average before "
          f"{load_before:.1f}, after {os.getloadavg()[0]:.1f}")
    print()
    for name, value, unit, note in rows:
        print(f"{name:<{width}}{value:>12} {unit:<3} {note}")
    print()
    for name, value, ok in goals:
        print(f"{name:<{width}}{value:>12.3f}     {verdict(ok)}")
    with open(os.path.join(WORK, "results.json"), "w") as f:
        json.dump({"google": g, "render_s": render_s, "render_no_report_s": bare_s, "sox_s": sox_s, "wine": wine,
                   "cores": os.cpu_count(), "load_before": load_before,
                   "load_after": os.getloadavg()[0]}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
