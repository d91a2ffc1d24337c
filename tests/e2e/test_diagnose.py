"""The diagnostics report: `--diagnose` on the command line and the page's
"tavrel.diagnostics". Probes and the local daemon's self-test are kept out of the way here
(no probe hosts, a local port that does not parse) unless a case is about them."""
import json
import os
import pathlib
import subprocess
import time

import pytest

from conftest import BINARY
from host_support import frame, unique_sid
from netns import NetNs  # tools/netns, put on the path by conftest

REPORT_KEYS = [
    "allowlist", "allowlist_source", "capture", "incarnation", "inventory", "last_failure",
    "last_handoff_at", "last_successful_connection", "log_dir", "loopback",
    "native_messaging_manifest", "origin_allowlist", "origin_allowlist_source", "protocol",
    "proxy", "reachability", "recording", "session_id", "state", "version",
]
DAEMON_MEMBERS = ["capture", "incarnation", "last_failure", "last_handoff_at", "recording",
                  "session_id", "state"]
LOOPBACK_NOTE = "occupancy and protocol response do not authenticate local process identity"
QUIET = {"ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"}


def ordered_pairs(text: str) -> list:
    """The report with every object kept as its list of (key, value) pairs, in order."""
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def assert_keys_sorted(value, where="report"):
    if isinstance(value, list) and all(isinstance(p, tuple) for p in value) and value:
        keys = [k for k, _ in value]
        assert keys == sorted(keys, key=lambda k: k.encode()), where
        for key, member in value:
            assert_keys_sorted(member, f"{where}.{key}")
    elif isinstance(value, list):
        for index, element in enumerate(value):
            assert_keys_sorted(element, f"{where}[{index}]")


class Diagnose:
    """Runs `--diagnose` in a folder of the test's own (LOCALAPPDATA, state, cwd)."""

    def __init__(self, base: pathlib.Path):
        self.base = base
        self.home = base / "localappdata"
        self.home.mkdir(parents=True, exist_ok=True)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "LOCALAPPDATA": str(self.home)}

    def write_state(self, document: dict) -> None:
        folder = self.home / "Zarn Tavrel"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "state.json").write_text(json.dumps(document), encoding="utf-8")

    def run(self, env=None, timeout=30) -> subprocess.CompletedProcess:
        merged = {**self.env, **QUIET, **(env or {})}
        merged = {k: v for k, v in merged.items() if v is not None}
        return subprocess.run([str(BINARY), "--diagnose"], capture_output=True, env=merged,
                              cwd=str(self.base), timeout=timeout)

    def report(self, env=None) -> dict:
        result = self.run(env)
        assert result.returncode == 0, result
        assert result.stderr == b"", result
        return json.loads(result.stdout)


@pytest.fixture
def diagnose(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built; run make build")
    return Diagnose(tmp_path)


def test_report_without_probes_or_daemon(diagnose):
    result = diagnose.run()
    assert (result.returncode, result.stderr) == (0, b""), result
    text = result.stdout.decode()
    assert text.endswith("\n}\n")
    pairs = ordered_pairs(text)
    assert [k for k, _ in pairs] == REPORT_KEYS
    assert_keys_sorted(pairs)
    report = json.loads(text)
    # Pretty: two spaces per level, one member per line.
    assert text == json.dumps(report, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    assert report["protocol"] == 3
    assert report["version"] == "0.5.0"
    assert report["reachability"] == []
    assert report["loopback"] == {"address": "127.0.0.1", "bound": False, "note": LOOPBACK_NOTE,
                                  "port": None, "recent_rejections": None, "state": "unbound"}
    assert all(report[member] is None for member in DAEMON_MEMBERS)
    assert report["allowlist"] == ["api.tavrel.example", "*.tavrel.example"]
    assert report["allowlist_source"] == "default"
    assert report["origin_allowlist_source"] == "default"
    assert report["last_successful_connection"] is None
    assert report["log_dir"] == str(diagnose.home / "Zarn Tavrel" / "logs")


@pytest.mark.parametrize("port, bound, state", [("0", False, "unbound")])
def test_local_port_zero_is_never_busy(diagnose, port, bound, state):
    report = diagnose.report({"ZARN_TAVREL_LOCAL_PORT": port})
    assert report["loopback"]["port"] == 0
    assert report["loopback"]["bound"] is bound
    assert report["loopback"]["state"] == state
    assert all(report[member] is None for member in DAEMON_MEMBERS)


def test_configured_lists_and_their_sources(diagnose):
    report = diagnose.report({"ZARN_TAVREL_API_HOSTS": "a.test, *.b.test",
                              "ZARN_TAVREL_ORIGINS": "http://localhost:*,https://x.test"})
    assert (report["allowlist"], report["allowlist_source"]) == (["a.test", "*.b.test"], "env")
    assert (report["origin_allowlist"], report["origin_allowlist_source"]) == (
        ["http://localhost:*", "https://x.test"], "env")


TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl"


@pytest.mark.parametrize("log_dir, shown", [
    ("  https://u:p@h.test:8443/a/b?x=1  ", "https://h.test:8443/a/b"),
    (f"logs/{TOKEN}/x", "logs/[redacted]/x"),
    ("", None),  # empty: the default folder, and LOCALAPPDATA is unset
])
def test_log_dir_is_redacted(diagnose, log_dir, shown):
    report = diagnose.report({"ZARN_TAVREL_LOG_DIR": log_dir, "LOCALAPPDATA": None})
    assert report["log_dir"] == shown
    assert TOKEN not in json.dumps(report)


def test_probe_hosts_start_with_the_last_successful_host(diagnose):
    diagnose.write_state({"api_host": "last.example.test", "at": "2026-01-02T03:04:05.678Z"})
    net = NetNs()  # nothing is reachable: each probe ends quickly
    try:
        result = net.call(lambda: diagnose.run(
            {"ZARN_TAVREL_PROBE_HOSTS": " API.Example.test ,api.example.test,*.x.test"}))
    finally:
        net.delete()
    assert result.returncode == 0, result
    report = json.loads(result.stdout)
    assert report["last_successful_connection"] == {"api_host": "last.example.test",
                                                    "at": "2026-01-02T03:04:05.678Z"}
    entries = report["reachability"]
    assert [e["host"] for e in entries] == ["last.example.test", "api.example.test"]
    for entry in entries:
        assert sorted(entry) == ["host", "ms", "reason", "route", "tcp", "tls"]


def test_local_sections_come_from_the_machine(diagnose, tmp_path):
    exe = pathlib.Path(os.path.realpath(BINARY))
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps({"name": "com.plovast.tavrel", "path": str(exe),
                                    "allowed_origins": ["chrome-extension://abc/"]}))
    machine = {
        "os_build": 22631,
        "registry": {"HKLM": {
            "Software\\Google\\Chrome\\NativeMessagingHosts\\com.plovast.tavrel": {
                "": {"type": "sz", "value": str(manifest)}}}},
        "proxy": {"settings": {"auto_detect": True, "auto_config_url": "http://u:p@wpad/p.pac?k",
                               "proxy": "proxy.test:8080", "bypass": "<local>"}},
        "audio": {
            "endpoints": [
                {"id": "{mic}", "name": "Headset Microphone", "flow": "capture",
                 "default_for": ["communications"]},
                {"id": "{spk}", "name": "Speakers", "flow": "render", "default_for": ["console"]},
            ],
            "sessions": [{"pid": 4242, "endpoint": "{spk}"}],
            "processes": [{"pid": 4242, "image_path": "C:\\Tamsel\\TamselSoftphone.exe"}],
        },
    }
    machine_file = tmp_path / "machine.json"
    machine_file.write_text(json.dumps(machine))
    report = diagnose.report({"ZARN_TAVREL_SIM_MACHINE": str(machine_file)})

    assert report["native_messaging_manifest"] == {
        "allowed_origins": ["chrome-extension://abc/"], "executable_path": str(exe),
        "exists": True, "manifest_path": str(manifest), "parses": True,
        "path_matches_executable": True, "resolves": True}
    assert report["proxy"]["auto_detect"] is True
    assert report["proxy"]["pac_url"] == "http://wpad/p.pac"
    assert (report["proxy"]["proxy"], report["proxy"]["bypass"]) == ("proxy.test:8080", "<local>")
    assert report["proxy"]["error"] is None
    inventory = report["inventory"]
    assert inventory["capture_devices"] == [
        {"endpoint_id": "{mic}", "is_default_comms": True, "name": "Headset Microphone"}]
    assert inventory["render_sessions"] == [
        {"endpoint_id": "{spk}", "endpoint_name": "Speakers",
         "image_path": "C:\\Tamsel\\TamselSoftphone.exe", "pid": 4242}]
    assert inventory["softphone"] == {"endpoint_id": "{spk}",
                                      "image_path": "C:\\Tamsel\\TamselSoftphone.exe", "pid": 4242}
    assert inventory["windows_build"] == 22631


MANIFEST_KEY = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.plovast.tavrel"


@pytest.mark.parametrize("kind, error", [
    ("fifo", "manifest path names a pipe, not a regular file"),
    ("device", "manifest path names a device, not a regular file"),
    ("2 MiB file", "manifest file exceeds 1 MiB"),
    ("folder", "manifest path names a folder, not a file"),
])
def test_a_manifest_that_is_no_regular_file_of_at_most_1_mib_is_refused_at_once(
        diagnose, tmp_path, kind, error):
    """A FIFO without a writer would block the read for good, /dev/zero never end."""
    path = pathlib.Path("/dev/zero") if kind == "device" else tmp_path / "manifest.json"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "2 MiB file":
        path.write_bytes(b" " * (2 << 20))
    elif kind == "folder":
        path.mkdir()
    machine = {"registry": {"HKLM": {MANIFEST_KEY: {"": {"type": "sz", "value": str(path)}}}}}
    machine_file = tmp_path / "machine.json"
    machine_file.write_text(json.dumps(machine))
    started = time.monotonic()
    result = diagnose.run({"ZARN_TAVREL_SIM_MACHINE": str(machine_file)}, timeout=10)
    elapsed = time.monotonic() - started
    assert (result.returncode, result.stderr) == (0, b""), result
    assert json.loads(result.stdout)["native_messaging_manifest"] == {
        "allowed_origins": None, "error": error, "exists": kind == "2 MiB file",
        "manifest_path": str(path), "parses": False, "path_matches_executable": False,
        "resolves": False}
    assert elapsed < 1.0, elapsed


def test_an_empty_machine_reports_its_failures_as_data(diagnose):
    report = diagnose.report()
    assert report["native_messaging_manifest"] == {
        "error": "The system cannot find the file specified. (os error 2)", "resolves": False}
    assert report["proxy"]["auto_detect"] is False
    assert report["proxy"]["error"] is None
    assert set(report["inventory"]) == {"capture_devices", "process_loopback_supported",
                                        "render_sessions", "softphone", "windows_build"}


# --- the page's "tavrel.diagnostics" ---------------------------------------------------

def diagnostics(request_id: str) -> bytes:
    return frame(json.dumps({"type": "tavrel.diagnostics", "request_id": request_id},
                            separators=(",", ":")).encode())


JOB_STARTED = " INFO tavrel_host::session: diagnostics job started"


def test_page_gets_the_report_as_compact_text(world):
    host = world.start(env=QUIET)
    _, ack = host.request("tavrel.diagnostics", request_id="d1", with_incarnation=False,
                          timeout=20)
    assert ack.get("ok") is True
    detail = ack.get("detail")
    report = json.loads(detail)
    assert detail == json.dumps(report, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert [k for k, _ in ordered_pairs(detail)] == REPORT_KEYS
    assert report["reachability"] == [] and report["protocol"] == 3
    host.close_stdin()
    assert host.wait() == 0
    assert len(world.lines_with(JOB_STARTED)) == 1


def test_identical_requests_during_one_run_are_answered_together(world):
    env = {**QUIET, "ZARN_TAVREL_FAKE_MIC_WAV": str(world.base / "mic.wav"),
           "ZARN_TAVREL_FAKE_INVENTORY_MS": "800"}
    host = world.start(env=env)
    host.send_raw(diagnostics("a") + diagnostics("b") + diagnostics("c"))
    acks = [host.next_event(timeout=20) for _ in range(3)]
    assert [a.get("request_id") for a in acks] == ["a", "b", "c"]
    assert all(a.get("ok") is True for a in acks)
    assert len({a.get("detail") for a in acks}) == 1  # one report
    host.close_stdin()
    assert host.wait() == 0
    assert len(world.lines_with(JOB_STARTED)) == 1


def test_a_report_too_large_for_one_frame_is_refused_and_the_host_runs_on(new_world):
    # About 1.5 MB of capture endpoint names.
    endpoints = [{"id": f"{{mic-{i}}}", "name": "m" * 1000, "flow": "capture"}
                 for i in range(1500)]
    world = new_world(machine={"logon_sid": unique_sid(), "audio": {"endpoints": endpoints}})
    host = world.start(env=QUIET)
    _, ack = host.request("tavrel.diagnostics", request_id="big", with_incarnation=False,
                          timeout=30)
    assert {k: v for k, v in ack.data.items() if k != "incarnation"} == {
        "type": "tavrel.ack", "request_id": "big", "ok": False, "code": "failed",
        "detail": "diagnostics report too large"}
    presence, ack = host.hello()
    assert ack.get("ok") is True
    host.close_stdin()
    assert host.wait() == 0
