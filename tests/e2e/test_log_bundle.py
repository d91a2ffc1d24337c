"""The support ZIP of `--log-bundle DIRECTORY`: what the archive holds, checked with
`unzip -t` and Python's zipfile, and the failures that must leave no archive behind.
Probes and the local daemon's self-test are kept out of the way (no probe hosts, a local
port that does not parse)."""
import datetime
import json
import os
import pathlib
import re
import shutil
import subprocess
import zipfile
import zlib

import pytest

from conftest import BINARY

MACHINE = "Front Desk #2"
LABEL = "Front-Desk-2"
QUIET = {"ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"}
LIMIT = 52_428_800
NAME = re.compile(r"^zarn-tavrel-logs-Front-Desk-2-(\d{8}-\d{6})\.zip$")


def raw_deflate(data: bytes) -> bytes:
    """zlib's raw Deflate at level 6 in one stream, as the writer compresses each entry."""
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    return deflater.compress(data) + deflater.flush()


def stored_data(raw: bytes, info: zipfile.ZipInfo) -> bytes:
    """An entry's compressed bytes as the archive holds them, after its local header."""
    name_length = int.from_bytes(raw[info.header_offset + 26:info.header_offset + 28], "little")
    extra_length = int.from_bytes(raw[info.header_offset + 28:info.header_offset + 30], "little")
    start = info.header_offset + 30 + name_length + extra_length
    return raw[start:start + info.compress_size]


def log_text(size: int) -> bytes:
    """`size` bytes of log-like lines, so that compression has work to do."""
    line_number = 0
    chunks = []
    total = 0
    while total < size:
        line = (f"2026-01-01T00:00:{line_number % 60:02d}.{line_number % 1000000:06d}Z pid=4242  INFO "
                f"tavrel_host::session capture tick channel=Mic level={line_number * 7919 % 65536}\n"
                ).encode()
        chunks.append(line)
        total += len(line)
        line_number += 1
    return b"".join(chunks)[:size]


def stamp_of(moment: datetime.datetime) -> str:
    return moment.strftime("%Y%m%d-%H%M%S")


class Bundle:
    """A log folder, an output folder and the environment of one `--log-bundle` run."""

    def __init__(self, base: pathlib.Path):
        self.base = base
        self.logs = base / "logs"
        self.out = base / "out"
        self.logs.mkdir(parents=True)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "LOCALAPPDATA": str(base / "localappdata"),
                    "ZARN_TAVREL_LOG_DIR": str(self.logs),
                    "COMPUTERNAME": MACHINE, **QUIET}

    def run(self, env=None, shell_prefix=None, timeout=60,
            tracer=()) -> subprocess.CompletedProcess:
        """`tracer`: a command line the binary runs under (strace and its options)."""
        merged = {**self.env, **(env or {})}
        args = [*tracer, str(BINARY), "--log-bundle", str(self.out)]
        if shell_prefix:
            # The binary under a shell that sets limits first; exec keeps the settings.
            args = ["/bin/bash", "-c", shell_prefix + ' exec "$@"', "bundle", *args]
        return subprocess.run(args, capture_output=True, env=merged, cwd=str(self.base),
                              timeout=timeout)

    def archives(self) -> list:
        return sorted(self.out.glob("*.zip")) if self.out.exists() else []


@pytest.fixture
def bundle(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built; run make build")
    return Bundle(tmp_path)


def test_archive_holds_the_logs_state_report_and_about(bundle):
    (bundle.logs / "zarn-tavrel.log").write_bytes(b"current log\n")
    (bundle.logs / "zarn-tavrel.log.1").write_bytes(b"rotated log\n")
    (bundle.logs / "Access-Token.log").write_bytes(b"Bearer secret-never-archived\n")
    (bundle.logs / "latest.log").symlink_to(bundle.logs / "zarn-tavrel.log.1")
    exact = log_text(LIMIT)
    (bundle.logs / "exact.log").write_bytes(exact)
    (bundle.logs / "big.log").write_bytes(exact + b"\n")

    before = datetime.datetime.now(datetime.timezone.utc)
    result = bundle.run()
    after = datetime.datetime.now(datetime.timezone.utc)
    assert result.returncode == 0, result
    assert result.stderr == b""

    # The printed path: DIRECTORY joined with the name, stamped with UTC now.
    printed = result.stdout.decode()
    assert printed.endswith("\n") and printed.count("\n") == 1
    path = pathlib.Path(printed[:-1])
    assert path.parent == bundle.out
    match = NAME.match(path.name)
    assert match, path.name
    stamp = datetime.datetime.strptime(match.group(1), "%Y%m%d-%H%M%S").replace(
        tzinfo=datetime.timezone.utc)
    assert before.replace(microsecond=0) - datetime.timedelta(seconds=1) <= stamp <= after
    assert abs((after - stamp).total_seconds()) <= 1 + (after - before).total_seconds()
    assert bundle.archives() == [path]

    tested = subprocess.run(["unzip", "-tq", str(path)], capture_output=True, timeout=60)
    assert tested.returncode == 0, tested

    raw = path.read_bytes()
    end = len(raw) - 22
    assert raw[end:end + 4] == b"PK\x05\x06"  # the end record is last: no comment
    assert raw[end - 20:end - 16] != b"PK\x06\x07"  # no ZIP64 end locator before it
    with zipfile.ZipFile(path) as archive:
        assert archive.comment == b""
        infos = archive.infolist()
        assert [i.filename for i in infos] == [
            "logs/exact.log", "logs/zarn-tavrel.log", "logs/zarn-tavrel.log.1", "state.json",
            "diagnose.json", "about.txt"]
        for info in infos:
            assert info.compress_type == zipfile.ZIP_DEFLATED, info
            assert info.date_time == (1980, 1, 1, 0, 0, 0), info
            assert info.external_attr >> 16 == 0o100644, info
            assert info.create_system == 3, info
            assert info.extra == b"", info  # no ZIP64 extra field
            assert info.file_size < 0xFFFFFFFF and info.compress_size < 0xFFFFFFFF
            assert info.header_offset < 0xFFFFFFFF
        contents = {i.filename: archive.read(i) for i in infos}
        # Every entry: the same bytes as zlib's raw Deflate at level 6 in one stream.
        for info in infos:
            assert stored_data(raw, info) == raw_deflate(contents[info.filename]), info

    assert contents["logs/exact.log"] == exact
    # The tool's own log lines may follow what the log held when the archive was made.
    assert contents["logs/zarn-tavrel.log"].startswith(b"current log\n")
    assert contents["logs/zarn-tavrel.log.1"] == b"rotated log\n"
    assert not any(b"secret-never-archived" in data for data in contents.values())
    assert contents["state.json"] == b"null\n"
    report = contents["diagnose.json"].decode()
    assert report.endswith("}\n") and report.startswith("{\n  \"")
    assert json.loads(report)["version"] == "0.5.0"

    about = contents["about.txt"].decode().split("\n")
    assert about[0:2] == ["version: 0.5.0", "protocol: 3"]
    assert about[2].startswith("windows build: ")
    assert about[3] == "local time: not collected (CLI timestamps use UTC)"
    assert re.fullmatch(r"UTC time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", about[4])
    assert stamp_of(stamp) == re.sub(r"[-:]", "", about[4][10:29]).replace("T", "-")
    assert about[5:] == [
        "", "skipped files:",
        "- Access-Token.log: skipped (name contains token)",
        "- big.log: skipped (larger than 50 MiB)",
        "- latest.log: skipped (symbolic link)",
        ""]


def test_the_writer_starts_no_thread(bundle):
    """Under `strace -f`: the thread that creates the archive starts no thread until it has
    flushed it. The writer runs on that thread from the archive's creation to its flush, so
    a thread it started (to compress, say) would be a clone in that span."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.fail("strace is not installed; run scripts/bootstrap")
    # Several entries, megabytes each: enough to give compressing threads work.
    (bundle.logs / "a.log").write_bytes(log_text(3 * 1024 * 1024))
    (bundle.logs / "b.log").write_bytes(os.urandom(1024 * 1024))
    trace = bundle.base / "trace"  # one file per thread: trace.<tid>
    result = bundle.run(tracer=[strace, "-f", "-ff", "-qq", "-o", str(trace),
                                "-e", "trace=clone,clone3,openat,fsync", "--"])
    assert result.returncode == 0, result
    archive = result.stdout.decode().rstrip("\n")

    created = re.compile(r'^openat\(AT_FDCWD, "' + re.escape(archive) +
                         r'", [^)]*O_CREAT\|O_EXCL[^)]*\) = (\d+)$')
    writers = []
    for path in bundle.base.glob("trace.*"):
        lines = path.read_text().splitlines()
        starts = [(i, m.group(1)) for i, line in enumerate(lines) if (m := created.match(line))]
        if not starts:
            continue
        [(start, fd)] = starts
        flushed = [i for i in range(start, len(lines))
                   if re.fullmatch(rf"fsync\({fd}\) += 0", lines[i])]
        assert flushed, (path.name, lines[start:])
        writers.append((path.name, lines[start:flushed[0]]))
    assert len(writers) == 1, writers
    name, span = writers[0]
    assert [line for line in span if line.startswith(("clone(", "clone3("))] == [], name


def test_last_connection_goes_into_state_json(bundle):
    state_dir = bundle.base / "localappdata" / "Zarn Tavrel"
    state_dir.mkdir(parents=True)
    (state_dir / "state.json").write_text(
        json.dumps({"api_host": "api.example.test", "at": "2026-01-01T00:00:00.000Z"}))
    result = bundle.run()
    assert result.returncode == 0, result
    with zipfile.ZipFile(result.stdout.decode().rstrip("\n")) as archive:
        assert archive.read("state.json") == (
            b'{\n  "api_host": "api.example.test",\n  "at": "2026-01-01T00:00:00.000Z"\n}\n')


def forbidden_key_machine(base: pathlib.Path) -> dict:
    """A simulated machine whose browser registration carries a credential-like key into
    the report (the manifest's `allowed_origins` is copied whatever it holds)."""
    manifest = base / "manifest.json"
    manifest.write_text(json.dumps({"name": "com.plovast.tavrel", "path": "x.exe",
                                    "allowed_origins": {"accessToken": "abc"}}))
    machine = {"registry": {"HKLM": {
        "Software\\Google\\Chrome\\NativeMessagingHosts\\com.plovast.tavrel": {
            "": {"type": "sz", "value": str(manifest)}}}}}
    machine_file = base / "machine.json"
    machine_file.write_text(json.dumps(machine))
    return {"ZARN_TAVREL_SIM_MACHINE": str(machine_file)}


@pytest.mark.parametrize("case", ["log-folder-missing", "log-folder-under-a-file",
                                  "write-fails-part-way", "forbidden-key"])
def test_failures_exit_1_and_leave_no_archive(bundle, case):
    env = {}
    shell_prefix = None
    if case == "log-folder-missing":
        # A name that points nowhere: the tool's own logging cannot create it either.
        missing = bundle.base / "missing-logs"
        missing.symlink_to(bundle.base / "nowhere")
        env["ZARN_TAVREL_LOG_DIR"] = str(missing)
        expected = (f"write log bundle: read log directory {missing}: "
                    "The system cannot find the file specified. (os error 2)\n")
    elif case == "log-folder-under-a-file":
        (bundle.base / "plain-file").write_bytes(b"")
        missing = bundle.base / "plain-file" / "logs"
        env["ZARN_TAVREL_LOG_DIR"] = str(missing)
        expected = (f"write log bundle: read log directory {missing}: "
                    "The system cannot find the path specified. (os error 3)\n")
    elif case == "write-fails-part-way":
        (bundle.logs / "noise.log").write_bytes(os.urandom(2 * 1024 * 1024))
        # 512 KiB of file size; the signal ignored, so the write fails with EFBIG.
        shell_prefix = "trap '' XFSZ; ulimit -f 512;"
        expected = None
    else:
        env.update(forbidden_key_machine(bundle.base))
        expected = "forbidden diagnose JSON key: accessToken\n"

    result = bundle.run(env, shell_prefix=shell_prefix)
    assert result.returncode == 1, result
    assert result.stdout == b""
    if expected is not None:
        assert result.stderr.decode() == expected
    else:
        assert result.stderr.startswith(b"write log bundle: "), result.stderr
        assert result.stderr.endswith(b"\n") and result.stderr.count(b"\n") == 1
    assert bundle.archives() == []
    if case == "forbidden-key":
        assert not bundle.out.exists()  # refused before anything was created


def test_existing_names_are_never_replaced(bundle):
    now = datetime.datetime.now(datetime.timezone.utc)
    taken = {}
    for seconds in range(3):  # this second and the next ones the run may reach
        name = f"zarn-tavrel-logs-{LABEL}-{stamp_of(now + datetime.timedelta(seconds=seconds))}.zip"
        taken[bundle.out / name] = f"earlier bundle {seconds}".encode()
    bundle.out.mkdir()
    for path, content in taken.items():
        path.write_bytes(content)

    result = bundle.run()
    assert result.returncode == 1, result
    assert result.stdout == b""
    message = result.stderr.decode()
    match = re.fullmatch(r"bundle already exists: (.*): The file exists\. \(os error 80\)\n",
                         message)
    assert match, message
    assert pathlib.Path(match.group(1)) in taken
    assert {p: p.read_bytes() for p in bundle.archives()} == taken


@pytest.mark.parametrize("computer_name, label", [(None, "unknown"), ("", "unknown-machine"),
                                                  ("a - b", "a-b"), ("---", "unknown-machine")])
def test_machine_label_in_the_file_name(bundle, computer_name, label):
    result = bundle.run({"COMPUTERNAME": computer_name} if computer_name is not None else None,
                        shell_prefix=None if computer_name is not None else "unset COMPUTERNAME;")
    assert result.returncode == 0, result
    name = pathlib.Path(result.stdout.decode().rstrip("\n")).name
    assert re.fullmatch(rf"zarn-tavrel-logs-{re.escape(label)}-\d{{8}}-\d{{6}}\.zip", name), name


def test_no_log_folder_is_refused_before_writing(bundle):
    env = {k: v for k, v in bundle.env.items() if k not in ("LOCALAPPDATA", "ZARN_TAVREL_LOG_DIR")}
    result = subprocess.run([str(BINARY), "--log-bundle", str(bundle.out)], capture_output=True,
                            env=env, cwd=str(bundle.base), timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, b"", b"Log directory is unavailable\n")
    assert not bundle.out.exists()
