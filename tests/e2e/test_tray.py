"""The tray icon seen from outside: the simulated shell of the Linux build appends every
call it receives to the file named by the machine's "tray_shell" member, so the tooltip and
the icon's life can be read while the host runs as the browser runs it."""
import datetime
import json
import re
import subprocess
import time
import zipfile

import pytest

from capture_support import tone_machine
from host_support import unique_sid

DASH = " \u2014 "


def tip(status: str) -> str:
    return "Zarn Tavrel" + DASH + status


def shell_calls(path) -> list[dict]:
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def notify(path, message: str) -> list[dict]:
    return [c for c in shell_calls(path)
            if c["call"] == "Shell_NotifyIconW" and c["message"] == message]


def shown_tips(path) -> list[str]:
    """The tooltip of the added icon, then each tooltip change, in order."""
    return [c["tip"] for c in shell_calls(path) if c["call"] == "Shell_NotifyIconW"
            and c["message"] in ("NIM_ADD", "NIM_MODIFY") and "tip" in c
            and (c["message"] == "NIM_ADD" or c["flags"] == 0x84)]


def wait_for_tip(path, expected: str, timeout: float = 5.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tips = shown_tips(path)
        if tips and tips[-1] == expected:
            return
        time.sleep(0.05)
    raise AssertionError(f"tooltip never became {expected!r}; shown: {shown_tips(path)}")


def test_the_tooltip_follows_a_capture_from_start_to_stop(capture_lab, tmp_path):
    record = tmp_path / "shell.jsonl"
    machine = tone_machine()
    machine["tray_shell"] = {"record": str(record)}
    capture_lab.server()
    world, page = capture_lab.page(machine)
    wait_for_tip(record, tip("Idle"))
    [added] = notify(record, "NIM_ADD")
    assert added["flags"] == 0x87 and added["callback_message"] == 0x8001 and added["id"] == 1
    assert [c["version"] for c in notify(record, "NIM_SETVERSION")] == [4]

    assert page.start().get("ok") is True
    page.status(timeout=15, predicate=lambda e: e.get("state") == "paused")
    wait_for_tip(record, tip("Paused by Tamsel"))
    assert page.resume("r1").get("ok") is True
    wait_for_tip(record, tip("Capturing"))
    assert page.pause("p1").get("ok") is True
    wait_for_tip(record, tip("Paused by Tamsel"))
    page.status(predicate=lambda e: e.get("state") == "paused")
    assert page.resume("r2").get("ok") is True
    wait_for_tip(record, tip("Capturing"))
    assert page.stop("s-stop").get("ok") is True
    page.status(predicate=lambda e: e.get("state") == "stopped")
    wait_for_tip(record, tip("Stopped"))

    # After the capture has ended the tooltip stays on Stopped; it never goes back to Idle.
    time.sleep(0.5)
    tips = shown_tips(record)
    assert tips[-1] == tip("Stopped")
    assert tip("Idle") not in tips[1:], tips
    assert page.host.poll() is None

    # At the end of input the host exits and the icon goes with it.
    page.host.close_stdin()
    assert page.host.wait(timeout=10) == 0
    assert len(notify(record, "NIM_DELETE")) >= 1
    assert world.lines_with("tray unavailable") == []


@pytest.mark.parametrize("fail, error", [
    ({"RegisterClassExW": 1410}, "Could not register tray window"),
    ({"Shell_NotifyIconW.NIM_ADD": 0}, "Could not add tray icon"),
    ({"SetTimer": 8}, "Could not start tray timer"),
], ids=["class", "icon", "timer"])
def test_a_tray_that_cannot_start_is_logged_and_the_host_runs_on(new_world, tmp_path, fail, error):
    record = tmp_path / "shell.jsonl"
    world = new_world(machine={"logon_sid": unique_sid(),
                               "tray_shell": {"record": str(record), "fail": fail}})
    host = world.start()
    _, ack = host.hello(request_id="hello-1")
    assert ack.get("ok") is True
    host.close_stdin()
    assert host.wait(timeout=10) == 0
    [line] = world.lines_with("tray unavailable")
    assert " ERROR tavrel_host::legacy: tray unavailable error=" + error in line
    [thread] = world.lines_with("tray thread failed; daemon continues without a tray icon")
    assert "ERROR tavrel_host::tray::windows:" in thread
    assert notify(record, "NIM_MODIFY") == []


def calls_of(path, name: str) -> list[dict]:
    return [c for c in shell_calls(path) if c["call"] == name]


def balloon_texts(path) -> list[str]:
    return [c["info"] for c in notify(path, "NIM_MODIFY") if "info" in c]


def wait_for_balloon(path, text: str, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in balloon_texts(path):
            return
        time.sleep(0.05)
    raise AssertionError(f"no balloon {text!r}; shown: {balloon_texts(path)}")


def clicking_world(new_world, tmp_path, choice: int):
    """A host whose icon is clicked once, 300 ms after it appears, and whose menu returns
    `choice`."""
    record = tmp_path / "shell.jsonl"
    world = new_world(machine={"logon_sid": unique_sid(), "tray_shell": {
        "record": str(record), "clicks": [300], "menu_choices": [choice]}})
    return world, record


def test_copy_diagnostics_puts_the_pretty_report_on_the_clipboard(new_world, tmp_path):
    world, record = clicking_world(new_world, tmp_path, 103)
    # No probe hosts and no local port: the run needs no network.
    host = world.start(env={"ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "0"})
    wait_for_balloon(record, "Diagnostics copied")
    [menu] = calls_of(record, "TrackPopupMenu")
    assert menu["flags"] == 0x102
    [copied] = calls_of(record, "SetClipboardData")
    assert copied["format"] == 13
    text = copied["text"]
    report = json.loads(text)
    # Exactly the command line's pretty form, without its final newline.
    assert text == json.dumps(report, indent=2, sort_keys=True, ensure_ascii=False)
    assert report["version"] == "0.5.0"
    assert calls_of(record, "CloseClipboard")
    assert host.poll() is None
    host.close_stdin()
    assert host.wait(timeout=10) == 0


def test_open_logs_folder_starts_explorer_on_the_log_folder(new_world, tmp_path):
    world, record = clicking_world(new_world, tmp_path, 102)
    host = world.start()
    deadline = time.monotonic() + 10
    while not calls_of(record, "CreateProcessW") and time.monotonic() < deadline:
        time.sleep(0.05)
    [explorer] = calls_of(record, "CreateProcessW")
    logs = world.home / "Zarn Tavrel" / "logs"
    assert explorer["command_line"] == f'explorer.exe "{logs}"'
    assert logs.is_dir()
    host.close_stdin()
    assert host.wait(timeout=10) == 0
    assert world.lines_with("tray support action failed") == []


def test_a_failed_download_is_logged_and_shown_as_an_error_balloon(new_world, tmp_path):
    world, record = clicking_world(new_world, tmp_path, 101)
    # The simulated machine has no Downloads known folder and USERPROFILE is unset.
    host = world.start(env={"ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "0"})
    wait_for_balloon(record, "Downloads folder is unavailable")
    [balloon] = [c for c in notify(record, "NIM_MODIFY") if "info" in c]
    assert balloon["info_flags"] == 3 and balloon["info_title"] == "Zarn Tavrel"
    deadline = time.monotonic() + 5
    while not world.lines_with("tray support action failed") and time.monotonic() < deadline:
        time.sleep(0.05)
    [line] = world.lines_with("tray support action failed")
    assert line.endswith(" ERROR tavrel_host::tray::windows: tray support action failed"
                         " error=Downloads folder is unavailable")
    assert calls_of(record, "CreateProcessW") == []
    host.close_stdin()
    assert host.wait(timeout=10) == 0


# --- Download Logs… that succeeds ---------------------------------------------------------

QUIET_DIAGNOSTICS = {"ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "0"}
# POSIX TZ: local time is UTC + 5:30, so a UTC stamp cannot pass for a local one.
LOCAL_ZONE = "XST-05:30"
LOCAL_OFFSET = datetime.timedelta(hours=5, minutes=30)


def downloading_world(new_world, tmp_path, shell: dict):
    record = tmp_path / "shell.jsonl"
    world = new_world(machine={"logon_sid": unique_sid(), "tray_shell": {
        "record": str(record), **shell}})
    return world, record


def local_now() -> datetime.datetime:
    return datetime.datetime.utcnow() + LOCAL_OFFSET


def zip_entry_text(path, name: str) -> str:
    with zipfile.ZipFile(path) as archive:
        return archive.read(name).decode("utf-8")


@pytest.mark.parametrize("where", ["known-folder", "profile-fallback"])
def test_download_logs_saves_a_locally_stamped_zip_and_selects_it_in_explorer(
        new_world, tmp_path, where):
    # A folder name with a blank: the "/select," argument quotes the path itself.
    profile = tmp_path / "Front Profile"
    downloads = profile / "My Downloads" if where == "known-folder" else profile / "Downloads"
    shell = {"clicks": [300], "menu_choices": [101]}
    if where == "known-folder":
        shell["downloads"] = str(downloads)
    world, record = downloading_world(new_world, tmp_path, shell)
    before = local_now().replace(microsecond=0)
    host = world.start(env={**QUIET_DIAGNOSTICS, "TZ": LOCAL_ZONE, "COMPUTERNAME": "Front Desk",
                            "USERPROFILE": str(profile)})
    wait_for_balloon(record, "Logs saved to Downloads")
    after = local_now()

    [zip_path] = list(downloads.iterdir())
    match = re.fullmatch(r"zarn-tavrel-logs-Front-Desk-(\d{8}-\d{6})\.zip", zip_path.name)
    assert match, zip_path.name
    stamp = datetime.datetime.strptime(match.group(1), "%Y%m%d-%H%M%S")
    assert before <= stamp <= after, (before, stamp, after)
    assert subprocess.run(["unzip", "-tq", str(zip_path)], capture_output=True).returncode == 0
    about = zip_entry_text(zip_path, "about.txt")
    assert stamp.strftime("%Y-%m-%dT%H:%M:%S") + " (Windows local time)" in about

    [saved] = world.wait_for_lines("support logs saved")
    assert saved.endswith(" INFO tavrel_host::tray::actions: support logs saved path="
                          + str(zip_path)), saved
    [explorer] = calls_of(record, "CreateProcessW")
    assert explorer["command_line"] == f'explorer.exe /select,"{zip_path}"'
    [balloon] = [c for c in notify(record, "NIM_MODIFY") if "info" in c]
    assert balloon["info_flags"] == 1 and balloon["info_title"] == "Zarn Tavrel"
    assert world.lines_with("tray support action failed") == []
    host.close_stdin()
    assert host.wait(timeout=10) == 0


def test_a_second_download_in_the_same_local_second_fails_and_keeps_the_first(
        new_world, tmp_path):
    downloads = tmp_path / "Downloads"
    # Both actions read the same local second; the second click comes once the first is done.
    world, record = downloading_world(new_world, tmp_path, {
        "clicks": [300, 4000], "menu_choices": [101, 101], "downloads": str(downloads),
        "local_time": [2026, 3, 4, 5, 6, 7]})
    host = world.start(env={**QUIET_DIAGNOSTICS, "COMPUTERNAME": "Desk"})
    wait_for_balloon(record, "Logs saved to Downloads")
    zip_path = downloads / "zarn-tavrel-logs-Desk-20260304-050607.zip"
    first = zip_path.read_bytes()
    assert "2026-03-04T05:06:07 (Windows local time)" in zip_entry_text(zip_path, "about.txt")

    refused = "bundle already exists: " + str(zip_path)
    deadline = time.monotonic() + 20
    while not any(b.startswith(refused) for b in balloon_texts(record)):
        assert time.monotonic() < deadline, balloon_texts(record)
        time.sleep(0.05)
    assert balloon_texts(record)[0] == "Logs saved to Downloads"
    [error] = [c for c in notify(record, "NIM_MODIFY") if c.get("info", "").startswith(refused)]
    assert error["info_flags"] == 3
    [line] = world.wait_for_lines("tray support action failed")
    assert line.endswith(" ERROR tavrel_host::tray::windows: tray support action failed"
                         " error=" + refused), line
    assert list(downloads.iterdir()) == [zip_path]
    assert zip_path.read_bytes() == first
    assert len(world.lines_with("support logs saved")) == 1
    assert len(calls_of(record, "CreateProcessW")) == 1
    host.close_stdin()
    assert host.wait(timeout=10) == 0
