#!/usr/bin/env python3
"""The support ZIP writer against Python's zipfile, side by side on the same 50 MiB log:
both compress with Deflate at level 6, write the archive to a new file and flush it to
disk. Prints the runs and their medians; fails when the writer is slower than zipfile.

Usage: tools/zip_bench.py --binary build/bench/zarn-zip-bench [--runs 5] [--brief]

--brief: one run on a 2 MiB log, without the verdict: the programs work (for `make test`).
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

LOG_BYTES = 50 * 1024 * 1024
BRIEF_LOG_BYTES = 2 * 1024 * 1024


def log_text(size: int) -> bytes:
    """Log-like lines (time, pid, level, target, fields), deterministic."""
    chunks, total, n = [], 0, 0
    while total < size:
        line = (f"2026-01-01T{n // 3600 % 24:02d}:{n // 60 % 60:02d}:{n % 60:02d}."
                f"{n * 7919 % 1000000:06d}Z pid=4242  INFO tavrel_host::session capture tick "
                f"channel={'Mic' if n % 2 else 'System'} level={n * 104729 % 65536} "
                f"queued={n % 64}\n").encode()
        chunks.append(line)
        total += len(line)
        n += 1
    return b"".join(chunks)[:size]


def python_zipfile_run(log: pathlib.Path, out: pathlib.Path) -> float:
    """The same archive shape with zipfile: the log, then three small entries."""
    start = time.perf_counter()
    with zipfile.ZipFile(out, "x", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        archive.write(log, "logs/" + log.name)
        archive.writestr("state.json", "null\n")
        archive.writestr("diagnose.json", "{}\n")
        archive.writestr("about.txt", "version: 0.5.0\n")
    with open(out, "rb+") as written:
        os.fsync(written.fileno())
    took = time.perf_counter() - start
    out.unlink()
    return took


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--brief", action="store_true", help="one run on a small log, no verdict")
    args = parser.parse_args()
    log_bytes = BRIEF_LOG_BYTES if args.brief else LOG_BYTES
    if args.brief:
        args.runs = 1

    with tempfile.TemporaryDirectory(prefix="zarn-zip-bench-") as tmp:
        base = pathlib.Path(tmp)
        logs = base / "logs"
        logs.mkdir()
        log = logs / "zarn-tavrel.log"
        log.write_bytes(log_text(log_bytes))
        ours, theirs = [], []
        for run in range(args.runs + 1):  # the first round warms the page cache
            result = subprocess.run([args.binary, str(logs), str(base / f"out-{run}"), "1"],
                                    capture_output=True, text=True, check=True)
            python_time = python_zipfile_run(log, base / f"python-{run}.zip")
            if run > 0:
                ours.append(float(result.stdout.split()[0]))
                theirs.append(python_time)

    mib = log_bytes / (1024 * 1024)
    print(f"support ZIP of a {mib:.0f} MiB log, Deflate level 6, flushed to disk "
          f"({args.runs} runs)")
    print(f"{'':24}{'median s':>10}{'min s':>10}{'MiB/s':>10}")
    for name, times in (("zarn support ZIP writer", ours), ("Python zipfile", theirs)):
        median = statistics.median(times)
        print(f"{name:24}{median:10.3f}{min(times):10.3f}{mib / median:10.1f}")
    ratio = statistics.median(theirs) / statistics.median(ours)
    print(f"writer speed / zipfile speed: {ratio:.2f}")
    if not args.brief and statistics.median(ours) > statistics.median(theirs):
        print("FAIL: the writer is slower than Python's zipfile", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
