#!/usr/bin/python3
"""Measures what an idle native-messaging host costs in CPU time.

Starts the host as the browser would (standard input open, nothing sent), lets it sit
for --seconds (10 by default), and reads its CPU time, utime + stime of all its threads,
from /proc/<pid>/stat: once when start-up has settled (--settle seconds after the start)
and once at the end. The idle figure is the difference. Fails (exit 1) when the idle
figure is not well under the 50 ms budget, that is when it reaches --limit-ms (25 by
default; --no-verdict only prints the figure), or when the host does not stay up, or does
not exit 0 when its input closes.

Each run uses a fresh LOCALAPPDATA, a simulated machine with a logon SID of its own
(so it cannot meet another host's session mutex) and the Linux build by default.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_BINARY = ROOT / "build" / "linux" / "zarn-tavrel-cli"
BUDGET_MS = 50


def cpu_ms(pid: int) -> float:
    """utime + stime of the whole process (every thread), in milliseconds."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read().decode()
    # The command name (field 2) may hold spaces; the fields after it follow its ")".
    fields = stat[stat.rindex(")") + 2 :].split()
    utime, stime = int(fields[11]), int(fields[12])  # fields 14 and 15 of the whole line
    return (utime + stime) * 1000.0 / os.sysconf("SC_CLK_TCK")


def thread_run_ns(pid: int) -> dict[str, int]:
    """Per-thread time on the CPU in nanoseconds (finer than stat's ticks; for the report)."""
    out: dict[str, int] = {}
    try:
        for task in sorted(os.listdir(f"/proc/{pid}/task")):
            base = f"/proc/{pid}/task/{task}"
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                run_ns = int(f.read().split()[0])
            out[f"{name}[{task}]"] = run_ns
    except OSError:
        pass
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(DEFAULT_BINARY))
    parser.add_argument("--seconds", type=float, default=10.0, help="idle time measured")
    parser.add_argument("--settle", type=float, default=0.5, help="start-up time not counted")
    parser.add_argument("--limit-ms", type=float, default=BUDGET_MS / 2,
                        help="fail when the idle CPU time reaches this")
    parser.add_argument("--no-verdict", action="store_true",
                        help="print the idle CPU time without holding it to the limit")
    args = parser.parse_args(argv)

    if not pathlib.Path(args.binary).exists():
        print(f"bench_idle: {args.binary} is not built; run make build", file=sys.stderr)
        return 1

    work = pathlib.Path(tempfile.mkdtemp(prefix="zarn-bench-idle-"))
    sid = f"S-1-5-5-{os.getpid()}-{random.SystemRandom().randrange(1, 2**32)}"
    machine = work / "machine.json"
    machine.write_text(json.dumps({"logon_sid": sid}))
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LOCALAPPDATA": str(work / "localappdata"),
        "ZARN_TAVREL_SIM_MACHINE": str(machine),
    }
    host = subprocess.Popen([args.binary, "--legacy-native"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        failures = measure(host, args)
    finally:
        failures_at_exit = finish(host)
        try:  # the simulated session mutex's lock file (TMPDIR is not passed to the host)
            (pathlib.Path("/tmp") / "zarn-sim-mutex" / f"Global_ZarnTavrel-{sid}").unlink()
        except OSError:
            pass
    failures += failures_at_exit
    if failures:
        for failure in failures:
            print("FAIL: " + failure)
        log = work / "localappdata" / "Zarn Tavrel" / "logs" / "zarn-tavrel.log"
        if log.exists():
            print(f"host log ({log}):\n" + log.read_text(errors="backslashreplace"))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


def measure(host: subprocess.Popen, args) -> list[str]:
    time.sleep(args.settle)
    if host.poll() is not None:
        return [f"the host exited with {host.returncode} during start-up"]
    start_ms, start_threads = cpu_ms(host.pid), thread_run_ns(host.pid)
    time.sleep(args.seconds)
    if host.poll() is not None:
        return [f"the host exited with {host.returncode} while idle"]
    end_ms, end_threads = cpu_ms(host.pid), thread_run_ns(host.pid)

    idle_ms = end_ms - start_ms
    print(f"host pid {host.pid}: start-up {start_ms:.0f} ms CPU (first {args.settle:g} s), "
          f"idle {idle_ms:.0f} ms CPU over {args.seconds:g} s "
          f"(utime+stime in {1000 / os.sysconf('SC_CLK_TCK'):.0f} ms ticks; "
          f"limit {args.limit_ms:g} ms, budget {BUDGET_MS} ms)")
    for name, ns in end_threads.items():
        delta = ns - start_threads.get(name, 0)
        print(f"  {name:<28} {delta / 1e6:8.3f} ms on CPU while idle")
    if idle_ms >= args.limit_ms and not args.no_verdict:
        return [f"idle CPU time {idle_ms:.0f} ms is not well under {BUDGET_MS} ms "
                f"(limit {args.limit_ms:g} ms)"]
    return []


def finish(host: subprocess.Popen) -> list[str]:
    """Closes the host's input as the browser does; it must exit 0 having written nothing."""
    failures = []
    if host.poll() is None:
        host.stdin.close()
        try:
            code = host.wait(timeout=10)
            if code != 0:
                failures.append(f"the host exited with {code} when its input closed")
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
            failures.append("the host did not exit within 10 s of its input closing")
    stdout, stderr = host.stdout.read(), host.stderr.read()
    if stdout or stderr:
        failures.append(f"the idle host wrote stdout={stdout!r} stderr={stderr!r}")
    return failures


if __name__ == "__main__":
    sys.exit(main())
