#!/usr/bin/python3
"""Measures what a host streaming a capture costs: CPU time per second of audio and peak
resident memory.

Runs the stand-in API server (tools/api-server) in a network namespace of its own on
192.0.2.10:443 (root needed) and the host there on the simulated softphone machine, starts
a capture as a page does, resumes it, and streams both channels for --seconds (60 by
default). CPU time is utime + stime of the whole host process from /proc/<pid>/stat, taken
once streaming has settled and again at the end; peak memory is VmHWM. Budgets: at most
5 ms of CPU per second of audio, under 20 MiB resident. The Linux build simulates Core
Audio inside the host process (packets every 10 ms, tone synthesis and resampling), so its
CPU figure includes work the operating system does on Windows.

Prints both figures against their budgets, then each thread's CPU time and wakeups per
second (/proc/<pid>/task/*/schedstat) and the capture threads' share (the capture loops
and the simulated devices they read, which wake them every 10 ms each) against the rest
(session loop, runtime, output). Exits 1 only when the capture does not run (or with
--check, also when a figure is over its budget).
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "api-server"))
sys.path.insert(0, str(ROOT / "tools" / "page"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from bench_idle import cpu_ms  # noqa: E402
from certs import make_test_pki  # noqa: E402
from native_host import Host  # noqa: E402
from peer import ApiServer  # noqa: E402
from probe_support import NetNs  # noqa: E402

API_HOST = NetNs.ADDRESS
CPU_BUDGET_MS = 5.0
RSS_BUDGET_MIB = 20.0


def peak_rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


# The capture threads run the capture loops and, on Linux, the simulated devices they read.
CAPTURE_THREADS = ("zarn-mic-captur", "zarn-process-lo")


def thread_runs(pid: int) -> dict[str, tuple[int, int]]:
    """Per thread: time on the CPU in nanoseconds and times it was run (schedstat)."""
    out: dict[str, tuple[int, int]] = {}
    try:
        for task in sorted(os.listdir(f"/proc/{pid}/task")):
            base = f"/proc/{pid}/task/{task}"
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                run_ns, _, runs = (int(field) for field in f.read().split())
            out[f"{name}[{task}]"] = (run_ns, runs)
    except OSError:
        pass
    return out


def machine_file(folder: pathlib.Path) -> pathlib.Path:
    machine = json.loads((ROOT / "tools" / "sim-machines" / "softphone.json").read_text())
    machine["logon_sid"] = f"S-1-5-5-bench-{os.getpid()}"
    path = folder / "machine.json"
    path.write_text(json.dumps(machine))
    return path


def released_capture(host: Host) -> None:
    """hello, start, wait for admission, resume with the proof of the newest status."""
    host.hello(app_version="bench")
    _, ack = host.request("tavrel.start", timeout=20, session_id=str(uuid.uuid4()),
                          token="bench-token", api_host=API_HOST, paused=True)
    if not ack.get("ok"):
        raise RuntimeError(f"start refused: {ack.text()}")
    events = host.wait_for(lambda e: e.type == "tavrel.status"
                           and e.get("state") in ("admitted", "streaming"), 20)
    privacy = events[-1].get("privacy")
    _, ack = host.request("tavrel.resume", capture=ack.get("capture"),
                          generation=ack.get("generation"),
                          ownership_fence=privacy["ownership_fence"],
                          floor_revision=privacy["floor_revision"] + 1,
                          status_seq=privacy["status_seq"])
    if not ack.get("ok"):
        raise RuntimeError(f"resume refused: {ack.text()}")


def frames_received(server: ApiServer) -> int:
    return sum(1 for e in list(server.seen) if e["event"] == "frame" and e["opcode"] == "binary")


def measure(args, work: pathlib.Path, ns: NetNs, started: list) -> dict:
    pki = make_test_pki(work / "pki", names=("api.tavrel.test",), ips=(API_HOST,))
    server = ns.call(lambda: ApiServer(pki["cert"], pki["key"], host=API_HOST, port=443))
    started.append(server)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "LOCALAPPDATA": str(work / "localappdata"),
           "ZARN_TAVREL_SIM_MACHINE": str(machine_file(work)), "SSL_CERT_FILE": str(pki["ca"]),
           "SSL_CERT_DIR": "/nonexistent", "ZARN_TAVREL_API_HOSTS": API_HOST}
    host = ns.call(lambda: Host.start([args.binary, "--legacy-native"], env=env, cwd=str(work)))
    started.append(host)
    released_capture(host)
    time.sleep(args.settle)
    threads_before = thread_runs(host.pid)
    cpu_before, frames_before, t0 = cpu_ms(host.pid), frames_received(server), time.monotonic()
    while (left := t0 + args.seconds - time.monotonic()) > 0:
        time.sleep(min(left, 10.0))
        print(f"  ... {time.monotonic() - t0:.0f} s streamed", flush=True)
    cpu_after, frames_after, t1 = cpu_ms(host.pid), frames_received(server), time.monotonic()
    rss = peak_rss_mib(host.pid)
    threads = {name: (run_ns - threads_before.get(name, (0, 0))[0],
                      runs - threads_before.get(name, (0, 0))[1])
               for name, (run_ns, runs) in thread_runs(host.pid).items()}
    host.close_stdin()
    host.wait(timeout=20)
    seconds = t1 - t0
    return {"seconds": seconds, "cpu_ms_per_s": (cpu_after - cpu_before) / seconds,
            "peak_rss_mib": rss, "frames_per_s": (frames_after - frames_before) / seconds,
            "threads": {name: (run_ns / 1e6 / seconds, runs / seconds)
                        for name, (run_ns, runs) in threads.items()}}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "linux" / "zarn-tavrel-cli"))
    parser.add_argument("--seconds", type=float, default=60.0, help="streaming time measured")
    parser.add_argument("--settle", type=float, default=2.0, help="streaming time not counted")
    parser.add_argument("--check", action="store_true", help="fail when over a budget")
    args = parser.parse_args(argv)
    args.binary = str(pathlib.Path(args.binary).resolve())  # the host runs elsewhere
    if os.geteuid() != 0:
        print("bench_capture: needs root for its network namespace", file=sys.stderr)
        return 1
    if not pathlib.Path(args.binary).exists():
        print(f"bench_capture: {args.binary} is not built", file=sys.stderr)
        return 1

    work = pathlib.Path(tempfile.mkdtemp(prefix="zarn-bench-capture-"))
    ns, started = NetNs(), []
    try:
        print(f"bench_capture: streaming two channels for {args.seconds:.0f} s", flush=True)
        result = measure(args, work, ns, started)
    except Exception as error:
        print(f"bench_capture: failed: {error}", file=sys.stderr)
        return 1
    finally:
        for peer in reversed(started):
            peer.kill() if isinstance(peer, Host) else peer.stop()
        ns.delete()
        shutil.rmtree(work, ignore_errors=True)

    cpu_ok = result["cpu_ms_per_s"] <= CPU_BUDGET_MS
    rss_ok = result["peak_rss_mib"] < RSS_BUDGET_MIB
    print(f"capture streaming: {result['seconds']:.1f} s, "
          f"{result['frames_per_s']:.1f} frames/s received (both channels)")
    print(f"  CPU: {result['cpu_ms_per_s']:.2f} ms per second of audio "
          f"(budget {CPU_BUDGET_MS:.0f}) {'ok' if cpu_ok else 'OVER BUDGET'}")
    print(f"  peak RSS: {result['peak_rss_mib']:.1f} MiB "
          f"(budget < {RSS_BUDGET_MIB:.0f}) {'ok' if rss_ok else 'OVER BUDGET'}")
    print("  by thread:                       CPU ms/s  wakeups/s")
    busiest = sorted(result["threads"].items(), key=lambda item: -item[1][0])
    for name, (ms, runs) in busiest[:8]:
        print(f"    {name:32} {ms:6.2f}  {runs:9.0f}")
    capture = sum(ms for name, (ms, _) in result["threads"].items()
                  if name.split("[")[0] in CAPTURE_THREADS)
    total = sum(ms for ms, _ in result["threads"].values())
    print(f"  capture threads (capture loops and, on Linux, the simulated devices): {capture:.2f}"
          f" ms/s; the host's other threads: {total - capture:.2f} ms/s")
    if result["frames_per_s"] < 25:
        print("bench_capture: the server did not receive both channels", file=sys.stderr)
        return 1
    return 1 if args.check and not (cpu_ok and rss_ok) else 0


if __name__ == "__main__":
    sys.exit(main())
