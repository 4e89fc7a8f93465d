#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora from the recorded scenarios.

Each scenario of tests/data/vectors becomes one input of fuzz_core_ops in its
own encoding (the steps, with the sample shapes taken from the scenario's
input) and one of fuzz_stream (periods whose samples are the scenario's
input bytes), and the parameter blocks the scenarios load become inputs of
fuzz_param_loader, whole, cut short and run long. The CSV seeds are written by hand.
The corpora are kept small: run this again after a scenario is added.

Usage: make_seeds.py [REPO_ROOT]
"""
import os
import struct
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
vectors = os.path.join(root, "tests", "data", "vectors")
out = os.path.join(root, "tests", "fuzz", "corpus")


def core_seed(scenario_dir):
    lines = open(os.path.join(scenario_dir, "scenario.txt")).read().splitlines()
    data = bytearray([2, 0, 0, 0, 0])  # block: values 0..4.0 from a seed
    samples = open(os.path.join(scenario_dir, "input.s16"), "rb").read()
    pos = 0
    for line in lines:
        words = line.split("#")[0].split()
        if not words:
            continue
        op = words[0]
        if op == "configure":
            rate, ch, _fpc, mode, pwc = (int(w) for w in words[1:6])
            cw0 = int(words[7])
            pick = (1 if rate == 44100 else 0) | (2 if ch == 1 else 0) | (4 if mode == 0 else 0)
            extra = b""
            if rate not in (44100, 48000):
                pick |= 8
                extra += struct.pack("<i", rate)
            if ch not in (1, 2):
                pick |= 16
                extra += struct.pack("<i", ch)
            if mode not in (0, 1):
                pick |= 32
                extra += struct.pack("<i", mode)
            if cw0 != 1:
                pick |= 64
                extra += bytes([cw0 % 256])
            if pwc != 8192:
                pick |= 128
                extra += bytes([1])
            null = 0 if words[6] == "null" else 1
            data += bytes([0, pick]) + extra + bytes([null])
        elif op.startswith("process"):
            frames = int(words[1])
            kind, raw = (0, 0) if frames == 1024 else (6, (frames - 1) % 2048)
            data += bytes([2, kind]) + struct.pack("<H", raw)
            data += bytes([0 if op == "process_null_in" else 1, 0 if op == "process_null_out" else 1])
            seed = samples[pos:pos + 4] if pos + 4 <= len(samples) else b"\x01\x00\x00\x00"
            pos += 4096
            data += bytes([4]) + seed  # shape 0: full-range noise from this seed
        elif op == "reset":
            data += bytes([3])
        elif op == "clear":
            data += bytes([4])
        elif op == "configure_null":
            data += bytes([5])
    return bytes(data)


def write(folder, name, content):
    os.makedirs(os.path.join(out, folder), exist_ok=True)
    with open(os.path.join(out, folder, name), "wb") as f:
        f.write(content)


for scenario in sorted(open(os.path.join(vectors, "LIST")).read().split()):
    write("core_ops", scenario, core_seed(os.path.join(vectors, scenario)))
    for name in sorted(os.listdir(os.path.join(vectors, scenario))):
        if name.startswith("param_") and name.endswith(".s32"):
            block = open(os.path.join(vectors, scenario, name), "rb").read()
            tag = name[len("param_"):-len(".s32")].lower()
            if tag == "mod":
                write("param_loader", tag + "_whole", block)
                write("param_loader", tag + "_longer", block + block[:100])
            write("param_loader", tag + "_4095", block[:4095])
            write("param_loader", tag + "_4097", block[:4097])

def stream_seed(scenario_dir, control, shape, bypass_period=None):
    """Twelve periods of one kind (control picks the clock step and length)
    whose sample bytes come from the scenario's recorded input; with
    bypass_period (an index into the fuzzer's bypass lengths) a bypass run."""
    samples = open(os.path.join(scenario_dir, "input.s16"), "rb").read()
    data = bytearray(struct.pack("<I", 1000) + bytes([4, 0]))  # clock
    if bypass_period is None:
        data += bytes([0])  # 48000 Hz stereo
    else:
        data += bytes([0x20, bypass_period])
    pos = 0
    for _ in range(12):
        data += bytes([control, shape])
        data += samples[pos:pos + 240]
        pos += 240
    return bytes(data)


for index, scenario in enumerate(sorted(open(os.path.join(vectors, "LIST")).read().split())):
    control, shape = [(0x04, 0x02), (0x64, 0x41), (0x29, 0x90), (0x3C, 0x13)][index % 4]
    write("stream", scenario, stream_seed(os.path.join(vectors, scenario), control, shape))
    write("stream", scenario + "_bypass",
          stream_seed(os.path.join(vectors, scenario), 0, 0x02, bypass_period=index * 2 % 8))

csv_seeds = {
    "bins": "bin,gain\n0,1.0\n1,0.5\n1023,2\n",
    "hz_db": "# points in frequency\nhz,gain_db\n20,-6\n1000,0\n16000,3.5\n",
    "dump_header": "bin,hz,gain,gain_db\n0,0,1,0\n1,23.4375,0.25,-12.0411998266\n",
    "bad_row": "bin,gain\n5,abc\n",
}
for name, text in csv_seeds.items():
    write("ceiling_csv", name, b"\x00" + text.encode())
    write("ceiling_csv", name + "_44100", b"\x01" + text.encode())
