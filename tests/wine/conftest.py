"""Runs the Windows executable under Wine, in a prefix of its own under build/."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE = ROOT / "build" / "windows" / "zarn-tavrel-cli.exe"
PREFIX = ROOT / "build" / "wine-prefix"
sys.path.insert(0, str(ROOT / "tools" / "page"))


class Wine:
    def __init__(self, env):
        self.env = env

    def start(self, *args, env=None):
        """Starts the .exe with piped stdin and stdout, as the browser starts the host;
        returns a page-side Host (tools/page/native_host.py)."""
        from native_host import Host

        merged = dict(self.env)
        merged.update(env or {})
        return Host.start(["wine", str(EXE), *args], env=merged)

    def run(self, *args, input_bytes=b"", timeout=120, env=None):
        merged = dict(self.env)
        merged.update(env or {})
        return subprocess.run(
            ["wine", str(EXE), *args],
            input=input_bytes,
            capture_output=True,
            env=merged,
            timeout=timeout,
        )


@pytest.fixture(scope="session")
def wine():
    if shutil.which("wine") is None:
        pytest.fail("wine is not installed; run scripts/bootstrap")
    if not EXE.exists():
        pytest.fail(f"{EXE} is not built; run make windows")
    env = dict(os.environ)
    env.update({"WINEPREFIX": str(PREFIX), "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
    env.pop("DISPLAY", None)
    if not (PREFIX / "system.reg").exists():
        PREFIX.mkdir(parents=True, exist_ok=True)
        subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=300)
    return Wine(env)


class PulseAudio:
    """A PulseAudio daemon of the test's own, in its own runtime folder, holding two null
    sinks (output endpoints for Wine) and a null source (a microphone)."""

    SINKS = ("Speakers", "Headset")
    SOURCE = "Microphone"

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self.socket = folder / "native"
        script = folder / "default.pa"
        lines = [f"load-module module-native-protocol-unix auth-anonymous=1 socket={self.socket}"]
        for name in self.SINKS:
            lines.append(f"load-module module-null-sink sink_name={name.lower()} "
                         f"sink_properties=device.description={name}")
        lines.append(f"load-module module-null-source source_name=mic description={self.SOURCE}")
        script.write_text("\n".join(lines) + "\n")
        env = dict(os.environ, XDG_RUNTIME_DIR=str(folder), HOME=str(folder))
        self.log = open(folder / "pulseaudio.log", "wb")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "-F", str(script), "--exit-idle-time=-1", "--daemonize=no",
             "--use-pid-file=no", "--disallow-exit", "--disable-shm=yes"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        import time
        deadline = time.monotonic() + 20
        while not self.socket.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail("pulseaudio did not start:\n" +
                            (folder / "pulseaudio.log").read_text(errors="replace"))
            time.sleep(0.05)
        self.env = {"PULSE_SERVER": f"unix:{self.socket}"}

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


@pytest.fixture
def pulse(tmp_path):
    if shutil.which("pulseaudio") is None:
        pytest.fail("pulseaudio is not installed; run scripts/bootstrap")
    folder = tmp_path / "pulse"
    folder.mkdir()
    daemon = PulseAudio(folder)
    yield daemon
    daemon.stop()
