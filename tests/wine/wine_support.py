"""Helpers of the Wine tests: the host's log folder and a description of a run."""
import pathlib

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
