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
