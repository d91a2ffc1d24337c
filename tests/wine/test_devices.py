"""The Windows host lists Wine's real audio endpoints: Wine's Core Audio over a PulseAudio
daemon of the test's own (tests/wine/conftest.py) with two null sinks and a null source."""
import json

import pytest

from wine_support import TIMEOUT, LogDir, describe


def test_list_devices_gives_the_capture_endpoints_of_wines_core_audio(wine, pulse, hosts, tmp_path):
    log = LogDir(tmp_path / "logs")
    host = wine.start("--legacy-native", env={**log.env, **pulse.env})
    hosts.append(host)
    host.send({"type": "tavrel.list_devices", "request_id": "w-devices"})
    try:
        devices = host.next_event(TIMEOUT)
        ack = host.next_event(TIMEOUT)
    except (TimeoutError, EOFError) as exc:
        pytest.fail(f"{exc}\n{describe(host, log)}")
    assert devices.get("type") == "tavrel.devices", describe(host, log)
    assert devices.get("request_id") == "w-devices"
    capture = devices.get("capture")
    names = [d["name"] for d in capture]
    # Wine shows each sink's monitor and each source as a capture endpoint.
    for name in ("Microphone", "Monitor of " + pulse.SINKS[0], "Monitor of " + pulse.SINKS[1]):
        assert name in names, describe(host, log)
    assert all(d["endpoint_id"].startswith("{0.0.1.") for d in capture), capture
    assert len({d["endpoint_id"] for d in capture}) == len(capture)
    assert [d["is_default_comms"] for d in capture].count(True) == 1, capture
    # Wine has no audio-session enumerator: every render endpoint is skipped with a warning.
    assert devices.get("render_sessions") == []
    assert json.loads(ack.text())["ok"] is True
    host.close_stdin()
    assert host.wait(TIMEOUT) == 0, describe(host, log)
    warnings = [line for line in log.text().splitlines() if "session enumeration failed" in line]
    assert len(warnings) >= len(pulse.SINKS), log.text()
    assert all(line.endswith("error=GetSessionEnumerator") for line in warnings), warnings
