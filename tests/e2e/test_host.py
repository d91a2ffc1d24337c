"""The native-messaging host (--legacy-native) driven as the browser drives it.

Each test has its own LOCALAPPDATA, machine file and logon SID (see host_support.py);
a failed test prints every host's frames, exit code, standard error and log.
"""
import datetime
import json
import os
import subprocess
import sys
import time

import pytest

from conftest import LOG_LINE, ROOT
from host_support import (
    BINARY,
    FRAME_LIMIT,
    UUID_V4,
    ack_ok_bytes,
    frame,
    hello_command,
    parse_frames,
    presence_bytes,
    refusal_bytes,
)

# A JWT-shaped bearer token; the log must never show any run of it.
TOKEN = (
    "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"
    ".eyJzdWIiOiJlMmUtcGFnZSIsImV4cCI6NDEwMjQ0NDgwMH0"
    ".U2VjcmV0U2lnbmF0dXJlLWUyZS10ZXN0LTAxMjM0NTY3ODk"
)
TOKEN_PIECES = TOKEN.split(".")
SESSION_ID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"

# The commands that need an accepted hello and the host's incarnation, with valid fields.
GATED = {
    "tavrel.start": {"session_id": SESSION_ID, "token": TOKEN, "api_host": "api.tavrel.example",
                     "paused": True},
    "tavrel.token": {"capture": "c-1", "token": TOKEN},
    "tavrel.pause": {"capture": "c-1", "generation": 1, "floor_revision": 1},
    "tavrel.resume": {"capture": "c-1", "generation": 1},
    "tavrel.stop": {"capture": "c-1", "generation": 1},
    "tavrel.emergency_stop": {"capture": "c-1"},
    "tavrel.reconcile": {"capture": "c-1", "query_incarnation": "00000000-0000-4000-8000-000000000000"},
}

HOST_STARTING = ' INFO tavrel_host::legacy: host starting version="0.5.0" protocol=2'
EXITING_CLEAN = " INFO tavrel_host::legacy: host exiting exit=Clean"
EXITING_FATAL = " INFO tavrel_host::legacy: host exiting exit=Fatal"
STDIN_CLOSED = " INFO tavrel_host::session: stdin closed; stopping everything"


def frames_of(result):
    """The frame bodies of a finished run; the output must split into whole frames."""
    return parse_frames(result.stdout)


def body_of(command):
    return json.dumps(command, separators=(",", ":")).encode()


def line_ending(world, suffix):
    """The one log line that ends with `suffix` (after the time stamp and pid)."""
    matches = [line for line in world.log_lines() if line.endswith(suffix)]
    assert len(matches) == 1, f"expected one log line ending {suffix!r}, found {matches}"
    return matches[0]


def assert_exit_logged(world, exiting):
    """The host logged its exit once, as the last thing of its session."""
    lines = world.log_lines()
    [index] = [i for i, line in enumerate(lines) if " host exiting " in line]
    assert lines[index].endswith(exiting), lines[index]
    assert not [line for line in lines[index + 1:] if "tavrel_host::session" in line]


def assert_refused(event, request_id, code, detail):
    assert event.type == "tavrel.ack", event
    assert event.body == refusal_bytes(event.get("incarnation"), request_id, code, detail)


# --- hello, presence, acknowledgement --------------------------------------------------


def test_hello_gets_presence_then_ack_under_one_v4_incarnation(world):
    host = world.start()
    host.send(hello_command("hello-1"))
    presence = host.next_event()
    ack = host.next_event()
    incarnation = presence.get("incarnation")
    assert UUID_V4.match(incarnation or ""), presence
    assert presence.body == presence_bytes(incarnation, busy=False)
    assert ack.body == ack_ok_bytes(incarnation, '"hello-1"')

    # A second hello: same incarnation for every frame of the process.
    host.send(hello_command("hello-2"))
    assert host.next_event().body == presence_bytes(incarnation, busy=False)
    assert host.next_event().body == ack_ok_bytes(incarnation, '"hello-2"')
    host.close_stdin()
    assert host.wait() == 0
    assert host.stderr == b""


def test_two_processes_have_different_incarnations(new_world):
    incarnations = []
    for name in ("first", "second"):
        result = new_world(name).run(frame(body_of(hello_command())))
        assert result.returncode == 0
        incarnations.append(json.loads(frames_of(result)[0])["incarnation"])
    assert incarnations[0] != incarnations[1]


def test_request_id_is_echoed_exactly_with_json_escapes(world):
    # Quote, backslash, line feed, U+0001, "/" and non-ASCII: escaped as the host writes them.
    request_id = 'a"b\\c\nd\u0001e/\u00e9\u20ac'
    result = world.run(frame(body_of(hello_command(request_id))))
    assert result.returncode == 0
    presence, ack = frames_of(result)
    incarnation = json.loads(presence)["incarnation"]
    assert ack == ack_ok_bytes(incarnation, '"a\\"b\\\\c\\nd\\u0001e/\u00e9\u20ac"')


@pytest.mark.parametrize(
    "envelope",
    [{}, {"incarnation": None}, {"incarnation": "not-the-host"},
     {"incarnation": "0b9a4c4e-1111-4222-8333-444455556666", "ownership_fence": "x",
      "floor_revision": 3, "status_seq": 9}],
    ids=["missing", "null", "wrong", "all-envelope-keys"],
)
def test_hello_is_answered_whatever_its_envelope(world, envelope):
    result = world.run(frame(body_of(hello_command("h", **envelope))))
    assert result.returncode == 0
    presence, ack = frames_of(result)
    incarnation = json.loads(presence)["incarnation"]
    assert presence == presence_bytes(incarnation, busy=False)
    assert ack == ack_ok_bytes(incarnation, '"h"')


def test_hello_with_another_protocol_is_refused_but_an_accepted_session_stays_accepted(world):
    host = world.start()
    presence, refusal = host.hello(protocol=1, request_id="p1")
    incarnation = presence.get("incarnation")
    assert presence.body == presence_bytes(incarnation, busy=False)
    assert_refused(refusal, "p1", "incompatible", "host requires protocol 2")

    # Still not accepted: a gated command is refused by the hello gate.
    _, ack = host.request("tavrel.pause", request_id="g1", capture="c-1", generation=1,
                          floor_revision=1)
    assert_refused(ack, "g1", "incompatible", "protocol 2 hello required")

    host.hello(protocol=2, request_id="p2")
    presence, refusal = host.hello(protocol=3, request_id="p3")
    assert presence.body == presence_bytes(incarnation, busy=False)
    assert_refused(refusal, "p3", "incompatible", "host requires protocol 2")

    # The protocol-3 hello did not undo the acceptance: this pause passes both gates and
    # is refused only because no capture exists.
    _, ack = host.request("tavrel.pause", request_id="g2", capture="c-1", generation=1,
                          floor_revision=1)
    assert_refused(ack, "g2", "not-owner", "capture handle does not match")
    host.close_stdin()
    assert host.wait() == 0


# --- admission gates -----------------------------------------------------------------


@pytest.mark.parametrize("command", ["tavrel.list_devices", "tavrel.diagnostics"])
def test_ungated_commands_pass_without_hello_or_incarnation(world, command):
    # No probe hosts and no local daemon port: the diagnostics answer at once.
    host = world.start(env={"ZARN_TAVREL_PROBE_HOSTS": ",,", "ZARN_TAVREL_LOCAL_PORT": "x"})
    for request_id, envelope in [("none", {}), ("wrong", {"incarnation": "nope"})]:
        _, ack = host.request(command, request_id=request_id, with_incarnation=False, **envelope)
        assert ack.get("code") not in ("incompatible", "stale-incarnation"), ack
    host.hello()
    _, ack = host.request(command, request_id="after", incarnation=None)
    assert ack.get("code") not in ("incompatible", "stale-incarnation"), ack
    host.close_stdin()
    assert host.wait() == 0



@pytest.mark.parametrize("command", sorted(GATED))
def test_gated_command_needs_hello_then_the_host_incarnation(world, command):
    fields = GATED[command]
    host = world.start()

    # Before any hello, even carrying a UUID as incarnation.
    _, ack = host.request(command, request_id="before", incarnation=SESSION_ID, **fields)
    assert_refused(ack, "before", "incompatible", "protocol 2 hello required")

    # After a refused hello.
    host.hello(protocol=1, request_id="old")
    _, ack = host.request(command, request_id="after-old", **fields)
    assert_refused(ack, "after-old", "incompatible", "protocol 2 hello required")

    presence, _ = host.hello(request_id="hello")
    incarnation = presence.get("incarnation")
    wrong = {
        "missing": None,
        "null": {"incarnation": None},
        "other": {"incarnation": "0b9a4c4e-1111-4222-8333-444455556666"},
        "upper-case": {"incarnation": incarnation.upper()},
        "padded": {"incarnation": " " + incarnation},
    }
    for name, envelope in wrong.items():
        if envelope is None:
            _, ack = host.request(command, request_id=name, with_incarnation=False, **fields)
        else:
            _, ack = host.request(command, request_id=name, **envelope, **fields)
        assert_refused(ack, name, "stale-incarnation", "host incarnation does not match")
        assert ack.get("incarnation") == incarnation
    host.close_stdin()
    assert host.wait() == 0


# --- text that is no page command ---------------------------------------------------

HELLO = body_of(hello_command("x"))
UNPARSEABLE = [
    # (payload, line, column)
    (b"", 1, 0),
    (b"[]", 1, 0),
    (b"  42", 1, 4),
    (b'{"type":"tavrel.nope","request_id":"1"}', 1, 39),
    (b'{"type":"tavrel.hello","request_id":"1"}', 1, 40),
    (b'{\n"type":"tavrel.hello",\n"request_id":"1"\n}', 4, 1),
    (b'{"incarnation":null,"incarnation"', 1, 33),
    (HELLO + b" x", 1, len(HELLO) + 2),
    (b'{"type":"tavrel.hello"', 1, 22),
    (b'{"request_id":"1","protocol":2,"app_version":"x"}', 1, 49),
    (b'{"type":"tavrel.start","request_id":"s","token":"' + TOKEN.encode() + b'"}', 1,
     len(b'{"type":"tavrel.start","request_id":"s","token":"' + TOKEN.encode() + b'"}')),
]


@pytest.mark.parametrize("payload,line,column", UNPARSEABLE,
                         ids=[f"case{i}" for i in range(len(UNPARSEABLE))])
def test_unparseable_text_is_logged_with_position_and_gets_no_reply(world, payload, line, column):
    result = world.run(frame(payload) + frame(body_of(hello_command("after"))))
    assert result.returncode == 0
    # Nothing answers the bad text: the first frame is the presence of the hello behind it.
    bodies = frames_of(result)
    assert len(bodies) == 2
    assert json.loads(bodies[0])["type"] == "tavrel.presence"
    assert json.loads(bodies[1])["request_id"] == "after"
    warn = line_ending(
        world, f" WARN tavrel_host::session: unparseable page command ignored line={line} column={column}"
    )
    assert LOG_LINE.match(warn)
    assert TOKEN_PIECES[2] not in world.log_text()


def test_zero_length_frame_is_ignored_and_reading_goes_on(world):
    result = world.run(frame(b"") + frame(b"") + frame(HELLO))
    assert result.returncode == 0
    assert len(frames_of(result)) == 2
    assert len(world.lines_with("unparseable page command ignored line=1 column=0")) == 2


# --- the bearer token ---------------------------------------------------------------


def test_bearer_token_never_reaches_the_log_or_the_page(world):
    host = world.start(env={"ZARN_TAVREL_LOG": "trace"})
    start = {k: v for k, v in GATED["tavrel.start"].items()}
    host.request("tavrel.start", request_id="s-before", **start)
    host.request("tavrel.token", request_id="t-before", capture="c-1", token=TOKEN)
    host.hello(request_id="h", note=TOKEN)  # an ignored key's value
    host.request("tavrel.start", request_id="s-stale", incarnation="nope", **start)
    host.request("tavrel.token", request_id="t-stale", incarnation="nope", capture="c-1", token=TOKEN)
    host.request("tavrel.start", request_id="s-1", mic_device_id="{0.0.1.00000000}.{mic}", **start)
    host.request("tavrel.token", request_id="7", capture="c-1", token=TOKEN)
    host.request("tavrel.token", request_id="t-bare", capture="c-1", token="Bearer " + TOKEN + "!")
    host.close_stdin()
    assert host.wait() == 0

    log = world.log_text()
    for piece in TOKEN_PIECES:
        assert piece not in log
    for event in host.received:
        for piece in TOKEN_PIECES:
            assert piece.encode() not in event.body, event
    assert log.count('token: "[redacted]"') == 7
    assert line_ending(world, ' INFO tavrel_host::session: command command='
                       'Token { request_id: "7", capture: "c-1", token: "[redacted]" }')
    assert line_ending(
        world,
        ' INFO tavrel_host::session: command command=Start { request_id: "s-1", session_id: '
        f'{SESSION_ID}, token: "[redacted]", api_host: "api.tavrel.example", '
        'mic_device_id: Some("{0.0.1.00000000}.{mic}"), paused: true }',
    )
    # The trace-level copies of outgoing messages were written too (so they were checked).
    assert world.lines_with("DEBUG tavrel_host::stdio: -> page message=")


def test_debug_copy_of_an_outgoing_message_is_redacted_but_the_frame_is_not(world):
    result = world.run(frame(body_of(hello_command(TOKEN))), env={"ZARN_TAVREL_LOG": "debug"})
    assert result.returncode == 0
    ack = frames_of(result)[1]
    assert json.loads(ack)["request_id"] == TOKEN  # the page gets its own text back
    [copy] = [line for line in world.lines_with("DEBUG tavrel_host::stdio: -> page message=")
              if "tavrel.ack" in line]
    assert '\\"request_id\\":\\"[redacted]\\"' in copy, copy
    assert TOKEN_PIECES[2] not in copy


@pytest.mark.parametrize(
    "env",
    [{"LOCALAPPDATA": None}, {"ZARN_TAVREL_LOG": ""}],
    ids=["no-log-folder", "empty-filter"],
)
def test_without_logging_the_host_runs_and_stdout_carries_frames_only(world, env):
    result = world.run(frame(HELLO) + frame(b"junk") + b"\x01\x00", env=env)
    assert result.returncode == 0
    assert [json.loads(b)["type"] for b in frames_of(result)] == ["tavrel.presence", "tavrel.ack"]
    assert result.stderr == b""
    assert world.log_lines() == []
    assert sorted(p.name for p in world.base.iterdir()) == sorted(
        ["machine.json"] + (["localappdata"] if world.home.exists() else []))


# --- standard input ending, framing errors ------------------------------------------


def test_empty_standard_input_exits_0_quietly(world):
    result = world.run(b"")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    lines = world.log_lines()
    assert lines[0].endswith(HOST_STARTING)
    assert any(line.endswith(STDIN_CLOSED) for line in lines)
    assert_exit_logged(world, EXITING_CLEAN)
    assert not [line for line in lines if " WARN " in line or "ERROR tavrel_host::s" in line]


def test_answers_queued_before_the_end_of_input_are_still_written(world):
    result = world.run(frame(HELLO) + frame(HELLO) + frame(HELLO))
    assert result.returncode == 0
    assert [json.loads(b)["type"] for b in frames_of(result)] == ["tavrel.presence", "tavrel.ack"] * 3


def test_a_burst_of_commands_waits_for_the_page_instead_of_failing_the_outbox(world, tmp_path):
    # 2,000 hellos in one write make far more answers than the outbox holds; the host must
    # take commands only as fast as its writer drains the answers, every time.
    burst = b"".join(frame(body_of(hello_command(f"h{i}"))) for i in range(2000))
    for run in range(20):
        out_path = tmp_path / f"out-{run}.bin"
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([str(ROOT / "build" / "linux" / "zarn-tavrel-cli"),
                                     "--legacy-native"], stdin=subprocess.PIPE, stdout=out,
                                    stderr=subprocess.DEVNULL, env=world.env, cwd=str(world.base))
            proc.stdin.write(burst)
            proc.stdin.close()
            code = proc.wait(timeout=60)
        bodies = parse_frames(out_path.read_bytes())
        acks = [json.loads(b)["request_id"] for b in bodies if b"tavrel.ack" in b]
        assert (run, code, len(bodies)) == (run, 0, 4000)
        assert acks == [f"h{i}" for i in range(2000)]


@pytest.mark.parametrize("length", [FRAME_LIMIT + 1, 2_000_000, 0xFFFFFFFF])
def test_header_over_the_limit_exits_2_and_reads_nothing_more(world, length):
    data = frame(HELLO) + length.to_bytes(4, "little") + frame(body_of(hello_command("later")))
    result = world.run(data)
    assert result.returncode == 2
    bodies = frames_of(result)
    # The hello before the bad header is answered; the one after it is never read.
    assert [json.loads(b)["request_id"] for b in bodies[1:]] == ["x"]
    assert len(bodies) == 2
    line_ending(
        world,
        "ERROR tavrel_host::session: fatal native messaging framing error error=native messaging "
        f"frame of {length} bytes exceeds the 1048576-byte limit",
    )
    assert_exit_logged(world, EXITING_FATAL)


def test_frame_of_exactly_the_limit_is_read(world):
    body = HELLO + b" " * (FRAME_LIMIT - len(HELLO))
    assert len(body) == FRAME_LIMIT
    result = world.run(frame(body) + frame(b"{}"))
    assert result.returncode == 0
    bodies = frames_of(result)
    assert [json.loads(b)["type"] for b in bodies] == ["tavrel.presence", "tavrel.ack"]


@pytest.mark.parametrize(
    "tail,error",
    [
        (b"\x0a", "stream ended inside a native messaging header"),
        (b"\x0a\x00\x00", "stream ended inside a native messaging header"),
        (b"\x0a\x00\x00\x00hello", "failed to fill whole buffer"),
        (frame(HELLO)[:-1], "failed to fill whole buffer"),
    ],
    ids=["1-header-byte", "3-header-bytes", "5-of-10-body-bytes", "hello-less-one-byte"],
)
def test_frame_cut_short_exits_0_with_a_warning(world, tail, error):
    result = world.run(frame(body_of(hello_command("first"))) + tail)
    assert result.returncode == 0
    bodies = frames_of(result)
    assert [json.loads(b)["type"] for b in bodies] == ["tavrel.presence", "tavrel.ack"]
    line_ending(world, f" WARN tavrel_host::stdio: stdin ended inside a frame; treating as EOF error={error}")
    assert_exit_logged(world, EXITING_CLEAN)


def test_frames_split_across_many_writes_are_assembled(world):
    host = world.start()
    data = frame(HELLO) + frame(body_of(hello_command("y")))
    for i in range(len(data)):  # one byte per write
        host.send_raw(data[i:i + 1])
        if i < 8:
            time.sleep(0.002)  # lets the reader see the first header bytes one by one
    assert [e.get("request_id") for e in host.wait_for(lambda e: e.get("request_id") == "y")] == \
        [None, "x", None, "y"]
    host.close_stdin()
    assert host.wait() == 0


def test_closed_standard_output_exits_2_without_a_signal(world):
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody will ever read what the host writes
    try:
        host = world.start(stdout=write_end)
    finally:
        os.close(write_end)
    host.send(hello_command("h"))  # its presence cannot be written
    code = host.wait(timeout=10)
    assert code == 2, f"exit {code} (negative: killed by that signal)"
    assert_exit_logged(world, EXITING_FATAL)
    assert host.stderr == b""


# A descriptor closed at start: (which, its shell redirection, the arguments, the exit
# code). Nothing the program opens later (its log file) may take the number.
CLOSED_AT_START = [
    # Output closed: the host's writes fail and it exits 2; no frame lands in the log.
    ("stdout", "1>&-", ["--legacy-native"], 2),
    # Input closed: the end of input at once, not the log file read as frames.
    ("stdin", "0<&-", ["--legacy-native"], 0),
    # Error closed: the failure of --version on a broken pipe is written nowhere, not
    # into the log.
    ("stderr", "2>&-", ["--version"], 1),
]


@pytest.mark.parametrize("closed,redirection,args,code", CLOSED_AT_START,
                         ids=[case[0] for case in CLOSED_AT_START])
def test_a_standard_descriptor_closed_at_start_is_not_taken_by_the_log(
        world, closed, redirection, args, code):
    read_end, write_end = os.pipe()
    if closed == "stderr":
        os.close(read_end)  # standard output is a pipe nobody reads: --version fails
    process = subprocess.Popen(
        ["sh", "-c", f'exec "$0" "$@" {redirection}', str(BINARY), *args],
        stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE,
        env=world._env(None), cwd=str(world.base))
    os.close(write_end)
    try:
        if closed == "stdout":
            process.stdin.write(frame(body_of(hello_command("h"))))  # stdin stays open
            process.stdin.flush()
        exit_code = process.wait(timeout=20)
    finally:
        process.kill()
        process.stdin.close()
        process.stderr.close()
        if closed != "stderr":
            os.close(read_end)
    assert exit_code == code, f"exit {exit_code} (negative: killed by that signal)"
    log = world.log_text()
    assert all(LOG_LINE.match(line) for line in log.splitlines()), log
    assert '{"incarnation":"' not in log
    if closed == "stdout":
        assert_exit_logged(world, EXITING_FATAL)
    elif closed == "stdin":
        assert_exit_logged(world, EXITING_CLEAN)
        line_ending(world, STDIN_CLOSED)
        assert "stdin ended inside a frame" not in log  # not a read of a write-only file


# --- the session mutex ---------------------------------------------------------------


def test_second_host_of_the_session_exits_3_after_one_busy_presence(world):
    first = world.start()
    presence, _ = first.hello()
    first_incarnation = presence.get("incarnation")

    second_world = world.sibling("second")
    second = second_world.start()  # its stdin stays open: it must end by itself
    code = second.wait(timeout=10)
    assert code == 3
    events = second.events_until_end()
    assert second.end is not None and second.end.error is None
    assert len(events) == 1, events
    incarnation = events[0].get("incarnation")
    assert UUID_V4.match(incarnation or "") and incarnation != first_incarnation
    assert events[0].body == presence_bytes(incarnation, busy=True)
    assert second.stderr == b""
    lines = second_world.log_lines()
    assert lines[0].endswith(HOST_STARTING)
    assert lines[1].endswith(
        " INFO tavrel_host::singleton: another host holds the session mutex mutex="
        + world.mutex_name
    ), lines
    assert len(lines) == 2, "no tray, runtime or session for the busy host"
    assert not (second_world.home / "Zarn Tavrel" / "state.json").exists()

    # The first host is untouched and keeps answering.
    assert first.poll() is None
    _, ack = first.request("tavrel.pause", request_id="still-here", capture="c", generation=1,
                           floor_revision=1)
    assert_refused(ack, "still-here", "not-owner", "capture handle does not match")
    first.close_stdin()
    assert first.wait() == 0

    # Once the first has ended the mutex is free again.
    third = world.sibling("third").run(frame(HELLO))
    assert third.returncode == 0
    assert json.loads(frames_of(third)[0])["busy"] is False


def test_hosts_of_different_logon_sessions_both_run(new_world):
    first, second = new_world("a").start(), new_world("b").start()
    for host in (first, second):
        presence, ack = host.hello()
        assert presence.get("busy") is False and ack.get("ok") is True
    for host in (first, second):
        host.close_stdin()
        assert host.wait() == 0


@pytest.mark.parametrize(
    "machine,error",
    [({"logon_sid": None}, "token has no logon SID"), ({"logon_sid": ""}, "empty logon SID"),
     ({"logon_sid_error": 5}, None)],
    ids=["no-logon-sid", "empty-sid", "query-fails"],
)
def test_unavailable_session_mutex_exits_1(new_world, machine, error):
    world = new_world("unavailable", machine=machine)
    result = world.run(frame(HELLO))
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")
    [line] = world.lines_with("session mutex unavailable; refusing to capture")
    assert "ERROR tavrel_host::legacy: session mutex unavailable; refusing to capture error=" in line
    if error is not None:
        assert line.endswith("error=" + error)


# --- the log ----------------------------------------------------------------------


def test_log_lines_have_the_format_and_bracket_the_host_life(world):
    before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
    host = world.start()
    host.hello(request_id="1", app_version="x")
    host.send(b"{")
    host.request("tavrel.pause", request_id="2", capture="c", generation=1, floor_revision=1)
    host.close_stdin()
    assert host.wait() == 0
    after = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)

    lines = world.log_lines()
    assert world.log_text().endswith("\n")
    assert lines[0].endswith(HOST_STARTING)
    assert_exit_logged(world, EXITING_CLEAN)
    for line in lines:
        assert LOG_LINE.match(line), line
        assert f" pid={host.pid} " in line, line
        stamp = datetime.datetime.strptime(line[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(
            tzinfo=datetime.timezone.utc)
        assert before <= stamp <= after, line
        assert "\x1b" not in line
    line_ending(world, ' INFO tavrel_host::session: command command='
                       'Hello { request_id: "1", protocol: 2, app_version: "x" }')
    line_ending(world, ' INFO tavrel_host::session: command command='
                       'Pause { request_id: "2", capture: "c", generation: 1 }')
    line_ending(world, " WARN tavrel_host::session: unparseable page command ignored line=1 column=1")
    line_ending(world, STDIN_CLOSED)
    assert host.stderr == b""


# --- the page driver ----------------------------------------------------------------


def test_page_driver_plays_a_script_and_prints_every_event(world, tmp_path):
    script = tmp_path / "script.txt"
    script.write_text(
        "# hello, a gated command with the learned incarnation, junk, a cut frame\n"
        '{"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"x"}\n'
        '{"type":"tavrel.pause","request_id":"$RID","incarnation":"$INCARNATION",'
        '"capture":"c","generation":1,"floor_revision":1}\n'
        "not a command\n"
        "!expect-none 0.05\n"
        "!raw 0a000000\n"
    )
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "page" / "driver.py"), str(script),
         "--binary", str(ROOT / "build" / "linux" / "zarn-tavrel-cli"),
         "--machine", str(world.machine_file), "--localappdata", str(world.home), "--show-log"],
        capture_output=True, timeout=60,
    )
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    received = [line[3:] for line in out.splitlines() if line.startswith("<- ")]
    incarnation = json.loads(received[0])["incarnation"]
    assert [r.encode() for r in received] == [
        presence_bytes(incarnation, busy=False),
        ack_ok_bytes(incarnation, '"1"'),
        refusal_bytes(incarnation, "r1", "not-owner", "capture handle does not match"),
    ]
    assert "\nexit 0\n" in out
    assert "stdin ended inside a frame; treating as EOF error=failed to fill whole buffer" in out
