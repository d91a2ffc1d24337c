"""Starting a capture, driven as the browser drives the host (capture_support.py)."""
import re
import time

import pytest

from capture_support import (API_HOST, SESSION_ID, TOKEN, Page, STATUS_KEYS, assert_refused,
                             capture_machine, upgrades, wait_until)
from host_support import UUID_V4, presence_bytes


def refused_starts(lab):
    """Starts refused by their own fields, before and while a capture is pending."""
    world, page = lab.page()
    lab.silent_listener()  # a pending socket: the first capture stays starting
    cases = [
        ("p1", {"paused": False}, "stale-floor", "legacy starts must be paused"),
        ("a1", {"api_host": "evil.example"}, "api-host-not-allowed", "api_host not in allowlist"),
        ("s1", {}, None, None),
        ("p2", {"paused": False}, "stale-floor", "legacy starts must be paused"),
        ("s2", {}, "busy", "a capture already exists"),
    ]
    for request_id, fields, code, detail in cases:
        ack = page.start(request_id, **fields)
        if code is None:
            assert ack.get("ok") is True, ack
        else:
            assert_refused(ack, request_id, code, detail)
    warned = world.wait_for_lines("start refused: api_host not in allowlist")
    assert len(warned) == 1 and warned[0].endswith(' api_host="evil.example"'), warned
    presence, _ = page.host.hello(request_id="hello-2")
    assert presence.body == presence_bytes(page.incarnation, busy=True)


def second_start_while_devices_open(lab):
    """Two starts written at once: the second meets the pending one and is refused."""
    lab.silent_listener()
    world, page = lab.page()
    for request_id in ("s1", "s2"):
        page.send("tavrel.start", request_id, session_id=SESSION_ID, token=TOKEN,
                  api_host=API_HOST, paused=True)
    _, second = page.ack("s2", timeout=15)
    assert_refused(second, "s2", "busy", "a capture already exists")
    _, first = page.ack("s1", timeout=15)
    assert first.get("ok") is True


@pytest.mark.parametrize("case", [refused_starts, second_start_while_devices_open],
                         ids=lambda f: f.__name__)
def test_start_refusals(capture_lab, case):
    case(capture_lab)


def test_a_good_start_is_acknowledged_once_then_reports_starting(capture_lab):
    server = capture_lab.server()
    world, page = capture_lab.page()
    page.host.command("tavrel.start", request_id="s1", session_id=SESSION_ID, token=TOKEN,
                      api_host=API_HOST, paused=True)
    before, ack = page.ack("s1", timeout=15)
    assert before == []
    match = re.fullmatch(
        r'\{"incarnation":"(?P<i>[^"]+)","type":"tavrel\.ack","request_id":"s1","ok":true,'
        r'"capture":"(?P<c>[^"]+)","generation":1,"privacy":\{"floor_revision":0,'
        r'"ownership_fence":"(?P<f>[^"]+)","status_seq":0,"state":"paused"\}\}',
        ack.body.decode())
    assert match, ack
    assert match["i"] == page.incarnation
    assert UUID_V4.match(match["c"]) and UUID_V4.match(match["f"])

    status = page.status()
    assert list(status.data) == STATUS_KEYS
    assert status.get("state") == "starting"
    assert status.get("capture") == match["c"] and status.get("session_id") == SESSION_ID
    assert status.get("privacy") == {"floor_revision": 0, "ownership_fence": match["f"],
                                     "status_seq": 1, "state": "paused"}
    started = world.wait_for_lines(" INFO tavrel_host::session: capture started ")
    assert len(started) == 1, started
    assert f"capture={match['c']}" in started[0].replace('"', "")
    assert f"session={SESSION_ID}" in started[0].replace('"', "")
    # Exactly one acknowledgement for s1, however long we look.
    wait_until(lambda: upgrades(server), 15, "the upgrade")
    time.sleep(1.5)
    assert [e for e in page.host.received if e.get("request_id") == "s1"] == [ack]
    assert TOKEN.split(".")[2] not in world.log_text()


def test_both_sources_failing_answers_mic_open_and_releases_everything(capture_lab):
    # No endpoints, no sessions: neither the microphone nor the call audio can open.
    machine = capture_machine()
    machine["audio"] = {"endpoints": [], "sessions": [], "processes": []}
    world, page = capture_lab.page(machine)
    before_count = len(page.host.received)
    # The second start is written with the first, so it arrives while the first is pending
    # or while the drain that releases its failure runs: either way it is busy.
    for request_id in ("s1", "s2"):
        page.send("tavrel.start", request_id, session_id=SESSION_ID, token=TOKEN,
                  api_host=API_HOST, paused=True)
    _, ack = page.ack("s1", timeout=15)
    assert ack.get("ok") is False and ack.get("code") == "mic-open", ack
    assert ack.get("detail"), ack  # the microphone's error with its causes
    _, busy = page.ack("s2")
    assert_refused(busy, "s2", "busy", "a capture already exists")
    # A reconcile is answered behind the drain: once answered, nothing was left running.
    page.send("tavrel.reconcile", "q1", capture="0e0e0e0e-0000-4000-8000-000000000000",
              query_incarnation=page.incarnation)
    before, ack = page.ack("q1")
    [reconciliation] = [e for e in before if e.type == "tavrel.reconciliation"]
    assert reconciliation.get("query_state") == "absent-drained", reconciliation.body
    assert reconciliation.get("active") is None and reconciliation.get("pending_session") is None
    assert ack.get("ok") is True
    assert page.host.poll() is None
    assert not [e for e in page.host.received[before_count:] if e.type == "tavrel.status"]
    assert not world.lines_with("capture started")
    assert page.start("s3").get("code") == "mic-open"
