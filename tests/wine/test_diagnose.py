"""The Windows executable's diagnostics report under Wine: the real registry, WinHTTP and
Core Audio calls answer, and whatever Wine lacks shows as data in the report."""
import json
import subprocess

from wine_support import TIMEOUT, LogDir

REPORT_KEYS = [
    "allowlist", "allowlist_source", "capture", "incarnation", "inventory", "last_failure",
    "last_handoff_at", "last_successful_connection", "log_dir", "loopback",
    "native_messaging_manifest", "origin_allowlist", "origin_allowlist_source", "protocol",
    "proxy", "reachability", "recording", "session_id", "state", "version",
]


def test_diagnose_prints_a_json_report(wine, tmp_path):
    log = LogDir(tmp_path / "logs")
    env = {**log.env, "ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"}
    result = wine.run("--diagnose", env=env, timeout=TIMEOUT)
    assert result.returncode == 0, (result.stderr, log.text())
    text = result.stdout.decode()
    assert text.endswith("\n}\n") and "\r" not in text
    report = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [key for key, _ in report] == REPORT_KEYS
    report = json.loads(text)
    assert (report["version"], report["protocol"], report["reachability"]) == ("0.5.0", 3, [])
    assert report["log_dir"] == env["ZARN_TAVREL_LOG_DIR"]
    assert report["loopback"]["state"] == "unbound"
    # The machine sections are objects, whatever Wine answers inside them.
    assert set(report["proxy"]) == {"auto_detect", "bypass", "client_honors_proxy", "error",
                                    "note", "pac_url", "proxy"}
    assert report["native_messaging_manifest"]["resolves"] is False
    assert set(report["inventory"]) == {"capture_devices", "process_loopback_supported",
                                        "render_sessions", "softphone", "windows_build"}


MANIFEST_KEY = r"HKLM\Software\Google\Chrome\NativeMessagingHosts\com.plovast.tavrel"


def test_a_manifest_that_is_no_regular_file_of_at_most_1_mib_is_refused(wine, tmp_path):
    """The registered manifest path names a folder, a device or a 2 MiB file: each is that
    step's error, named, and the report still comes."""
    folder = tmp_path / "folder"
    folder.mkdir()
    big = tmp_path / "big.json"
    big.write_bytes(b" " * (2 << 20))
    cases = [("Z:" + str(folder).replace("/", "\\"), "manifest path names a folder, not a file"),
             ("NUL", "manifest path names a device, not a regular file"),
             ("Z:" + str(big).replace("/", "\\"), "manifest file exceeds 1 MiB")]
    log = LogDir(tmp_path / "logs")
    env = {**log.env, "ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"}
    try:
        for path, error in cases:
            added = subprocess.run(["wine", "reg", "add", MANIFEST_KEY, "/ve", "/d", path, "/f"],
                                   env=wine.env, capture_output=True, timeout=TIMEOUT)
            assert added.returncode == 0, added
            result = wine.run("--diagnose", env=env, timeout=TIMEOUT)
            assert result.returncode == 0, (result.stderr, log.text())
            section = json.loads(result.stdout)["native_messaging_manifest"]
            assert (section["manifest_path"], section["error"]) == (path, error)
            assert (section["parses"], section["resolves"]) == (False, False)
    finally:
        subprocess.run(["wine", "reg", "delete", MANIFEST_KEY, "/f"], env=wine.env,
                       capture_output=True, timeout=TIMEOUT)
