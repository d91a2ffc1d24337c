"""Helpers of the Wine tests: the host's log folder, a description of a run, and a test CA
in the system store."""
import contextlib
import pathlib
import shutil
import subprocess

from native_host import Host  # tools/page, put on the path by conftest

TIMEOUT = 60  # a cold Wine start can take a while


class LogDir:
    """A log folder of the test's own (Wine ignores a LOCALAPPDATA from the environment)."""

    def __init__(self, path: pathlib.Path):
        path.mkdir(parents=True, exist_ok=True)
        self.path = path
        self.env = {"ZARN_TAVREL_LOG_DIR": "Z:" + str(path).replace("/", "\\")}

    def text(self):
        log = self.path / "zarn-tavrel.log"
        return log.read_text(errors="backslashreplace") if log.exists() else "(no log)"


def describe(host: Host, log: LogDir) -> str:
    events = "\n".join("  <- " + e.text() for e in host.received)
    return (f"exit={host.poll()} end={host.end and host.end.error}\nevents:\n{events}\n"
            f"stderr={host.stderr!r}\nlog:\n{log.text()}")


@contextlib.contextmanager
def system_ca(ca: pathlib.Path, name: str):
    """Wine's chain engine reads the host's /etc/ssl/certs: `ca` is trusted there, under
    `name`, for the block only."""
    if shutil.which("update-ca-certificates") is None:
        raise AssertionError("update-ca-certificates is missing (package ca-certificates)")
    installed = pathlib.Path("/usr/local/share/ca-certificates") / f"{name}.crt"
    shutil.copyfile(ca, installed)
    try:
        subprocess.run(["update-ca-certificates"], capture_output=True, check=True)
        yield installed
    finally:
        installed.unlink(missing_ok=True)
        subprocess.run(["update-ca-certificates", "--fresh"], capture_output=True, check=True)
