#!/usr/bin/env python3
"""`make bench`: measures the signal path and prints one table of goals.

Every goal is a ratio of two measurements taken in turn, A then B (then B
then A in the next pair, so that a drift of the machine's speed cancels out),
in this one invocation; a goal line gives the median of the pairs' ratios and
their range. The figures:

  - natively (core_bench --pairs): one 1024-frame stereo block through the
    core against a short-time transform of the same framing on FFTW's real
    plans that runs the project's own gain stage, and against one that
    multiplies each bin by one number; the kernel forms against each other;
  - the 64-bit and the 32-bit DLL under Wine (apohost, 480-frame periods, a
    generated stereo file) against the same periods through the native
    bridge (core_bench --stream), the 32-bit one in each kernel form;
  - many objects of the DLL locked together under Wine (streams_bench): the
    worst period of all streams at once, and the memory each object adds;
  - a batch of files through brightwave-render with its report against
    `sox ... compand`, both through `xargs -P <cores>`; and the CPU time of
    the render with its report against the render without it.

Google Benchmark's figures of the single kernels follow for reference (each a
median over repetitions; no goal rests on them).

Timing is never a test; this only measures and prints the goals beside the
figures.

Usage: bench.py [--runs N] [--minutes M] [--batch-minutes M] [--streams S]
       (from the repository root)
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "bench")
NATIVE_BIN = os.path.join(ROOT, "build", "native", "bin")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def env_with(form):
    env = dict(os.environ)
    if form:
        env["BRIGHTWAVE_KERNEL"] = form
    else:
        env.pop("BRIGHTWAVE_KERNEL", None)
    return env


def series(ratios):
    """Median and range of a list of pair ratios."""
    return {"median": statistics.median(ratios), "low": min(ratios), "high": max(ratios),
            "pairs": len(ratios), "ratios": ratios}


def paired(measure_a, measure_b, runs):
    """runs pairs of (A, B) in turn, B first in every odd pair; each measure
    returns one figure. Returns the ratio series and both sides' figures."""
    ratios, a_values, b_values = [], [], []
    for i in range(runs):
        if i % 2 == 0:
            a = measure_a()
            b = measure_b()
        else:
            b = measure_b()
            a = measure_a()
        ratios.append(a / b)
        a_values.append(a)
        b_values.append(b)
    s = series(ratios)
    s["a"] = a_values
    s["b"] = b_values
    return s


# --- natively -------------------------------------------------------------

def core_pairs(runs):
    out = run([os.path.join(NATIVE_BIN, "core_bench"), "--pairs", str(max(runs, 5))],
              stdout=subprocess.PIPE, text=True).stdout
    data = json.loads(out)
    result = {name: series(v["ratios"]) for name, v in data["results"].items()}
    for name, v in data["results"].items():
        result[name]["a_us"] = statistics.median(v["a_us"])
        result[name]["b_us"] = statistics.median(v["b_us"])
    return data["form"], data["avx2"], result


def google_benchmarks(runs):
    exe = os.path.join(NATIVE_BIN, "core_bench")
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
    """minutes of 48000 Hz 16-bit stereo: a slow tone sweep in one channel
    and pink noise in the other, both with a slow tremolo, so that the level
    estimate, the band gains and the boost keep moving."""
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


def native_stream_mean(f32, form):
    out = run([os.path.join(NATIVE_BIN, "core_bench"), "--stream", f32, "480"],
              stdout=subprocess.PIPE, text=True, env=env_with(form)).stdout
    return json.loads(out)["mean_us"]


# --- under Wine -------------------------------------------------------------

def wine_prefix(preset):
    run(["ctest", "--preset", preset, "-R", "wine_prefix_template"], stdout=subprocess.DEVNULL)


def in_wine(preset, args, form, **kw):
    build = os.path.join(ROOT, "build", preset)
    return subprocess.run([os.path.join(ROOT, "cmake", "wine-run.sh"),
                           os.path.join(build, "wine")] + args,
                          env=env_with(form), text=True, **kw)


def period_stats(path):
    times = []
    with open(path) as f:
        for line in f:
            times.append(float(line.split()[2]))
    return statistics.fmean(times)


def wine_period_mean(preset, f32, form):
    """One apohost run over f32 in 480-frame periods: the mean APOProcess."""
    bin_dir = os.path.join(ROOT, "build", preset, "bin")
    work = os.path.join(WORK, preset)
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    done = in_wine(preset, [os.path.join(bin_dir, "apohost_bench_driver.exe"), work,
                            os.path.join(bin_dir, "apohost.exe"),
                            os.path.join(bin_dir, "UlmKORDEXAPODLL.dll"), f32, "1"],
                   form, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"bench: apohost under Wine ({preset}) failed")
    mean = period_stats(os.path.join(work, "timings-1.txt"))
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    return mean


def streams_together(preset, streams, periods):
    bin_dir = os.path.join(ROOT, "build", preset, "bin")
    done = in_wine(preset, [os.path.join(bin_dir, "streams_bench.exe"),
                            os.path.join(bin_dir, "UlmKORDEXAPODLL.dll"), str(streams),
                            str(periods)], None, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"bench: streams_bench under Wine ({preset}) failed")
    return json.loads(done.stdout.strip().splitlines()[-1])


# --- whole files ------------------------------------------------------------

def batch_inputs(wav, count):
    folder = os.path.join(WORK, "batch-in")
    os.makedirs(folder, exist_ok=True)
    names = []
    for i in range(count):
        name = os.path.join(folder, f"file-{i:02d}.wav")
        if not os.path.exists(name):
            os.link(wav, name)
        names.append(name)
    return names


def xargs_wall(inputs, command, cores):
    """Wall time of command (a shell snippet on "$1", the input) over every
    input through xargs -P cores."""
    out = os.path.join(WORK, "batch-out")
    os.makedirs(out, exist_ok=True)
    start = time.perf_counter()
    run(["xargs", "-0", "-P", str(cores), "-n", "1", "sh", "-c", command, "sh"],
        input="\0".join(inputs).encode(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        env=dict(os.environ, OUT=out))
    wall = time.perf_counter() - start
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    return wall


def child_cpu(cmd):
    """CPU seconds (user + system) of one command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def verdict(ok):
    return "met" if ok else "NOT met"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="pairs per goal")
    parser.add_argument("--minutes", type=float, default=10.0,
                        help="length of the file for Wine and the report's CPU")
    parser.add_argument("--batch-minutes", type=float, default=1.0,
                        help="length of each of the 32 files of the batch")
    parser.add_argument("--streams", type=int, default=64)
    args = parser.parse_args()
    runs = max(1, args.runs)
    cores = os.cpu_count()
    load_before = os.getloadavg()[0]
    results = {"cores": cores, "load_before": load_before}

    form, has_avx2, core = core_pairs(runs)
    results["form"] = form
    results["core_pairs"] = core

    wav, f32 = make_signal(args.minutes)
    for preset in ("win32", "win64"):
        wine_prefix(preset)
    forms32 = ["avx2", "sse2"] if has_avx2 else ["sse2"]
    wine = {}
    wine["win64"] = paired(lambda: wine_period_mean("win64", f32, None),
                           lambda: native_stream_mean(f32, None), runs)
    for f in forms32:
        wine[f"win32-{f}"] = paired(lambda f=f: wine_period_mean("win32", f32, f),
                                    lambda f=f: native_stream_mean(f32, f), runs)
    results["wine"] = wine

    streams = {}
    for preset in ("win32", "win64"):
        figures = [streams_together(preset, args.streams, 300) for _ in range(runs)]
        worst = [f["worst_period_us"] for f in figures]
        streams[preset] = {"worst_us": statistics.median(worst), "low": min(worst),
                           "high": max(worst),
                           "first_us": statistics.median(f["first_period_us"] for f in figures),
                           "mean_us": statistics.median(f["mean_period_us"] for f in figures),
                           "bytes_per_object": statistics.median(f["bytes_per_object"]
                                                                 for f in figures)}
    results["streams"] = streams

    render = os.path.join(NATIVE_BIN, "brightwave-render")
    batch_wav, _ = make_signal(args.batch_minutes)
    inputs = batch_inputs(batch_wav, 32)
    ours = f'"{render}" "$1" "$OUT/$(basename "$1")" --no-progress > "$OUT/$(basename "$1").txt"'
    sox = ('sox "$1" "$OUT/$(basename "$1")" compand 0.3,1 6:-70,-60,-20 -5 -90 0.2')
    results["batch"] = paired(lambda: xargs_wall(inputs, ours, cores),
                              lambda: xargs_wall(inputs, sox, cores), runs)
    out_wav = os.path.join(WORK, "render.wav")
    results["report_cpu"] = paired(
        lambda: child_cpu([render, wav, out_wav, "--no-progress"]),
        lambda: child_cpu([render, wav, out_wav, "--no-report", "--no-progress"]), runs)
    os.remove(out_wav)

    g = google_benchmarks(runs)
    results["google"] = g
    results["load_after"] = os.getloadavg()[0]

    def ratio_line(name, s):
        return (name, s["median"], f"{s['low']:.3f} .. {s['high']:.3f}", s["pairs"])

    goals = [
        (ratio_line("core block / FFTW path with our gain stage (goal <= 0.8)",
                    core["core_vs_fftw_gain"]), core["core_vs_fftw_gain"]["median"] <= 0.8),
        (ratio_line("Wine 64-bit / native period (goal <= 1.05)", wine["win64"]),
         wine["win64"]["median"] <= 1.05),
    ]
    if has_avx2:
        goals.append((ratio_line("Wine 32-bit / native period, AVX2 form (goal <= 1.10)",
                                 wine["win32-avx2"]), wine["win32-avx2"]["median"] <= 1.10))
    goals += [
        ((f"{args.streams} streams together, Wine 32-bit worst period, us (goal <= 2000)",
          streams["win32"]["worst_us"],
          f"{streams['win32']['low']:.0f} .. {streams['win32']['high']:.0f}", runs),
         streams["win32"]["worst_us"] <= 2000.0),
        ((f"{args.streams} streams together, Wine 64-bit worst period, us (goal <= 2000)",
          streams["win64"]["worst_us"],
          f"{streams['win64']['low']:.0f} .. {streams['win64']['high']:.0f}", runs),
         streams["win64"]["worst_us"] <= 2000.0),
        (ratio_line("32-file batch with reports / sox compand, wall (goal <= 1.0)",
                    results["batch"]), results["batch"]["median"] <= 1.0),
        (ratio_line("render CPU with the report / without (goal <= 2)", results["report_cpu"]),
         results["report_cpu"]["median"] <= 2.0),
    ]
    rows = [
        ratio_line("core block / FFTW path with one multiply per bin",
                   core["core_vs_fftw_multiply"]),
        ratio_line("plain kernels / core, one block", core["plain_vs_core"]),
        ratio_line("SSE2 form / plain form, core block", core["sse2_vs_plain"]),
    ]
    if "avx2_vs_sse2" in core:
        rows.append(ratio_line("AVX2 form / SSE2 form, core block", core["avx2_vs_sse2"]))
    for f in forms32:
        if f != "avx2":
            rows.append(ratio_line(f"Wine 32-bit / native period, {f.upper()} form "
                                   "(what SSE2-only processors get)", wine[f"win32-{f}"]))

    print(f"Brightwave bench: {cores} cores; load average before {load_before:.1f}, after "
          f"{results['load_after']:.1f}; kernel form {form}; {runs} pairs per goal; "
          f"{args.minutes:g}-minute file for Wine and the report, 32 x {args.batch_minutes:g} "
          f"minutes for the batch")
    print()
    width = max(len(r[0][0]) for r in goals) + 2
    print(f"{'goal':<{width}}{'median':>9}  {'range of pairs':<18}{'pairs':>5}")
    for (name, value, span, pairs), ok in goals:
        print(f"{name:<{width}}{value:>9.3f}  {span:<18}{pairs:>5}  {verdict(ok)}")
    print()
    for name, value, span, pairs in rows:
        print(f"{name:<{width}}{value:>9.3f}  {span:<18}{pairs:>5}")
    print()
    print(f"{'figure':<{width}}{'median':>9}")
    figures = [
        ("core block, us (the pairs' A side)", core["core_vs_fftw_gain"]["a_us"]),
        ("FFTW path with our gain stage, block, us", core["core_vs_fftw_gain"]["b_us"]),
        ("FFTW path with one multiply, block, us", core["core_vs_fftw_multiply"]["b_us"]),
    ]
    for preset in ("win32", "win64"):
        s = streams[preset]
        label = "32-bit" if preset == "win32" else "64-bit"
        figures += [
            (f"Wine {label}: bytes per object (committed, created to locked)",
             s["bytes_per_object"]),
            (f"Wine {label}: {args.streams} streams, first period together, us", s["first_us"]),
            (f"Wine {label}: {args.streams} streams, mean period together, us", s["mean_us"]),
        ]
    for key, label in [("BM_Period480", "core: one 480-frame period (stereo), us"),
                       ("BM_Block1024", "core: one 1024-frame block (stereo), us"),
                       ("BM_FftForward", "forward transform, 2048 points, us"),
                       ("BM_FftInverse", "inverse transform, 2048 points, us"),
                       ("BM_GainStage", "gain stage, one channel, us"),
                       ("BM_BridgeConversions480", "bridge conversions, 480 frames, us"),
                       ("BM_BridgePeriod480", "bridge + core, 480-frame period, us"),
                       ("BM_FftwGainBlock1024", "FFTW path with our gain stage, block, us"),
                       ("BM_FftwBlock1024", "FFTW path with one multiply, block, us"),
                       ("BM_PlainBlock1024", "plain kernels, one block, us"),
                       ("BM_Configure", "coreConfigure, us")]:
        if key in g:
            figures.append((f"Google Benchmark: {label}", g[key]))
    for name, value in figures:
        print(f"{name:<{width}}{value:>12,.2f}")
    with open(os.path.join(WORK, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
