"""Shared fixtures: the built binary, a private LOCALAPPDATA and its log."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = ROOT / "build" / "linux" / "zarn-tavrel-cli"
MACHINES = ROOT / "tools" / "sim-machines"
sys.path.insert(0, str(ROOT / "tools" / "netns"))

# A log line: time with microseconds, pid, level right-aligned in 5, target, message.
LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z pid=\d+ (TRACE|DEBUG| INFO| WARN|ERROR) "
    r"[a-z_]+(::[a-z_]+)*: .*$"
)


class Cli:
    def __init__(self, home: pathlib.Path):
        self.home = home
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LOCALAPPDATA": str(home),
        }

    @property
    def log_dir(self) -> pathlib.Path:
        return self.home / "Zarn Tavrel" / "logs"

    def log_lines(self):
        path = self.log_dir / "zarn-tavrel.log"
        if not path.exists():
            return []
        return path.read_text(encoding="utf-8").splitlines()

    def run(self, *args, env=None, input_bytes=b"", timeout=30):
        merged = dict(self.env)
        merged.update(env or {})
        return subprocess.run(
            [str(BINARY), *args],
            input=input_bytes,
            capture_output=True,
            env=merged,
            timeout=timeout,
        )


@pytest.fixture
def cli(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built; run make build")
    return Cli(tmp_path)


# --- the native-messaging host -------------------------------------------------------

def pytest_configure(config):
    config.addinivalue_line(
        "markers", "slow: takes about ten seconds of wall time; part of make test"
    )


@pytest.fixture
def new_world(request, tmp_path):
    """Makes HostWorlds (host_support.py): a private LOCALAPPDATA, simulated machine and
    logon SID each. Every host still running at the end is killed; a failed test shows
    what each world's hosts answered and logged."""
    from host_support import HostWorld

    worlds = []
    request.node.host_worlds = worlds

    def make(name="host", machine=None, sid=None):
        world = HostWorld(tmp_path / name, sid=sid, machine=machine, name=name)
        worlds.append(world)
        return world

    yield make
    for world in worlds:
        world.close()
        world.release_mutex_file()


@pytest.fixture
def world(new_world):
    return new_world()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    worlds = getattr(item, "host_worlds", None)
    if worlds and report.failed:
        for world in worlds:
            report.sections.append((f"host world {world.name}", world.report()))


@pytest.fixture
def capture_lab(tmp_path, new_world):
    """A CaptureLab (capture_support.py): a namespace of the test's own with the stand-in API
    server's address, and hosts that dial it; all stopped at the end."""
    from capture_support import CaptureLab

    lab = CaptureLab(tmp_path, new_world)
    yield lab
    lab.close()
