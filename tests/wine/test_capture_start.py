"""How far a capture start gets in the Windows host under Wine, over the PulseAudio daemon of
tests/wine/conftest.py: the microphone opens, but Wine has no loopback capture, so the call
audio cannot open and the start is refused "no-softphone" with the error chain as detail."""
import pytest

from wine_support import TIMEOUT, LogDir, describe

SESSION_ID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"


def test_a_start_under_wine_opens_the_microphone_and_fails_on_the_call_audio(
        wine, pulse, hosts, tmp_path):
    log = LogDir(tmp_path / "logs")
    host = wine.start("--legacy-native",
                      env={**log.env, **pulse.env, "ZARN_TAVREL_API_HOSTS": "localhost"})
    hosts.append(host)
    try:
        host.hello(timeout=TIMEOUT)
        before, ack = host.request("tavrel.start", timeout=TIMEOUT, request_id="w-start",
                                   session_id=SESSION_ID, token="wine-token",
                                   api_host="localhost", paused=True)
    except (TimeoutError, EOFError, AssertionError) as exc:
        pytest.fail(f"{exc}\n{describe(host, log)}")
    assert ack.get("ok") is False, describe(host, log)
    assert ack.get("code") == "no-softphone", describe(host, log)
    assert ack.get("detail"), describe(host, log)
    assert not [e for e in before if e.type == "tavrel.status"]
    print(f"\nstart under Wine: {ack.get('code')}: {ack.get('detail')}")
    host.close_stdin()
    assert host.wait(TIMEOUT) == 0, describe(host, log)
