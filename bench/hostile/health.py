"""A well-behaved client beside the attack: GET /api/v1/health from its own loopback address, one
request every --period seconds on a fresh connection (a new visitor), each bounded by --timeout.
Prints JSON: latencies in ms (p50, p99 and max over all requests, failures ranking last) and the
failures by kind. With --settle it only waits (at most --duration s) until one request succeeds."""
import argparse
import collections
import json
import math
import time

from common import bound_socket, loopback_only, percentile, read_response


def ask(source, target, timeout):
    """Milliseconds of one request, or the kind of its failure."""
    started = time.monotonic()
    deadline = started + timeout
    sock = bound_socket(source)
    try:
        sock.settimeout(timeout)
        sock.connect(target)
        sock.settimeout(max(0.001, deadline - time.monotonic()))
        sock.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        status, _, _ = read_response(sock, deadline)
    except TimeoutError:
        return "timed out"
    except ConnectionRefusedError:
        return "connection refused"
    except ConnectionError:
        return "closed or reset by server"
    except OSError as e:
        return "timed out" if "timed out" in str(e) else f"error {e.errno}"
    finally:
        sock.close()
    if status != 200:
        return f"answered {status}"
    return (time.monotonic() - started) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--target", default="127.0.0.1")
    ap.add_argument("--source", default="127.0.0.3")
    ap.add_argument("--duration", type=float, default=25.0)
    ap.add_argument("--period", type=float, default=0.02)
    ap.add_argument("--timeout", type=float, default=2.0)
    ap.add_argument("--settle", action="store_true")
    args = ap.parse_args()
    target = (loopback_only(args.target), args.port)
    started = time.monotonic()
    end = started + args.duration

    if args.settle:
        while time.monotonic() < end:
            if not isinstance(ask(args.source, target, min(args.timeout, max(0.1, end - time.monotonic()))), str):
                print(json.dumps({"settled_after_s": round(time.monotonic() - started, 2)}))
                return
            time.sleep(0.2)
        print(json.dumps({"settled_after_s": None}))
        return

    latencies, failures = [], collections.Counter()
    slot = started
    while slot < end:
        result = ask(args.source, target, args.timeout)
        if isinstance(result, str):
            failures[result] += 1
            latencies.append(math.inf)
        else:
            latencies.append(result)
        slot += args.period
        # A late request is not followed by a burst: the schedule restarts from now.
        slot = max(slot, time.monotonic())
        time.sleep(max(0.0, slot - time.monotonic()))
    latencies.sort()
    answered = [v for v in latencies if v != math.inf]

    def ms(v):
        return None if v == math.inf or math.isnan(v) else round(v, 1)

    print(json.dumps({
        "requests": len(latencies), "failed": len(latencies) - len(answered), "failures": dict(failures),
        "p50_ms": ms(percentile(latencies, 50)), "p99_ms": ms(percentile(latencies, 99)),
        "max_ms": ms(latencies[-1]) if latencies else None,
        "max_answered_ms": ms(answered[-1]) if answered else None,
        "seconds": round(time.monotonic() - started, 1),
    }))


if __name__ == "__main__":
    main()
