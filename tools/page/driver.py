#!/usr/bin/python3
"""Plays the page: sends commands to the native-messaging host and prints what it answers.

Usage:
  tools/page/driver.py [options] [SCRIPT]

SCRIPT (or standard input when omitted or "-") holds one item per line:
  {"type": "tavrel.hello", ...}   sent as one frame; any other text is sent verbatim
                                  as a frame body too (to try texts the host must ignore)
  # comment, or an empty line     skipped
  !sleep SECONDS                  pause (events still print while waiting)
  !raw HEX                        write these bytes unframed (a cut header, a huge length)
  !close                          close the host's standard input (the browser going away)
  !expect-none SECONDS            fail unless nothing arrives for that long

"$INCARNATION" in a line is replaced by the host incarnation learned from its first event,
and "$RID" by a fresh request id. A command with a "request_id" waits (up to --timeout)
for its acknowledgement before the next line is read.

Each event is printed as "<- " and its JSON text exactly as received, each sent frame as
"-> " and its text. At the end standard input is closed (unless --keep-open) and the exit
code is printed as "exit N" (or "signal N").

Examples:
  printf '{"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"x"}\\n' \\
    | tools/page/driver.py --machine tools/sim-machines/example.json --show-log
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from native_host import Event, Host  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_BINARY = ROOT / "build" / "linux" / "zarn-tavrel-cli"

_print_lock = threading.Lock()


def emit(text: str) -> None:
    with _print_lock:
        print(text, flush=True)


def print_event(event: Event) -> None:
    emit("<- " + event.text() + ("" if event.error is None else f"    [not JSON: {event.error}]"))


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Send page commands to the native-messaging host and print its events.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("Usage:", 1)[1],
    )
    parser.add_argument("script", nargs="?", default="-", help="command lines (default: stdin)")
    parser.add_argument("--binary", default=str(DEFAULT_BINARY), help="host program")
    parser.add_argument("--wine", action="store_true", help="run --binary (an .exe) under wine")
    parser.add_argument("--arg", action="append", default=None,
                        help="host argument (repeatable; default --legacy-native)")
    parser.add_argument("--attach", metavar="IN_FD,OUT_FD",
                        help="talk over open descriptors instead of starting a host: "
                             "write commands to IN_FD, read events from OUT_FD")
    parser.add_argument("--machine", help="simulated machine file (ZARN_TAVREL_SIM_MACHINE)")
    parser.add_argument("--localappdata", help="LOCALAPPDATA for the host (default: a new temp dir)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="extra environment variable (repeatable)")
    parser.add_argument("--timeout", type=float, default=5.0,
                        help="seconds to wait for each acknowledgement and for the exit")
    parser.add_argument("--linger", type=float, default=0.2,
                        help="seconds to keep listening after the last line")
    parser.add_argument("--keep-open", action="store_true",
                        help="do not close the host's stdin at the end; kill it after --linger")
    parser.add_argument("--show-log", action="store_true", help="print the host's log at the end")
    return parser.parse_args(argv)


def start_host(args) -> tuple[Host, pathlib.Path | None]:
    if args.attach:
        in_fd, out_fd = (int(x) for x in args.attach.split(","))
        writer = os.fdopen(in_fd, "wb", buffering=0)
        reader = os.fdopen(out_fd, "rb", buffering=0)
        return Host(reader, writer, on_event=print_event), None
    env = dict(os.environ)
    home = pathlib.Path(args.localappdata or tempfile.mkdtemp(prefix="zarn-page-"))
    env["LOCALAPPDATA"] = str(home)
    if args.machine:
        env["ZARN_TAVREL_SIM_MACHINE"] = str(pathlib.Path(args.machine).resolve())
    for item in args.env:
        name, _, value = item.partition("=")
        env[name] = value
    argv = [args.binary, *(args.arg or ["--legacy-native"])]
    if args.wine:
        argv = ["wine", *argv]
        env.setdefault("WINEDEBUG", "-all")
    emit("# " + shlex.join(argv) + f"  (LOCALAPPDATA={home})")
    host = Host.start(argv, env=env, on_event=print_event)
    return host, home / "Zarn Tavrel" / "logs" / "zarn-tavrel.log"


def wait_for_ack(host: Host, request_id: str, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while True:
        if any(e.type == "tavrel.ack" and e.get("request_id") == request_id for e in host.received):
            return True
        if host.end is not None or time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def run_script(host: Host, lines, args) -> bool:
    """Plays the lines; False when something expected did not happen."""
    ok = True
    for number, raw_line in enumerate(lines, 1):
        line = raw_line.rstrip("\n")
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        try:
            if stripped.startswith("!"):
                verb, _, rest = stripped[1:].partition(" ")
                if verb == "sleep":
                    time.sleep(float(rest))
                elif verb == "raw":
                    data = bytes.fromhex(rest)
                    emit(f"-> [raw {data.hex()}]")
                    host.send_raw(data)
                elif verb == "close":
                    emit("-> [close stdin]")
                    host.close_stdin()
                elif verb == "expect-none":
                    seen = len(host.received)
                    time.sleep(float(rest))
                    if len(host.received) != seen:
                        emit(f"!! line {number}: expected no event for {rest} s")
                        ok = False
                else:
                    emit(f"!! line {number}: unknown directive !{verb}")
                    ok = False
                continue
            text = line.replace("$INCARNATION", host.incarnation or "")
            if "$RID" in text:
                text = text.replace("$RID", host.next_request_id())
            host.send(text.encode("utf-8"))
            emit("-> " + text)
            try:
                parsed = json.loads(text)
            except ValueError:
                parsed = None
            if isinstance(parsed, dict) and isinstance(parsed.get("request_id"), str):
                if not wait_for_ack(host, parsed["request_id"], args.timeout):
                    emit(f"!! no acknowledgement of {parsed['request_id']!r} within {args.timeout} s")
                    ok = False
        except (BrokenPipeError, RuntimeError) as exc:
            emit(f"!! line {number}: cannot write to the host: {exc}")
            return False
    return ok


def main(argv=None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    host, log_path = start_host(args)
    if args.script == "-":
        lines = sys.stdin
    else:
        lines = open(args.script, encoding="utf-8")
    ok = run_script(host, lines, args)
    time.sleep(args.linger)
    status = 0 if ok else 1
    if host.process is not None:
        if args.keep_open:
            host.kill()
        host.close_stdin()
        try:
            code = host.wait(args.timeout)
            emit(f"exit {code}" if code >= 0 else f"signal {-code}")
        except subprocess.TimeoutExpired:
            emit(f"!! the host did not exit within {args.timeout} s; killing it")
            host.kill()
            status = 1
        if host.stderr:
            emit("# stderr: " + host.stderr.decode("utf-8", "backslashreplace"))
    else:
        host.close_stdin()
        deadline = time.monotonic() + args.timeout
        while host.end is None and time.monotonic() < deadline:
            time.sleep(0.01)
    if host.end is not None and host.end.error:
        emit(f"!! {host.end.error}")
        status = 1
    if args.show_log and log_path is not None:
        emit(f"# log {log_path}:")
        if log_path.exists():
            sys.stdout.write(log_path.read_text(encoding="utf-8", errors="backslashreplace"))
    return status


if __name__ == "__main__":
    sys.exit(main())
