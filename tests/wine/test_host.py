"""The Windows host (--legacy-native) under Wine: native messaging over real pipes and
the named session mutex of the logon session."""
import json
import pathlib
import re

import pytest

from native_host import Host  # tools/page, put on the path by conftest
from wine_support import TIMEOUT, LogDir, describe

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
HELLO = {"type": "tavrel.hello", "request_id": "w-1", "protocol": 2, "app_version": "wine"}


def presence_bytes(incarnation, busy):
    return (
        '{"incarnation":"%s","type":"tavrel.presence","installed":true,"version":"0.5.0",'
        '"protocol":2,"busy":%s,"error":null}' % (incarnation, "true" if busy else "false")
    ).encode()


def test_hello_over_a_pipe_gets_presence_then_ack(wine, hosts, tmp_path):
    log = LogDir(tmp_path / "logs")
    host = wine.start("--legacy-native", env=log.env)
    hosts.append(host)
    host.send(HELLO)
    try:
        presence = host.next_event(TIMEOUT)
        ack = host.next_event(TIMEOUT)
    except (TimeoutError, EOFError) as exc:
        pytest.fail(f"{exc}\n{describe(host, log)}")
    incarnation = presence.get("incarnation") or ""
    assert UUID_V4.match(incarnation), describe(host, log)
    # Exact bytes: standard output must be binary (a text-mode stream would add a CR
    # before every LF, also one inside a length prefix).
    assert presence.body == presence_bytes(incarnation, busy=False), describe(host, log)
    assert ack.body == ('{"incarnation":"%s","type":"tavrel.ack","request_id":"w-1","ok":true}'
                        % incarnation).encode(), describe(host, log)
    host.close_stdin()
    assert host.wait(TIMEOUT) == 0, describe(host, log)
    assert host.stderr == b""
    assert "host exiting exit=Clean" in log.text()
    # The closed pipe is the end of input, not a failed read.
    assert "stdin ended inside a frame" not in log.text(), log.text()


def test_second_host_exits_3_after_exactly_one_busy_presence(wine, hosts, tmp_path):
    first_log, second_log = LogDir(tmp_path / "first"), LogDir(tmp_path / "second")
    first = wine.start("--legacy-native", env=first_log.env)
    hosts.append(first)
    first.send(HELLO)
    try:
        first_presence = first.next_event(TIMEOUT)
        first.next_event(TIMEOUT)  # its ack: the first host is up and holds the mutex
    except (TimeoutError, EOFError) as exc:
        pytest.fail(f"first host: {exc}\n{describe(first, first_log)}")

    second = wine.start("--legacy-native", env=second_log.env)  # stdin left open
    hosts.append(second)
    code = second.wait(TIMEOUT)
    events = second.events_until_end(TIMEOUT)
    assert code == 3, describe(second, second_log)
    assert second.end is not None and second.end.error is None, describe(second, second_log)
    assert len(events) == 1, describe(second, second_log)
    incarnation = events[0].get("incarnation") or ""
    assert UUID_V4.match(incarnation) and incarnation != first_presence.get("incarnation")
    assert events[0].body == presence_bytes(incarnation, busy=True)
    assert re.search(r"another host holds the session mutex mutex=Global\\ZarnTavrel-S-1-5-5-\d+-\d+\n",
                     second_log.text()), second_log.text()

    # The first host runs on and still answers.
    assert first.poll() is None, describe(first, first_log)
    first.send(dict(HELLO, request_id="w-2"))
    presence = first.next_event(TIMEOUT)
    assert json.loads(presence.body)["busy"] is False
    assert first.next_event(TIMEOUT).get("request_id") == "w-2"
    first.close_stdin()
    assert first.wait(TIMEOUT) == 0, describe(first, first_log)
