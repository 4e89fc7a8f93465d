"""brightwave-pipewire and the plugin in a real PipeWire, headless.

A PipeWire of the test's own (headless_pipewire.py: its own runtime,
configuration and state folders, no session bus, a null sink as the only
device, quantum 256) runs WirePlumber, which links what the fragment asks
for. In order:

1. install --restart writes the fragment, restarts PipeWire (through the
   systemctl stand-in) and makes "Brightwave" the default sink; status
   reports the sink, what it feeds and the plugin's settings.
2. A file played with pw-cat into "Brightwave", recorded with pw-record from
   the null sink's monitor, float32 all the way, holds exactly the bits of
   brightwave-render's output of the file: the recording is lined up at its
   first sound, the renderer's output carries the path's latency. While it
   plays (a minute, or BW_PIPEWIRE_SOAK_SECONDS), pw-top counts no xrun on
   any node of the chain.
3. Switching "off" and "on" live (pw-cli through the tool) fades: no step
   larger than the signal's own, and while off the recording holds the
   exact input, delayed, so no frame was lost.
4. uninstall --restart removes the fragment and the sink and gives the
   default back.

The daemons are stopped by PID and the folder removed whatever the outcome.

usage: pipewire_test.py RENDER LV2_PATH TOOL WORK_DIR
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_pipewire  # noqa: E402
import lv2_test_support as support  # noqa: E402

RENDER = LV2_PATH = TOOL = WORK = None
SOAK_SECONDS = float(os.environ.get("BW_PIPEWIRE_SOAK_SECONDS", "60"))
RATE = 48000


def first_sound(frames):
    nonzero = np.nonzero(np.any(frames != 0.0, axis=1))[0]
    return int(nonzero[0]) if nonzero.size else None


class PipeWireRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pw = headless_pipewire.HeadlessPipeWire(LV2_PATH)
        cls.work = os.path.join(WORK, "pipewire")
        os.makedirs(cls.work, exist_ok=True)
        try:
            cls.pw.start()
        except BaseException:
            cls.pw.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        logs = os.path.join(cls.pw.root, "logs")
        # The daemons' logs stay beside the test's files for a failed run.
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), "rb") as src, \
                    open(os.path.join(cls.work, name), "wb") as dst:
                dst.write(src.read())
        cls.pw.remove()

    def tool(self, *args, check=True):
        result = self.pw.run([TOOL, *args], check=False)
        if check:
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def status(self):
        return json.loads(self.tool("status", "--json").stdout)

    def play_and_record(self, frames, name, during=None):
        """Plays frames into Brightwave with pw-cat and records the null
        sink's monitor; during(seconds_since_start) is called while it
        plays. Returns the recording."""
        source = os.path.join(self.work, f"{name}_in.wav")
        recording = os.path.join(self.work, f"{name}_rec.wav")
        support.write_wav(source, frames, RATE)
        log = open(os.path.join(self.work, f"{name}_pw-cat.log"), "wb")
        recorder = subprocess.Popen(
            ["pw-record", "--target", headless_pipewire.TEST_SINK, "-P",
             "{ stream.capture.sink = true }", "--format", "f32", "--rate", str(RATE),
             "--channels", "2", recording], env=self.pw.env, start_new_session=True,
            stdout=log, stderr=log)
        player = None
        try:
            time.sleep(1.0)
            player = subprocess.Popen(["pw-cat", "--playback", "--target", "Brightwave", source],
                                      env=self.pw.env, start_new_session=True,
                                      stdout=log, stderr=log)
            started = time.monotonic()
            while player.poll() is None:
                if during is not None:
                    during(time.monotonic() - started)
                time.sleep(0.05)
            self.assertEqual(player.returncode, 0, f"pw-cat failed: see {log.name}")
            # The path's delay and the sink's buffer still hold the end.
            time.sleep(0.5)
        finally:
            for process in (player, recorder):
                if process is not None and process.poll() is None:
                    os.kill(process.pid, signal.SIGINT)
                    try:
                        process.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        os.kill(process.pid, signal.SIGKILL)
                        process.wait()
            log.close()
        return support.read_wav(recording)[0]

    def test_1_install_makes_brightwave_the_default_sink(self):
        self.tool("install", "--restart")
        fragment = os.path.join(self.pw.conf_d, "brightwave.conf")
        self.assertTrue(os.path.exists(fragment))
        self.assertIn("--user restart pipewire.service wireplumber.service",
                      self.pw.systemctl_calls())
        headless_pipewire.wait_for(lambda: self.status()["feeds"], 10, "the sink's links")
        status = self.status()
        self.assertEqual(status["fragment"], fragment)
        self.assertIsNotNone(status["sink"])
        self.assertTrue(status["default"], status)
        self.assertEqual(status["feeds"], [headless_pipewire.TEST_SINK])
        self.assertEqual(status["settings"], {"enabled": 1.0, "limiter": 0.0,
                                              "noise_guard": 0.0, "strength": 100.0})
        text = self.tool("status").stdout
        self.assertIn("the default sink", text)
        self.assertIn(f"feeds: {headless_pipewire.TEST_SINK}", text)

    def test_2_playback_equals_the_renderer_without_xruns(self):
        frames = support.sound_without_gaps(RATE, SOAK_SECONDS, 21)
        source = os.path.join(self.work, "render_in.wav")
        support.write_wav(source, frames, RATE)
        reference = os.path.join(self.work, "render_out.wav")
        support.run([RENDER, source, reference, "--period", "480", "--no-report"])
        want = support.read_wav(reference)[0]

        tops = []

        def watch(elapsed):
            if not tops and elapsed > SOAK_SECONDS - 3:
                tops.append(self.pw_top_errors())

        top = self.start_pw_top()
        try:
            got = self.play_and_record(frames, "soak", during=watch)
        finally:
            self.stop_pw_top(top)
        at = first_sound(got)
        self.assertIsNotNone(at, "the recording is silent")
        start = at - first_sound(want)
        self.assertGreaterEqual(start, 0)
        self.assertGreaterEqual(len(got) - start, len(want), "the recording ends early")
        message = support.first_difference(got[start:start + len(want)], want)
        self.assertIsNone(message, "the recording differs from the renderer's output")

        self.assertTrue(tops, "pw-top was not read")
        errors = tops[0]
        for name in ("bw-test-sink", "Brightwave", "Brightwave.output", "pw-cat"):
            self.assertIn(name, errors, f"pw-top shows no {name}: {errors}")
        self.assertEqual({n: e for n, e in errors.items() if e}, {}, "xruns")

    def test_3_switching_off_and_on_fades(self):
        seconds = 8.0
        t = np.arange(int(RATE * seconds)) / RATE
        rng = np.random.default_rng(5)
        tone = 0.25 * np.sin(2 * np.pi * 440.0 * t)
        frames = np.stack([tone, np.roll(tone, 37)], axis=1)
        frames = (frames + rng.standard_normal(frames.shape) * 1e-3).astype(np.float32)
        switched = []

        def switch(elapsed):
            if not switched and elapsed > 2.5:
                self.tool("off")
                switched.append("off")
            elif len(switched) == 1 and elapsed > 5.0:
                self.tool("on")
                switched.append("on")

        got = self.play_and_record(frames, "switch", during=switch)
        self.assertEqual(switched, ["off", "on"])
        begin = first_sound(got)
        sound = got[begin:]
        sound = sound[:np.nonzero(np.any(sound != 0.0, axis=1))[0][-1] + 1]
        # The steady part: the start and the end of the file are steps of
        # their own.
        steady = sound[RATE // 2:len(sound) - RATE // 2]
        own_step = np.abs(np.diff(frames, axis=0)).max()
        wet_step = np.abs(np.diff(steady[: RATE], axis=0)).max()
        largest = np.abs(np.diff(steady, axis=0)).max()
        self.assertLessEqual(largest, 1.25 * max(own_step, wet_step),
                             f"a step of {largest} (the signal's own: {own_step}, wet "
                             f"{wet_step}): the switch clicks")
        # While off: the exact input, delayed. A stretch from the middle of
        # the off time must be found in the input bit for bit.
        probe_at = begin + int(3.8 * RATE)
        probe = got[probe_at:probe_at + 4096]
        matches = [i for i in range(len(frames) - len(probe))
                   if frames[i, 0] == probe[0, 0] and np.array_equal(frames[i:i + len(probe)],
                                                                     probe)]
        self.assertEqual(len(matches), 1, "switched off, the recording is not the input")
        delay = probe_at - begin - matches[0]
        # The delayed dry path keeps the effect's timing.
        self.assertGreater(delay, 0)

    def test_4_uninstall_leaves_nothing(self):
        before = sorted(os.listdir(self.pw.conf_d))
        self.tool("uninstall", "--restart")
        self.assertEqual(sorted(os.listdir(self.pw.conf_d)),
                         [n for n in before if n != "brightwave.conf"])
        headless_pipewire.wait_for(lambda: self.pw.node("Brightwave") is None, 10,
                                   "the sink to go")
        status = self.status()
        self.assertIsNone(status["fragment"])
        self.assertIsNone(status["sink"])
        # The default is the sink Brightwave fed.
        default = self.pw.run(["pw-metadata", "0", "default.configured.audio.sink"]).stdout
        self.assertIn(json.dumps({"name": headless_pipewire.TEST_SINK}), default)
        # With no sink, a control says so and fails.
        refused = self.tool("off", check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("no Brightwave sink runs", refused.stderr)

    # pw-top draws a screen: it runs in a tmux server of this test's own,
    # whose screen is read.
    def start_pw_top(self):
        self.tmux = ["tmux", "-S", os.path.join(self.pw.root, "tmux.sock")]
        self.pw.run(self.tmux + ["new-session", "-d", "-x", "200", "-y", "50", "pw-top"])
        return int(self.pw.run(self.tmux + ["display", "-p", "#{pid}"]).stdout.strip())

    def stop_pw_top(self, server_pid):
        try:
            os.kill(server_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    def pw_top_errors(self):
        screen = self.pw.run(self.tmux + ["capture-pane", "-p"]).stdout
        errors = {}
        for line in screen.splitlines():
            m = re.match(r"^[A-Z]\s+\d+\s+\d+\s+\d+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\d+)\s+.*?"
                         r"(?:\+ )?(\S+)$", line)
            if m:
                errors[m.group(2)] = int(m.group(1))
        return errors


if __name__ == "__main__":
    RENDER, LV2_PATH, TOOL, WORK = (os.path.abspath(p) for p in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2, failfast=True)
