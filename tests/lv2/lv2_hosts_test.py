"""brightwave.lv2 in Debian's own LV2 hosts, against brightwave-render.

lv2apply (lilv-utils) runs a plugin one frame per call; lv2file runs it in
blocks of the length it is given (--blocksize). With every control setting,
each host's output must hold the same bits as brightwave-render's output of
the same file in 480-frame periods (the engine's timing: the path's latency
at the start): the plugin takes one route whatever the block lengths, the
route the renderer takes for 480-frame periods.

The signal sounds from its first frame and has a noise floor where it would
be silent: after digital silence the effect starts its block grid anew with
the period that brings sound back, so a signal with such gaps gives the same
bits only where the periods start at the same frames; that case is checked
with 480-frame blocks and with lv2apply, whose single frames start wherever
the renderer's periods do.

lv2file sets the controls after activating the plugin; the limiter, which
changes the delay, is taken up at activation only, so with lv2file it stays
off (checked as such) and the limiter is compared through lv2apply, which
sets the controls first. Switched off (prepared off), the plugin plays the
exact input; at 96000 Hz it passes the audio through unchanged. The
description is checked by lv2info and, against the LV2 schemas of lv2-dev,
by sord_validate; the shared object exports lv2_descriptor and nothing else.

usage: lv2_hosts_test.py RENDER LV2_PATH WORK_DIR
"""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lv2_test_support as support  # noqa: E402

URI = "urn:ulmaren:brightwave"
RENDER = LV2_PATH = WORK = None

# name, plugin controls, the renderer's options for the same setting.
CONTROLS = [
    ("default", {}, []),
    ("limiter", {"limiter": 1}, ["--limiter"]),
    ("noise guard", {"noise_guard": 1}, ["--noise-guard"]),
    ("strength 50", {"strength": 50}, ["--strength", "50"]),
    ("strength 0", {"strength": 0}, ["--strength", "0"]),
]
BLOCKS = [480, 1024, 1500]


def host_env():
    env = dict(os.environ)
    env["LV2_PATH"] = LV2_PATH
    return env


def renderer_has(option):
    return support.renderer_has(RENDER, option)


def render(src, dst, options):
    return support.render(RENDER, src, dst, options)


def lv2apply(src, dst, controls):
    command = ["lv2apply", "-i", src, "-o", dst]
    for symbol, value in controls.items():
        command += ["-c", symbol, str(value)]
    support.run(command + [URI], env=host_env())
    return support.read_wav(dst)[0]


def lv2file(src, dst, controls, block):
    command = ["lv2file", "-i", src, "-o", dst, "-b", str(block), "--ignore-clipping"]
    for symbol, value in controls.items():
        command += ["-p", f"{symbol}:{value}"]
    support.run(command + [URI], env=host_env())
    return support.read_wav(dst)[0]


class PluginInHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(WORK, "hosts")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        cls.inputs = {}
        for rate in (48000, 44100, 96000):
            path = os.path.join(cls.dir, f"in_{rate}.wav")
            support.write_wav(path, support.sound_without_gaps(rate), rate)
            cls.inputs[rate] = path
        cls.gapped = os.path.join(cls.dir, "in_gaps.wav")
        support.write_wav(cls.gapped, support.test_signal(48000), 48000)

    def path(self, name):
        return os.path.join(self.dir, name)

    def expect_same(self, got, want, what):
        message = support.first_difference(got, want)
        self.assertIsNone(message, what)

    def test_every_host_and_block_length_equals_the_renderer(self):
        source = self.inputs[48000]
        dry = support.read_wav(source)[0]
        plain = None
        for name, controls, options in CONTROLS:
            with self.subTest(controls=name):
                if options and not renderer_has(options[0]):
                    self.skipTest(f"brightwave-render has no {options[0]} yet")
                tag = name.replace(" ", "_")
                want = render(source, self.path(f"render_{tag}.wav"), options)
                if plain is None:
                    plain = want
                # The comparison means something only where the effect
                # changed the sound.
                self.assertIsNotNone(support.first_difference(want, dry), name)
                got = lv2apply(source, self.path(f"apply_{tag}.wav"), controls)
                self.expect_same(got, want, f"lv2apply, {name}")
                for block in BLOCKS:
                    got = lv2file(source, self.path(f"file_{tag}_{block}.wav"), controls, block)
                    if "limiter" in controls:
                        # Set after activation: not taken up.
                        self.expect_same(got, plain, f"lv2file -b {block}, {name} (after activate)")
                    else:
                        self.expect_same(got, want, f"lv2file -b {block}, {name}")

    def test_gaps_of_silence_where_the_periods_start_alike(self):
        want = render(self.gapped, self.path("render_gaps.wav"), [])
        self.expect_same(lv2file(self.gapped, self.path("file_gaps.wav"), {}, 480), want,
                         "lv2file -b 480")
        self.expect_same(lv2apply(self.gapped, self.path("apply_gaps.wav"), {}), want, "lv2apply")

    def test_44100_hz_equals_the_renderer(self):
        source = self.inputs[44100]
        want = render(source, self.path("render_44100.wav"), [])
        self.expect_same(lv2file(source, self.path("file_44100.wav"), {}, 1500), want, "lv2file")
        self.expect_same(lv2apply(source, self.path("apply_44100.wav"), {}), want, "lv2apply")

    def test_switched_off_and_other_rates_play_the_exact_input(self):
        for rate, controls in ((48000, {"enabled": 0}), (96000, {})):
            with self.subTest(rate=rate, controls=controls):
                source = self.inputs[rate]
                dry = support.read_wav(source)[0]
                # lv2apply: the switch is set before activation, so the
                # stream is prepared off.
                got = lv2apply(source, self.path(f"exact_{rate}.wav"), controls)
                self.expect_same(got, dry, f"{rate} Hz {controls}")

    def test_only_the_descriptor_is_exported(self):
        binary = os.path.join(LV2_PATH, "brightwave.lv2", "brightwave.so")
        symbols = subprocess.run(["nm", "-D", "--defined-only", binary], capture_output=True,
                                 text=True, check=True).stdout.split("\n")
        names = sorted(line.split()[-1] for line in symbols if line.strip())
        self.assertEqual(names, ["lv2_descriptor"])

    def test_the_description_is_valid(self):
        info = subprocess.run(["lv2info", URI], capture_output=True, text=True, env=host_env())
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(info.stderr.strip(), "", "lv2info complained")
        self.assertIn("Has latency:       yes, reported by port 8", info.stdout)
        for symbol in ("in_l", "in_r", "out_l", "out_r", "enabled", "limiter", "noise_guard",
                       "strength", "latency"):
            self.assertIn(f"Symbol:      {symbol}\n", info.stdout)
        schemas = subprocess.run(["dpkg", "-L", "lv2-dev"], capture_output=True, text=True,
                                 check=True).stdout.split()
        schemas = [p for p in schemas if p.endswith(".ttl")]
        bundle = os.path.join(LV2_PATH, "brightwave.lv2")
        check = subprocess.run(["sord_validate"] + schemas +
                               [os.path.join(bundle, "manifest.ttl"),
                                os.path.join(bundle, "brightwave.ttl")],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("Found 0 errors", check.stdout + check.stderr)


if __name__ == "__main__":
    RENDER, LV2_PATH, WORK = (os.path.abspath(p) for p in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
