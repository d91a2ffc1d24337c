"""The statuses a capture publishes, source trouble as the page sees it, and the state file."""
import json
import re
import time

import pytest

from capture_support import (PRIVACY_KEYS, STATUS_KEYS, TOKEN, capture_machine, tone_machine,
                             MIC_TONE, CALL_TONE, upgrades, wait_until)
from test_capture_privacy import admitted_page, released_page

AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
MIC_KEYS = ["endpoint_id", "name", "rms", "health"]
SYSTEM_KEYS = ["source", "endpoint_id", "name", "pid", "rms", "health"]


def test_statuses_have_the_keys_in_order_and_count_up(capture_lab):
    server, _, page = released_page(capture_lab)
    first = page.status(predicate=lambda e: e.get("state") == "streaming")
    later = [page.status(timeout=5) for _ in range(3)]
    statuses = [first, *later]
    for status in statuses:
        assert list(status.data) == STATUS_KEYS, status
        assert status.get("incarnation") == page.incarnation
        assert list(status.get("privacy")) == PRIVACY_KEYS
        assert list(status.get("mic")) == MIC_KEYS
        assert list(status.get("system")) == SYSTEM_KEYS
        assert len(status.get("at")) == 24 and AT.match(status.get("at")), status
        assert status.get("rebound") is False
        assert status.get("version") == "0.5.0" and status.get("protocol") == 2
        assert status.get("state") == "streaming"
        assert status.get("privacy")["state"] == "released"
        assert status.get("mic")["health"] == "ok" and status.get("system")["health"] == "ok"
        assert isinstance(status.get("mic")["name"], str)
        assert isinstance(status.get("system")["name"], str)
    seqs = [s.get("privacy")["status_seq"] for s in statuses]
    assert seqs == list(range(seqs[0], seqs[0] + 4)), seqs
    # The levels follow what the devices play (a tone's RMS is its level over root 2).
    last = statuses[-1]
    assert abs(last.get("mic")["rms"] - MIC_TONE["level"] / 2 ** 0.5) < 0.05, last
    assert abs(last.get("system")["rms"] - CALL_TONE["level"] / 2 ** 0.5) < 0.1, last


def test_call_audio_that_falls_silent_while_the_microphone_is_heard_has_no_packets(capture_lab):
    machine = tone_machine()
    machine["audio"]["processes"][0]["delivers_for_ms"] = 1000
    server, world, page = released_page(capture_lab, machine=machine)
    silent = page.status(timeout=10,
                         predicate=lambda e: e.get("system")["health"] == "no-packets")
    assert silent.get("mic")["health"] == "ok"
    assert silent.get("state") == "streaming"


def test_an_invalidated_microphone_is_rebound(capture_lab):
    machine = tone_machine()
    machine["audio"]["endpoints"][0]["invalidated_after_ms"] = 3000
    server, world, page = released_page(capture_lab, machine=machine)
    lost = page.status(timeout=10,
                       predicate=lambda e: e.get("mic")["health"] == "device-invalidated")
    warned = world.wait_for_lines("source needs a re-bind")
    assert warned and " WARN " in warned[0] and "Mic" in warned[0], warned
    rebound = page.status(timeout=5, predicate=lambda e: e.get("rebound") is True)
    assert rebound.at - lost.at < 3.0
    assert rebound.get("detail", "").startswith("Mic "), rebound
    assert "\u2192" in rebound.get("detail")
    after = page.status(timeout=5)
    assert after.get("rebound") is False


@pytest.mark.parametrize("paused", [False, True], ids=["released", "paused"])
def test_call_audio_of_only_zeros_falls_back_to_endpoint_loopback(capture_lab, paused):
    # The softphone plays nothing on its own, so its process loopback hears only zeros while
    # the microphone is heard. Its session is on the headset earphone, so the fallback goes
    # to that endpoint's loopback, which carries a tone of its own.
    machine = capture_machine({"tone": MIC_TONE}, None)
    machine["audio"]["endpoints"][3]["plays"] = {"tone": CALL_TONE}
    env = {"ZARN_TAVREL_NO_AUDIO_FALLBACK_S": "2"}
    if paused:
        server, world, page = admitted_page(capture_lab, machine=machine, **env)
        time.sleep(4.5)
        assert not [e for e in page.statuses + [page.status()] if e.get("rebound")]
        return
    server, world, page = released_page(capture_lab, machine=machine, **env)
    assert page.statuses[-1].get("system")["source"] == "process-loopback"
    fallback = page.status(timeout=10, predicate=lambda e: e.get("rebound") is True)
    assert fallback.get("detail") == "process-loopback \u2192 session-endpoint (no audio)", \
        fallback
    assert fallback.get("system")["source"] == "session-endpoint"
    heard = page.status(timeout=5, predicate=lambda e: e.get("system")["rms"] > 0.2)
    assert heard.get("rebound") is False


def test_two_admissions_write_the_state_file_in_order(capture_lab):
    machine = tone_machine()
    server = capture_lab.server()
    world, host = capture_lab.host(machine)
    state = world.home / "Zarn Tavrel" / "state.json"
    state.parent.mkdir(parents=True, exist_ok=True)
    state.write_text('{"installed_version":"x"}', encoding="utf-8")
    from capture_support import Page
    page = Page(host)
    page.hello()
    assert page.start().get("ok") is True
    page.status(timeout=15, predicate=lambda e: e.get("state") in ("admitted", "streaming"))
    first = wait_until(lambda: _state(state), 10, "the first write")
    server.command(cmd="close", code=1011)
    page.next_of("tavrel.token_needed")
    page.send("tavrel.token", "t1", capture=page.capture, token=TOKEN)
    assert page.ack("t1")[1].get("ok") is True
    wait_until(lambda: len(upgrades(server)) == 2, 15, "the second upgrade")
    second = wait_until(lambda: (lambda s: s if s and s["at"] != first["at"] else None)(
        _state(state)), 10, "the second write")
    for written in (first, second):
        assert list(written) == ["api_host", "at", "installed_version"]
        assert written["api_host"] == capture_lab.env()["ZARN_TAVREL_API_HOSTS"]
        assert AT.match(written["at"]) and written["installed_version"] == "x"
    assert first["at"] < second["at"]


def _state(path):
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return document if "at" in document else None
