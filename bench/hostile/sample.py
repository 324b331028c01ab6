"""Samples a process's thread count and resident memory every 100 ms (and its open descriptors every
second) until SIGTERM, the process's end or --max-seconds; prints the peaks as JSON."""
import argparse
import json
import os
import signal
import time

from common import read_status

running = True


def stop(*_):
    global running
    running = False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("--max-seconds", type=float, default=300.0)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, stop)
    end = time.monotonic() + args.max_seconds
    threads_peak, threads_min, rss_peak, fds_peak, samples = 0, None, 0.0, 0, 0
    next_fds = 0.0
    while running and time.monotonic() < end:
        status = read_status(args.pid)
        if status is None:
            break
        threads, rss = status
        threads_peak, rss_peak = max(threads_peak, threads), max(rss_peak, rss)
        threads_min = threads if threads_min is None else min(threads_min, threads)
        samples += 1
        if time.monotonic() >= next_fds:
            try:
                fds_peak = max(fds_peak, len(os.listdir(f"/proc/{args.pid}/fd")))
            except OSError:
                pass
            next_fds = time.monotonic() + 1.0
        time.sleep(0.1)
    print(json.dumps({"threads_peak": threads_peak, "threads_min": threads_min, "rss_peak_mib": round(rss_peak, 1),
                      "fds_peak": fds_peak, "samples": samples}))


if __name__ == "__main__":
    main()
