"""The support command line as a user or an installer runs it."""
import os

import pytest

from conftest import LOG_LINE, MACHINES

HELP = (
    "Zarn Tavrel support\n"
    "Usage: zarn-tavrel-cli [COMMAND]\n"
    "--help, -h                Show this help\n"
    "--version, -V             Show the installed version\n"
    "--diagnose                Print diagnostics JSON (queries the running daemon)\n"
    "--log-bundle DIRECTORY    Save a support ZIP in DIRECTORY and print its path\n"
    "--launch-daemon-in-sessions [--dry-run]\n"
    "Installer use (as SYSTEM): start the daemon in every active\n"
    "session; --dry-run only lists what it would start\n"
)
INVALID = b"Invalid arguments; use zarn-tavrel-cli --help\n"


@pytest.mark.parametrize("args", [[], ["-h"], ["--help"]])
def test_help(cli, args):
    result = cli.run(*args)
    assert result.returncode == 0
    assert result.stdout.decode() == HELP
    assert result.stderr == b""


@pytest.mark.parametrize("args", [["-V"], ["--version"]])
def test_version(cli, args):
    result = cli.run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"zarn-tavrel-cli 0.5.0\n", b"")


@pytest.mark.parametrize(
    "args",
    [
        ["--HELP"],
        ["-v"],
        ["--dry-run"],
        ["--log-bundle"],
        ["--log-bundle", ""],
        ["--log-bundle", "-x"],
        ["--log-bundle", "--help"],
        ["--dry-run", "--launch-daemon-in-sessions"],
        ["--diagnose", "--dry-run"],
        ["--legacy-native", "--dry-run"],
        ["--launch-daemon-in-sessions", "--dry-run", "extra"],
        ["--help", "--version"],
        ["help"],
    ],
)
def test_invalid_arguments_exit_2_without_logging(cli, args):
    result = cli.run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", INVALID)
    assert not cli.log_dir.exists()


def test_invalid_unicode_argument_is_invalid(cli):
    result = cli.run(b"--help\xff".decode("utf-8", "surrogateescape"))
    assert result.returncode == 2


@pytest.mark.parametrize("args", [["--log-bundle", "out"]])
def test_unbuilt_modes_fail_honestly(cli, args):
    result = cli.run(*args)
    assert result.returncode == 1
    assert result.stdout == b""
    assert b"not available" in result.stderr


def test_logging_starts_for_valid_modes(cli):
    assert cli.run("--version").returncode == 0
    assert (cli.log_dir / "zarn-tavrel.log").exists()


def test_log_dir_override_that_is_not_unicode_is_used_unchanged(cli, tmp_path):
    folder = os.fsencode(tmp_path) + b"/logs-\xff\xfe"
    result = cli.run("--version", env={"ZARN_TAVREL_LOG_DIR": os.fsdecode(folder)})
    assert result.returncode == 0
    assert os.path.isfile(folder + b"/zarn-tavrel.log")
    assert not (cli.log_dir / "zarn-tavrel.log").exists()


def test_launcher_dry_run_against_simulated_sessions(cli):
    machine = MACHINES / "example.json"
    result = cli.run(
        "--launch-daemon-in-sessions", "--dry-run", env={"ZARN_TAVREL_SIM_MACHINE": str(machine)}
    )
    assert result.returncode == 0
    assert result.stderr == b""
    lines = result.stdout.decode().splitlines()
    assert lines[0] == "session 0 [Services]: skipped (services-session)"
    assert lines[1].startswith('session 1 [Console]: would launch "')
    assert lines[1].endswith('/zarn-tavrel.exe"')
    assert lines[2].startswith('session 2 [RDP-Tcp#3]: would launch "')
    assert lines[3] == "session 3 [RDP-Tcp]: skipped (state=listen)"
    summary = lines[-1]
    assert summary.startswith("summary: launched=0 would-launch=")
    # Each line is mirrored in the log, in the log's line format.
    log = cli.log_lines()
    assert all(LOG_LINE.match(line) for line in log), log
    for line in lines:
        assert any(entry.endswith("tavrel_host::session_launch: " + line) for entry in log), line


def test_launcher_always_exits_0(cli):
    machine = MACHINES / "example.json"
    result = cli.run("--launch-daemon-in-sessions", env={"ZARN_TAVREL_SIM_MACHINE": str(machine)})
    assert result.returncode == 0
    assert result.stdout.decode().splitlines()[-1].startswith("summary: launched=")


def test_closed_stdout_is_an_error_of_the_mode(cli):
    import os
    import subprocess

    from conftest import BINARY

    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run(
            [str(BINARY), "--help"], stdout=write_end, stderr=subprocess.PIPE, env=cli.env,
            timeout=10,
        )
    finally:
        os.close(write_end)
    assert proc.returncode == 1
    assert b"standard output" in proc.stderr
