"""A PipeWire of the test's own: the daemon and WirePlumber started in a
throwaway folder (their own XDG_RUNTIME_DIR, configuration, state and
home; no session bus), with a null sink named "bw-test-sink" as the only
device, at 48000 Hz and a quantum of 256 frames.

"systemctl" on the PATH the processes see is a stand-in written here: it
records its arguments and, for "--user restart", stops and starts this
folder's daemons, as the user's service manager would. Every process is
started in a session of its own and stopped by its PID (kept in a file, since
the stand-in starts new ones); stop() and remove() run whatever the outcome.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TEST_SINK = "bw-test-sink"
# The daemons this process started, kept so that their handles outlive the
# start (they are stopped by PID, from the PID file).
_started = []

PIPEWIRE_TEST_CONF = f"""# The test's own device and clock.
context.properties = {{
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = 256
    default.clock.min-quantum = 256
    default.clock.max-quantum = 256
    # Inside a virtual machine PipeWire raises the smallest quantum to 1024.
    vm.overrides = {{ default.clock.min-quantum = 256 }}
}}
context.objects = [
    {{ factory = adapter
      args = {{
        factory.name = support.null-audio-sink
        node.name = "{TEST_SINK}"
        node.description = "Brightwave test sink"
        media.class = "Audio/Sink"
        audio.position = [ FL FR ]
        object.linger = true
        monitor.channel-volumes = false
        priority.driver = 1000
        priority.session = 1000
      }}
    }}
]
"""

# WirePlumber without the session bus and without hardware monitors.
WIREPLUMBER_TEST_LUA = """alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
"""

FAKE_SYSTEMCTL = """#!/usr/bin/python3
import sys
sys.path.insert(0, {module_dir!r})
import headless_pipewire
sys.exit(headless_pipewire.fake_systemctl({root!r}, sys.argv[1:]))
"""


class HeadlessPipeWire:
    def __init__(self, lv2_path, parent=None):
        # Under /tmp unless told otherwise: the socket's path must stay short.
        self.root = tempfile.mkdtemp(prefix="bw-pw-", dir=parent)
        self.lv2_path = lv2_path
        for sub in ("run", "config/pipewire/pipewire.conf.d", "config/wireplumber/main.lua.d",
                    "config/wireplumber/bluetooth.lua.d", "state", "home", "bin", "logs"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700, exist_ok=True)
        self._write("config/pipewire/pipewire.conf.d/10-test-sink.conf", PIPEWIRE_TEST_CONF)
        with open("/usr/share/wireplumber/wireplumber.conf", encoding="utf-8") as f:
            wireplumber_conf = f.read().replace("#support.dbus  = true", "support.dbus = false")
        if "support.dbus = false" not in wireplumber_conf:
            raise RuntimeError("cannot switch WirePlumber's session bus off")
        self._write("config/wireplumber/wireplumber.conf", wireplumber_conf)
        self._write("config/wireplumber/main.lua.d/51-test.lua", WIREPLUMBER_TEST_LUA)
        self._write("config/wireplumber/bluetooth.lua.d/51-test.lua",
                    "bluez_monitor.enabled = false\n")
        self._write("bin/systemctl", FAKE_SYSTEMCTL.format(
            module_dir=os.path.dirname(os.path.abspath(__file__)), root=self.root))
        os.chmod(os.path.join(self.root, "bin/systemctl"), 0o755)
        with open(os.path.join(self.root, "lv2_path"), "w", encoding="utf-8") as f:
            f.write(lv2_path)

    def _write(self, relative, text):
        with open(os.path.join(self.root, relative), "w", encoding="utf-8") as f:
            f.write(text)

    @property
    def env(self):
        return environment(self.root)

    @property
    def conf_d(self):
        return os.path.join(self.root, "config/pipewire/pipewire.conf.d")

    def start(self):
        start_daemons(self.root)

    def stop(self):
        stop_daemons(self.root)

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, command, timeout=120, check=True):
        result = subprocess.run(command, env=self.env, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} exited {result.returncode}:\n"
                               f"{result.stdout}{result.stderr}")
        return result

    def dump(self):
        return json.loads(self.run(["pw-dump"]).stdout)

    def node(self, name):
        for o in self.dump():
            props = o.get("info", {}).get("props", {})
            if o.get("type") == "PipeWire:Interface:Node" and props.get("node.name") == name:
                return o
        return None

    def systemctl_calls(self):
        path = os.path.join(self.root, "systemctl.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]


def environment(root):
    with open(os.path.join(root, "lv2_path"), encoding="utf-8") as f:
        lv2_path = f.read()
    return {
        "PATH": os.path.join(root, "bin") + ":/usr/bin:/bin",
        "HOME": os.path.join(root, "home"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_STATE_HOME": os.path.join(root, "state"),
        "LV2_PATH": lv2_path,
        "LANG": "C.UTF-8",
        "TERM": "xterm",
    }


def pid_file(root):
    return os.path.join(root, "pids")


def start_daemons(root):
    env = environment(root)
    pids = []
    for name in ("pipewire", "wireplumber"):
        log = open(os.path.join(root, "logs", f"{name}.log"), "ab")
        process = subprocess.Popen([f"/usr/bin/{name}"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, start_new_session=True)
        log.close()
        _started.append(process)
        pids.append(process.pid)
        with open(pid_file(root), "a", encoding="utf-8") as f:
            f.write(f"{process.pid}\n")
        if name == "pipewire":
            wait_for(lambda: os.path.exists(os.path.join(root, "run", "pipewire-0")), 10,
                     "the PipeWire socket")
    wait_for(lambda: _has_linked_ports(env), 15, f"the {TEST_SINK} ports")
    return pids


def _has_linked_ports(env):
    result = subprocess.run(["pw-link", "-i"], env=env, capture_output=True, text=True)
    return f"{TEST_SINK}:playback_FL" in result.stdout


def stop_daemons(root):
    path = pid_file(root)
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as f:
        pids = [int(line) for line in f if line.strip()]
    # WirePlumber first: it would otherwise see the daemon go.
    for pid in reversed(pids):
        _stop_pid(pid)
    os.unlink(path)
    # A new daemon must not find the old one's socket.
    for leftover in ("pipewire-0", "pipewire-0.lock", "pipewire-0-manager",
                     "pipewire-0-manager.lock"):
        try:
            os.unlink(os.path.join(root, "run", leftover))
        except FileNotFoundError:
            pass


def _stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + 5
    while time.monotonic() < end:
        try:
            finished, _ = os.waitpid(pid, os.WNOHANG)
            if finished == pid:
                return
        except ChildProcessError:
            # Not our child (started by the systemctl stand-in): poll it.
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.1)
    raise RuntimeError(f"gave up waiting for {what} after {seconds} s")


def fake_systemctl(root, argv):
    with open(os.path.join(root, "systemctl.log"), "a", encoding="utf-8") as f:
        f.write(" ".join(argv) + "\n")
    if argv[:2] == ["--user", "restart"]:
        stop_daemons(root)
        start_daemons(root)
    return 0


if __name__ == "__main__":
    # By hand: python3 headless_pipewire.py LV2_PATH starts one and prints
    # its environment; Enter stops it and removes its folder.
    pw = HeadlessPipeWire(sys.argv[1])
    try:
        pw.start()
        print(" ".join(f"{k}={v}" for k, v in pw.env.items()))
        input("Enter stops it: ")
    finally:
        pw.remove()
