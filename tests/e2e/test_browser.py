"""A real browser: Debian's headless Chromium loads a small extension (browser_extension/)
whose page talks to the Linux binary through native messaging, as a page does in the field,
and runs hello, start, resume, pause and stop against the stand-in API server."""
import base64
import hashlib
import http.server
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import threading

import pytest

from capture_support import (API_HOST, MIC, SESSION_ID, SYSTEM, TOKEN, audio_frames, frames_of,
                             is_silent)
from conftest import ROOT
from host_support import BINARY

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
EXTENSION = ROOT / "tests" / "e2e" / "browser_extension"
HOST_NAME = "com.zarn.tavrel_e2e"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-default-browser-check"]


def extension_key(folder: pathlib.Path) -> tuple[str, str]:
    """A new RSA key for the extension's manifest: (the "key" value, the extension id)."""
    subprocess.run(["openssl", "genrsa", "-out", "ext.pem", "2048"], cwd=folder, check=True,
                   capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", "ext.pem", "-pubout", "-outform", "DER"],
                         cwd=folder, check=True, capture_output=True).stdout
    digest = hashlib.sha256(der).hexdigest()[:32]
    return base64.b64encode(der).decode(), "".join(chr(ord("a") + int(c, 16)) for c in digest)


class Collector:
    """A loopback HTTP endpoint that takes the page's one report."""

    def __init__(self):
        self.reports: queue.Queue = queue.Queue()
        reports = self.reports

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 (the library's name)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reports.put(json.loads(body))
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def install_extension(base: pathlib.Path, report_url: str) -> str:
    folder = base / "extension"
    shutil.copytree(EXTENSION, folder)
    key, extension_id = extension_key(base)
    manifest = {"manifest_version": 3, "name": "Capture session e2e", "version": "1.0",
                "key": key, "permissions": ["nativeMessaging"],
                "background": {"service_worker": "worker.js"}}
    (folder / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    config = {"host_name": HOST_NAME, "report_url": report_url, "api_host": API_HOST,
              "session_id": SESSION_ID, "token": TOKEN, "released_ms": 3000}
    (folder / "config.json").write_text(json.dumps(config), encoding="utf-8")
    return extension_id


def register_host(lab, world, base: pathlib.Path, profile: pathlib.Path, home: pathlib.Path,
                  extension_id: str) -> None:
    """The host's manifest where Chromium looks for it, naming a launcher that runs the
    binary in native-messaging mode in the world's environment."""
    launcher = base / "launch-host.sh"
    env = dict(world.env)
    env.update(lab.env())
    exports = "".join(f"export {name}={json.dumps(value)}\n" for name, value in env.items())
    launcher.write_text(f"#!/bin/sh\n{exports}exec {json.dumps(str(BINARY))} --legacy-native\n",
                        encoding="utf-8")
    launcher.chmod(0o755)
    manifest = {"name": HOST_NAME, "description": "capture e2e host", "path": str(launcher),
                "type": "stdio", "allowed_origins": [f"chrome-extension://{extension_id}/"]}
    for folder in (profile / "NativeMessagingHosts",
                   home / ".config" / "chromium" / "NativeMessagingHosts"):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{HOST_NAME}.json").write_text(json.dumps(manifest), encoding="utf-8")


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="chromium is not installed (make bootstrap)")
def test_an_extension_page_in_chromium_runs_a_capture(capture_lab, tmp_path):
    from capture_support import tone_machine

    server = capture_lab.server()
    world = capture_lab.new_world("browser-host", machine=tone_machine())
    collector = capture_lab.ns.call(Collector)
    base = tmp_path / "browser"
    profile, home = base / "profile", base / "home"
    for folder in (profile, home):
        folder.mkdir(parents=True)
    extension_id = install_extension(base, f"http://127.0.0.1:{collector.port}/report")
    register_host(capture_lab, world, base, profile, home, extension_id)

    folder = base / "extension"
    argv = [CHROMIUM, *CHROMIUM_FLAGS, f"--user-data-dir={profile}",
            f"--load-extension={folder}", f"--disable-extensions-except={folder}", "about:blank"]
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}
    stderr = open(base / "chromium.stderr", "wb")
    browser = capture_lab.ns.call(lambda: subprocess.Popen(
        argv, env=env, stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True))
    try:
        report = collector.reports.get(timeout=90)
    except queue.Empty:
        report = None
    finally:
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        browser.wait(timeout=10)
        stderr.close()
        collector.stop()
    assert report is not None, (base / "chromium.stderr").read_text(errors="replace")[-4000:]
    assert report["error"] is None, (report, world.log_text()[-4000:])

    received = report["received"]
    types = [m["type"] for m in received]
    assert types[:2] == ["tavrel.presence", "tavrel.ack"]
    acks = {m["request_id"]: m for m in received if m["type"] == "tavrel.ack"}
    assert acks["s1"]["ok"] and acks["s1"]["generation"] == 1
    assert acks["r1"] == {"incarnation": acks["s1"]["incarnation"], "type": "tavrel.ack",
                          "request_id": "r1", "ok": True, "generation": 2}
    assert acks["p1"]["ok"] and acks["x1"]["ok"]
    states = [m["state"] for m in received if m["type"] == "tavrel.status"]
    assert "streaming" in states and states[-1] == "stopped", states

    frames = audio_frames(server)
    for source in (MIC, SYSTEM):
        heard = [f for f in frames_of(frames, source) if not is_silent(f)]
        assert len(heard) >= 15, (source, len(heard))  # about 3 s released
