"""Shared fixtures: the built binary, a private LOCALAPPDATA and its log."""
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = ROOT / "build" / "linux" / "zarn-tavrel-cli"
MACHINES = ROOT / "tools" / "sim-machines"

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
