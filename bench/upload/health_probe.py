"""While an upload phase runs: asks GET /api/v1/health every 50 ms and samples the server's resident
memory. On SIGTERM prints the worst and the median latency in ms and the peak resident MiB."""
import signal
import statistics
import sys
import time
import urllib.request

url, pid = sys.argv[1], sys.argv[2]
latencies, peak = [], 0
running = True


def stop(*_):
    global running
    running = False


def resident_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


signal.signal(signal.SIGTERM, stop)
while running:
    started = time.perf_counter()
    try:
        urllib.request.urlopen(url, timeout=30).read()
        latencies.append((time.perf_counter() - started) * 1000)
    except OSError:
        latencies.append(float("inf"))
    peak = max(peak, resident_mib())
    time.sleep(0.05)
print(f"{max(latencies):.1f} {statistics.median(latencies):.1f} {peak:.0f}")
