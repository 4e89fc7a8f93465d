"""brightwave-pipewire where no PipeWire answers (its own empty runtime
folder): what it writes and removes, and what it refuses. The running sink
is the headless PipeWire test's part.

usage: pipewire_tool_test.py TOOL WORK_DIR
"""

import os
import shutil
import subprocess
import sys
import unittest

TOOL = WORK = None


class ToolWithoutPipeWire(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(WORK, "tool")
        shutil.rmtree(self.dir, ignore_errors=True)
        for sub in ("run", "home", "config"):
            os.makedirs(os.path.join(self.dir, sub))
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(self.dir, "home"),
                    "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
                    "XDG_CONFIG_HOME": os.path.join(self.dir, "config")}

    def tool(self, *args):
        return subprocess.run([TOOL, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def tree(self):
        found = []
        for base, dirs, files in os.walk(os.path.join(self.dir, "config")):
            found += [os.path.relpath(os.path.join(base, n), self.dir) for n in dirs + files]
        return sorted(found)

    def test_install_and_uninstall_leave_nothing(self):
        conf_d = "config/pipewire/pipewire.conf.d"
        result = self.tool("install", "--target", "alsa_output.card", "--strength", "60",
                           "--noise-guard")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.tree(), ["config/pipewire", conf_d, f"{conf_d}/brightwave.conf"])
        with open(os.path.join(self.dir, conf_d, "brightwave.conf"), encoding="utf-8") as f:
            text = f.read()
        for expected in ('target.object = "alsa_output.card"', 'node.name = "Brightwave"',
                         'plugin = "urn:ulmaren:brightwave"', "noise_guard = 1", "strength = 60",
                         "enabled = 1", "limiter = 0", "libpipewire-module-filter-chain"):
            self.assertIn(expected, text)
        # Again, without --target: the fragment's own target stays.
        result = self.tool("install")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.dir, conf_d, "brightwave.conf"), encoding="utf-8") as f:
            self.assertIn('target.object = "alsa_output.card"', f.read())
        status = self.tool("status")
        self.assertIn("not running", status.stdout)
        result = self.tool("uninstall")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.tree(), [], "uninstall left something")
        self.assertIn("not installed", self.tool("uninstall").stdout)

    def test_a_folder_it_did_not_make_stays(self):
        os.makedirs(os.path.join(self.dir, "config/pipewire/pipewire.conf.d"))
        self.assertEqual(self.tool("install", "--target", "x").returncode, 0)
        self.assertEqual(self.tool("uninstall").returncode, 0)
        self.assertEqual(self.tree(), ["config/pipewire", "config/pipewire/pipewire.conf.d"])

    def test_refusals_change_nothing(self):
        cases = [
            (["install"], 1, "--target"),                   # no PipeWire to ask
            (["install", "--target", "Brightwave"], 1, "itself"),
            (["on"], 1, "not running"),
            (["strength", "101"], 2, "0..100"),
            (["limiter", "maybe"], 2, "invalid choice"),
            (["frobnicate"], 2, "invalid choice"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.tree(), [])

    def test_install_in_a_folder_given(self):
        target = os.path.join(self.dir, "elsewhere", "conf.d")
        result = self.tool("install", "--config-dir", target, "--target", "x")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(target, "brightwave.conf")))
        self.assertEqual(self.tree(), [])
        self.assertEqual(self.tool("uninstall", "--config-dir", target).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "elsewhere")))


if __name__ == "__main__":
    TOOL, WORK = (os.path.abspath(p) for p in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
