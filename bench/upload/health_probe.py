"""Asks GET /api/v1/health every 50 ms until stopped; prints the worst and the median latency in ms."""
import signal
import statistics
import sys
import time
import urllib.request

url = sys.argv[1]
latencies = []
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
while running:
    started = time.perf_counter()
    try:
        urllib.request.urlopen(url, timeout=30).read()
        latencies.append((time.perf_counter() - started) * 1000)
    except OSError:
        latencies.append(float("inf"))
    time.sleep(0.05)
print(f"{max(latencies):.1f} {statistics.median(latencies):.1f} {len(latencies)}")
