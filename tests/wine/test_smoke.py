"""Smoke tests of the Windows executable under Wine."""
import re

import pytest

HELP = (
    b"Zarn Tavrel support\n"
    b"Usage: zarn-tavrel-cli [COMMAND]\n"
    b"--help, -h                Show this help\n"
    b"--version, -V             Show the installed version\n"
    b"--diagnose                Print diagnostics JSON (queries the running daemon)\n"
    b"--log-bundle DIRECTORY    Save a support ZIP in DIRECTORY and print its path\n"
    b"--launch-daemon-in-sessions [--dry-run]\n"
    b"Installer use (as SYSTEM): start the daemon in every active\n"
    b"session; --dry-run only lists what it would start\n"
)


@pytest.mark.parametrize("args", [[], ["--help"], ["-h"]])
def test_help_is_exact_and_binary(wine, args):
    result = wine.run(*args)
    assert result.returncode == 0
    assert result.stdout == HELP  # no carriage returns added


def test_version(wine):
    result = wine.run("-V")
    assert (result.returncode, result.stdout) == (0, b"zarn-tavrel-cli 0.5.0\n")


@pytest.mark.parametrize("args", [["--bogus"], ["--dry-run", "--launch-daemon-in-sessions"],
                                  ["--log-bundle", "-x"]])
def test_invalid_arguments(wine, args):
    result = wine.run(*args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr == b"Invalid arguments; use zarn-tavrel-cli --help\n"


def test_launcher_dry_run(wine):
    result = wine.run("--launch-daemon-in-sessions", "--dry-run")
    assert result.returncode == 0
    lines = result.stdout.decode().splitlines()
    assert lines, result
    for line in lines[:-1]:
        assert re.match(r"^session \d+ \[.*\]: (skipped \(.*\)|would launch \".*zarn-tavrel\.exe\"|failed \(.*\))$", line) or \
            line.startswith("enumerate failed ("), line
    assert re.match(r"^summary: launched=0 would-launch=\d+ skipped=\d+ failed=\d+$", lines[-1])
