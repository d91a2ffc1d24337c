"""A running capture whose devices change under it: the simulated machine's timed events
remove the microphone, move the communications default, or make opening a device fail for
a while, and the page's statuses and the server's frames show the rebind (capture_support.py).
"""
from datetime import datetime

from capture_support import (MIC, audio_frames, frames_of, frequency, is_silent, level,
                             samples, tone_machine, wait_until)
from test_capture_privacy import released_page

HEADSET_MIC = "{0.0.1.00000000}.{5e0f2a61-8c3b-4d7e-9a14-2b6c8d1f0a01}"
ARRAY_MIC = "{0.0.1.00000000}.{5e0f2a61-8c3b-4d7e-9a14-2b6c8d1f0a02}"
ARRAY_NAME = "Microphone Array (Realview Audio)"
# The array's own tone, told apart from the headset's 440 Hz by frequency and level.
ARRAY_TONE = {"frequency": 2000, "level": 0.5}
# When the machine changes, counted from the host's start: the capture streams by then.
CHANGE_MS = 5000
# How long opening the array fails in the failing re-open case.
FAILING_MS = 2500

POSITION_RATE_WARNING = "device position rate disagrees with the reported rate"


def routing_machine(*events: dict) -> dict:
    """The tone machine whose array microphone (48 kHz stereo, the console default) plays
    ARRAY_TONE, with `events` at CHANGE_MS."""
    machine = tone_machine()
    machine["audio"]["endpoints"][1]["plays"] = {"tone": ARRAY_TONE}
    machine["audio"]["events"] = [{"at_ms": CHANGE_MS, **event} for event in events]
    return machine


def mic_removed():
    return [{"device_removed": {"endpoint": HEADSET_MIC}},
            {"default_changed": {"endpoint": ARRAY_MIC, "role": "communications"}}]


def mic_tones(server) -> str:
    """The microphone channel's frames so far as letters: H (the headset's tone), A (the
    array's), S (silent) and ? (a mixed frame at a change)."""
    letters = []
    for frame in frames_of(audio_frames(server), MIC):
        if is_silent(frame):
            letters.append("S")
            continue
        values = samples(frame)
        hz, rms = frequency(values), level(values)
        if abs(hz - 440) < 40 and abs(rms - 0.25 / 2 ** 0.5) < 0.05:
            letters.append("H")
        elif abs(hz - 2000) < 100 and abs(rms - 0.5 / 2 ** 0.5) < 0.05:
            letters.append("A")
        else:
            letters.append("?")
    return "".join(letters)


def sent_at(status) -> float:
    """When the host published `status` (its own "at", in seconds): the page's reader may take
    several statuses at once on a loaded machine."""
    return datetime.strptime(status.get("at"), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


def on_headset_first(page):
    streaming = page.status(timeout=10, predicate=lambda e: e.get("state") == "streaming")
    assert streaming.get("mic")["endpoint_id"] == HEADSET_MIC, streaming
    assert streaming.get("mic")["health"] == "ok", streaming


def rebound_to_the_array(page, timeout: float = 10.0):
    rebound = page.status(timeout=timeout, predicate=lambda e: e.get("rebound") is True)
    assert rebound.get("mic")["endpoint_id"] == ARRAY_MIC, rebound
    assert rebound.get("mic")["name"] == ARRAY_NAME, rebound
    detail = rebound.get("detail", "")
    assert detail.startswith("Mic ") and "\u2192" in detail, rebound
    assert HEADSET_MIC in detail.split("\u2192")[0] and ARRAY_MIC in detail.split("\u2192")[1]
    return rebound


def outage_before_the_array(server, timeout: float = 10.0) -> str:
    """Waits until the server has half a second of the array's tone, checks that every frame
    of the headset's tone came before every frame of the array's, and returns the frames in
    between (silent blocks and frames mixed at a change)."""
    tones = wait_until(lambda: (lambda t: t if t.endswith("A" * 8) else None)(mic_tones(server)),
                       timeout, "the array's tone on the microphone channel")
    # A loaded machine may leave a block partly or wholly silent here and there, so only the
    # order is strict: every headset frame before every array frame.
    last_headset, first_array = tones.rfind("H"), tones.find("A")
    assert 0 <= last_headset < first_array, tones
    return tones[last_headset + 1:first_array]


def test_a_plain_capture_keeps_the_reported_position_rate(capture_lab):
    server, world, page = released_page(capture_lab)
    # Two seconds of streaming: each source's position clock has locked long since.
    first = page.status(timeout=10, predicate=lambda e: e.get("state") == "streaming")
    page.status(timeout=5, predicate=lambda e: e.get("privacy")["status_seq"]
                >= first.get("privacy")["status_seq"] + 2)
    assert world.lines_with("mic capture started"), world.log_text()
    assert not world.lines_with(POSITION_RATE_WARNING)


def test_a_new_communications_default_takes_over_the_microphone(capture_lab):
    machine = routing_machine({"default_changed": {"endpoint": ARRAY_MIC,
                                                   "role": "communications"}})
    server, world, page = released_page(capture_lab, machine=machine)
    on_headset_first(page)
    rebound = rebound_to_the_array(page)
    assert rebound.get("mic")["health"] == "ok", rebound
    routed = world.wait_for_lines("routing event")
    assert "DefaultChanged" in routed[0] and ARRAY_MIC in routed[0], routed
    # The headset was replaced while it still delivered: it was never lost.
    assert not [s for s in page.statuses if s.get("mic")["health"] == "device-invalidated"]
    assert not world.lines_with("source needs a re-bind")
    # The new source's audio follows the old one's within a few blocks.
    assert len(outage_before_the_array(server)) <= 4
    assert not world.lines_with(POSITION_RATE_WARNING)


def test_a_removed_microphone_is_rebound_to_the_new_default(capture_lab):
    server, world, page = released_page(capture_lab, machine=routing_machine(*mic_removed()))
    on_headset_first(page)
    lost = page.status(timeout=10,
                       predicate=lambda e: e.get("mic")["health"] == "device-invalidated")
    warned = world.wait_for_lines("source needs a re-bind")
    assert " WARN " in warned[0] and "Mic" in warned[0], warned
    rebound = rebound_to_the_array(page)
    assert sent_at(rebound) - sent_at(lost) < 3.0
    routed = world.wait_for_lines("routing event", count=2)
    assert any("DeviceRemoved" in line and HEADSET_MIC in line for line in routed), routed
    assert page.status(timeout=5).get("mic")["health"] == "ok"
    # Silent blocks while no microphone was open: well under the three seconds allowed.
    assert len(outage_before_the_array(server)) < 3 * 15.625
    assert not world.lines_with("source rebind failed")
    assert not world.lines_with(POSITION_RATE_WARNING)


def test_a_reopen_that_fails_for_a_while_is_retried_until_it_succeeds(capture_lab):
    failing = {"until_ms": CHANGE_MS + FAILING_MS,
               "open_fails": {"endpoint": ARRAY_MIC, "error": "0x8889000a"}}
    machine = routing_machine(*mic_removed(), failing)
    server, world, page = released_page(capture_lab, machine=machine)
    on_headset_first(page)
    lost = page.status(timeout=10,
                       predicate=lambda e: e.get("mic")["health"] == "device-invalidated")
    rebound = rebound_to_the_array(page, timeout=15)
    # Retried once a second while opening fails: the rebind waited for the window's end.
    assert sent_at(rebound) - sent_at(lost) > (FAILING_MS - 800) / 1000, (lost, rebound)
    failures = world.lines_with("source rebind failed")
    assert len(failures) >= 2, failures
    for line in failures:
        assert " WARN " in line and "channel=Mic" in line and "0x8889000a" in line.lower(), line
    # Until the rebind the page saw the microphone lost, never healthy on another device.
    between = [s for s in page.statuses if sent_at(lost) <= sent_at(s) < sent_at(rebound)]
    assert between and all(s.get("mic")["health"] == "device-invalidated" for s in between)
    # Silent blocks for as long as no microphone could be opened.
    assert outage_before_the_array(server).count("S") >= (FAILING_MS - 800) / 1000 * 15.625
    assert not world.lines_with(POSITION_RATE_WARNING)
