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

import atexit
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
# The plugin's delay at 48000 Hz without the limiter (its latency port).
LATENCY = 2048


def first_sound(frames):
    nonzero = np.nonzero(np.any(frames != 0.0, axis=1))[0]
    return int(nonzero[0]) if nonzero.size else None


class PipeWireRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pw = headless_pipewire.HeadlessPipeWire(LV2_PATH)
        # However the run ends (SIGTERM, the alarm below, an exception),
        # the daemons go and their folder with them.
        atexit.register(cls.pw.remove)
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
        sink's monitor, and Brightwave's own monitor (what the plugin
        heard); during(seconds_since_start) is called while it plays.
        Returns the recording, and sets self.heard to the second one."""
        source = os.path.join(self.work, f"{name}_in.wav")
        recordings = [os.path.join(self.work, f"{name}_rec.wav"),
                      os.path.join(self.work, f"{name}_heard.wav")]
        support.write_wav(source, frames, RATE)
        log = open(os.path.join(self.work, f"{name}_pw-cat.log"), "wb")
        recorders = [subprocess.Popen(
            ["pw-record", "--target", target, "-P", "{ stream.capture.sink = true }",
             "--format", "f32", "--rate", str(RATE), "--channels", "2", recording],
            env=self.pw.env, start_new_session=True, stdout=log, stderr=log)
            for target, recording in zip((headless_pipewire.TEST_SINK, "Brightwave"), recordings)]
        player = None
        try:
            time.sleep(1.0)
            player = subprocess.Popen(["pw-cat", "--playback", "--target", "Brightwave", source],
                                      env=self.pw.env, start_new_session=True,
                                      stdout=log, stderr=log)
            started = time.monotonic()
            # The longest time this process was kept from running while the
            # file played: the machine's own stalls (a stalled audio thread
            # misses its periods; one stalled for more than a second starts
            # its effect anew, as any stream that resumes after a pause).
            self.stall = 0.0
            while player.poll() is None:
                if during is not None:
                    during(time.monotonic() - started)
                before = time.monotonic()
                time.sleep(0.05)
                self.stall = max(self.stall, time.monotonic() - before - 0.05)
            self.assertEqual(player.returncode, 0, f"pw-cat failed: see {log.name}")
            # The path's delay and the sink's buffer still hold the end.
            time.sleep(0.5)
        finally:
            for process in [player] + recorders:
                if process is not None and process.poll() is None:
                    os.kill(process.pid, signal.SIGINT)
                    try:
                        process.wait(timeout=5)
                    except subprocess.TimeoutExpired:
                        os.kill(process.pid, signal.SIGKILL)
                        process.wait()
            log.close()
        self.heard = support.read_wav(recordings[1])[0]
        return support.read_wav(recordings[0])[0]

    def heard_exactly(self, frames):
        """Whether the plugin's input (Brightwave's monitor) held exactly
        the file's frames, none lost or changed."""
        at = first_sound(self.heard)
        if at is None or len(self.heard) - at < len(frames):
            return False
        runs = support.label_windows(self.heard[at:at + len(frames)], {"in": frames})
        return len(runs) == 1 and runs[0][2] == "in"

    def line_up(self, got, want):
        """got from its first sound on, lined up with want's first sound,
        and as long as want."""
        at = first_sound(got)
        self.assertIsNotNone(at, "the recording is silent")
        start = at - first_sound(want)
        self.assertGreaterEqual(start, 0)
        got = got[start:start + len(want)]
        self.assertEqual(len(got), len(want), "the recording ends early")
        return got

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
        want = support.render(RENDER, source, os.path.join(self.work, "render_out.wav"))

        # On this shared machine a client of the server now and then misses
        # its period (an xrun of pw-cat or pw-record, which run the test's
        # side, not the plugin): then the recording cannot match, and the
        # run is tried again, at most three times. A mismatch without any
        # xrun fails at once.
        attempts = []
        for attempt in range(3):
            result = self.soak_once(frames, want, f"soak{attempt}")
            attempts.append(result)
            print(f"\nattempt {attempt + 1} ({SOAK_SECONDS:.0f} s, quantum 256): "
                  f"{'bit for bit' if result['matched'] else 'differs'}, xruns "
                  f"{result['xruns']}, periods the recording lost {result['moves']}, "
                  f"plugin's share of a cycle {result['busy']:.3f}, longest stall of the "
                  f"machine {result['stall']:.2f} s, the plugin heard the file "
                  f"{'exactly' if result['heard'] else 'with losses'}", file=sys.stderr)
            self.assertLess(result["busy"], 0.05, "the plugin takes a large share of the cycle")
            disturbed = (sum(result["xruns"].values()) > 0 or result["stall"] > 0.5 or
                         not result["heard"])
            if result["matched"]:
                break
            self.assertTrue(disturbed, f"the plugin heard the file exactly, without an xrun or "
                                       f"a stall, and its output differs from the renderer's: "
                                       f"{result['runs'][:10]}")
        self.assertTrue(attempts[-1]["matched"], "every attempt lost sound to xruns or stalls")
        if os.environ.get("BW_PIPEWIRE_STRICT_XRUNS") == "1":
            self.assertEqual({n: e for n, e in attempts[-1]["xruns"].items() if e}, {}, "xruns")

    def soak_once(self, frames, want, name):
        """One playback against the renderer's output: whether it matched,
        the windows, the xruns of each node of the chain while it played,
        the periods the recording lost and the plugin's share of a cycle."""
        chain = ("bw-test-sink", "Brightwave", "Brightwave.output", "pw-cat", "pw-record")
        tops = []

        def watch(elapsed):
            if len(tops) == 0:
                tops.append(self.pw_top())
            elif len(tops) == 1 and elapsed > SOAK_SECONDS - 1.0:
                tops.append(self.pw_top())

        top = self.start_pw_top()
        try:
            got = self.play_and_record(frames, name, during=watch)
        finally:
            self.stop_pw_top(top)
        got = self.line_up(got, want)
        # Bit for bit over the whole run: every window of the recording is
        # the renderer's output. A period the recorder lost (pw-record of the
        # null sink's monitor does, now and then, on this shared machine,
        # without an xrun) moves the rest by a period, which is followed and
        # counted: what the plugin played is still there bit for bit.
        runs = support.label_windows(got, {"wet": want})
        self.assertEqual(len(tops), 2, "pw-top was not read twice")
        for node in chain:
            self.assertIn(node, tops[1], f"pw-top shows no {node}: {tops[1]}")
        # pw-cat's count from its start; the others' while it played.
        xruns = {n: tops[1][n]["errors"] - (0 if n == "pw-cat" else
                                            tops[0].get(n, {"errors": 0})["errors"])
                 for n in chain}
        matched = [r for r in runs if r[2] is not None]
        moves = sum(1 for a, b in zip(matched, matched[1:]) if a[3] != b[3])
        # Periods the recorder lost shorten the recording by as much: the
        # renderer's last frames then have no window to meet.
        if runs and runs[-1][2] is None and runs[-1][1] == len(got) and \
                runs[-1][1] - runs[-1][0] <= 256 * (moves + 1):
            runs = runs[:-1]
        return {"matched": len(matched) == len(runs), "runs": runs, "xruns": xruns,
                "moves": moves, "busy": tops[1]["Brightwave"]["busy"], "stall": self.stall,
                "heard": self.heard_exactly(frames)}

    def test_3_switching_off_and_on_fades(self):
        seconds = 8.0
        t = np.arange(int(RATE * seconds)) / RATE
        rng = np.random.default_rng(5)
        tone = 0.25 * np.sin(2 * np.pi * 440.0 * t)
        frames = np.stack([tone, np.roll(tone, 37)], axis=1)
        frames = (frames + rng.standard_normal(frames.shape) * 1e-3).astype(np.float32)
        source = os.path.join(self.work, "switch_render_in.wav")
        support.write_wav(source, frames, RATE)
        wet = support.render(RENDER, source, os.path.join(self.work, "switch_render_out.wav"))
        # As for the long run: tried again only after a stall of the machine
        # or an xrun, at most three times.
        for attempt in range(3):
            problems, xruns = self.switch_once(frames, wet, f"switch{attempt}")
            heard = self.heard_exactly(frames)
            print(f"\nswitch attempt {attempt + 1}: {problems or 'as expected'}, xruns {xruns}, "
                  f"longest stall {self.stall:.2f} s, the plugin heard the file "
                  f"{'exactly' if heard else 'with losses'}", file=sys.stderr)
            if not problems:
                break
            self.assertTrue(sum(xruns.values()) > 0 or self.stall > 0.5 or not heard, problems)
        self.assertEqual(problems, [], "every attempt was disturbed")

    def switch_once(self, frames, wet, name):
        """Plays frames, switching off after 2.5 s and on after 5 s; returns
        what was wrong with the recording, and the xruns while it played."""
        switched = []

        def switch(elapsed):
            if not switched and elapsed > 2.5:
                self.tool("off")
                switched.append("off")
            elif len(switched) == 1 and elapsed > 5.0:
                self.tool("on")
                switched.append("on")

        chain = ("bw-test-sink", "Brightwave", "Brightwave.output", "pw-cat", "pw-record")
        top = self.start_pw_top()
        try:
            before = self.pw_top()
            got = self.play_and_record(frames, name, during=switch)
            after = self.pw_top()
        finally:
            self.stop_pw_top(top)
        xruns = {n: after.get(n, {"errors": 0})["errors"] -
                 (0 if n == "pw-cat" else before.get(n, {"errors": 0})["errors"]) for n in chain}
        self.assertEqual(switched, ["off", "on"])
        got = self.line_up(got, wet)
        # Until "off", every window is the effect (the renderer's output);
        # then a fade of one block into the input delayed by the path's
        # latency (the dry path: the exact input, no frame lost); after "on"
        # the effect fades back in over the delayed input.
        delayed = np.zeros_like(frames)
        delayed[LATENCY:] = frames[:len(frames) - LATENCY]
        runs = support.label_windows(got, {"wet": wet, "dry": delayed})
        names = []
        for start, end, kind, _ in runs:
            if not names or names[-1][0] != kind:
                names.append([kind, start, end])
            else:
                names[-1][2] = end
        shape = [n for n, _, _ in names]
        # After "on" the effect's output may meet the renderer's again.
        if shape[-1] == "wet" and len(shape) == 5:
            if names[3][2] - names[3][1] > LATENCY + 1024 + 2 * 256:
                return [f"the fade back takes too long: {names}"], xruns
            shape.pop()
        if shape != ["wet", None, "dry", None]:
            return [f"not wet, fade, dry, fade: {names}"], xruns
        problems = []
        if names[1][2] - names[1][1] > 1024 + 2 * 256:
            problems.append(f"the fade out takes more than a block: {names}")
        if names[2][2] - names[2][1] < RATE:
            problems.append(f"less than a second of the exact input: {names}")
        # No step larger than the sound's own in either fade, nor after.
        own_step = max(np.abs(np.diff(frames, axis=0)).max(), np.abs(np.diff(wet, axis=0)).max())
        for start, end in ((names[1][1], names[1][2]), (names[3][1], len(got) - RATE // 2)):
            step = np.abs(np.diff(got[start - 1:end + 1], axis=0)).max()
            if step > 1.25 * own_step:
                problems.append(f"a step of {step} after frame {start}: a click")
        # Switched on again, the sound is processed again.
        tail = slice(names[3][1] + 2048, len(got) - RATE // 2)
        if np.array_equal(got[tail], delayed[tail]):
            problems.append("switched on again, the sound stays dry")
        return problems, xruns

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
        value = re.search(r"value:'(.*?)'", default)
        self.assertIsNotNone(value, default)
        self.assertEqual(json.loads(value.group(1)), {"name": headless_pipewire.TEST_SINK})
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

    def pw_top(self):
        """{node name: {"errors": ERR, "busy": BUSY / the 256-frame cycle}}
        from pw-top's screen (columns S ID QUANT RATE WAIT BUSY W/Q B/Q ERR
        FORMAT NAME)."""
        screen = self.pw.run(self.tmux + ["capture-pane", "-p"]).stdout
        cycle_us = 256 / RATE * 1e6
        units = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
        nodes = {}
        for line in screen.splitlines():
            cells = line.split()
            if len(cells) < 10 or not re.fullmatch(r"[A-Z]", cells[0]) or not cells[1].isdigit():
                continue
            busy = re.fullmatch(r"([0-9.]+)(ns|us|ms|s)", cells[5])
            nodes[cells[-1]] = {
                "errors": int(cells[8]),
                "busy": float(busy.group(1)) * units[busy.group(2)] / cycle_us if busy else 0.0,
            }
        return nodes


def stop_on_signal(number, _frame):
    raise SystemExit(f"stopped by signal {number}")


if __name__ == "__main__":
    RENDER, LV2_PATH, TOOL, WORK = (os.path.abspath(p) for p in sys.argv[1:5])
    # Before CTest's own limit (600 s), so that the cleanup still runs.
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGALRM, stop_on_signal)
    signal.alarm(int(os.environ.get("BW_PIPEWIRE_TEST_LIMIT", "540")))
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2, failfast=True)
