"""Well-behaved tus uploads: --count uploads of --mib MiB at once, each a creation and PATCHes of 8 MiB
on one kept-alive connection, spread over the --sources addresses; every socket operation is bounded
by what is left of --deadline. Prints JSON: wall time until the last one ended, each upload's time,
and the failures by kind."""
import argparse
import base64
import collections
import json
import os
import socket
import statistics
import threading
import time
import urllib.parse

from common import bound_socket, loopback_only, read_response

CHUNK = 8 << 20


class Failed(Exception):
    pass


def upload(source, target, token, name, data, deadline, socks):
    sock = bound_socket(source)
    socks.append(sock)

    def bounded():
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("timed out")
        sock.settimeout(left)

    def request(head, body=b""):
        bounded()
        sock.sendall(head.encode())
        if body:
            bounded()
            sock.sendall(body)
        return read_response(sock, deadline)

    bounded()
    sock.connect(target)
    metadata = ",".join(k + " " + base64.b64encode(v.encode()).decode() for k, v in (("token", token), ("filename", name)))
    status, headers, _ = request(f"POST /api/v1/upload/tus/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                                 f"Upload-Length: {len(data)}\r\nUpload-Metadata: {metadata}\r\nContent-Length: 0\r\n\r\n")
    if status != 201:
        raise Failed(f"creation answered {status}")
    path = urllib.parse.urlsplit(headers.get("location", "")).path
    view = memoryview(data)
    offset = 0
    while offset < len(data):
        count = min(CHUNK, len(data) - offset)
        status, _, _ = request(f"PATCH {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                               f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: {offset}\r\n"
                               f"Content-Length: {count}\r\n\r\n", view[offset:offset + count])
        if status != 204:
            raise Failed(f"PATCH answered {status}")
        offset += count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--target", default="127.0.0.1")
    ap.add_argument("--sources", default="127.0.0.3", help="comma-separated loopback addresses, used in turn")
    ap.add_argument("--token", required=True)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--deadline", type=float, default=60.0)
    ap.add_argument("--name", default="upload")
    args = ap.parse_args()
    target = (loopback_only(args.target), args.port)
    sources = [loopback_only(s) for s in args.sources.split(",")]
    data = os.urandom(args.mib << 20)
    times, failures, socks = [], collections.Counter(), []
    lock = threading.Lock()
    start_gate = threading.Barrier(args.count + 1)

    def one(i):
        try:
            start_gate.wait(timeout=30)
        except threading.BrokenBarrierError:
            pass
        began = time.monotonic()
        try:
            upload(sources[i % len(sources)], target, args.token, f"{args.name}-{i:03d}.bin", data, began + args.deadline, socks)
            with lock:
                times.append(time.monotonic() - began)
        except Failed as e:
            with lock:
                failures[str(e)] += 1
        except TimeoutError:
            with lock:
                failures["timed out"] += 1
        except ConnectionError:
            with lock:
                failures["closed or reset by server"] += 1
        except OSError as e:
            with lock:
                failures["timed out" if "timed out" in str(e) else f"error {e.errno}"] += 1

    workers = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(args.count)]
    for w in workers:
        w.start()
    start_gate.wait(timeout=30)
    began = time.monotonic()
    for w in workers:
        w.join(timeout=max(0.0, began + args.deadline + 5 - time.monotonic()))
    wall = time.monotonic() - began
    for s in socks:
        s.close()
    stuck = sum(w.is_alive() for w in workers)
    if stuck:
        failures["did not end"] += stuck
    print(json.dumps({
        "count": args.count, "mib": args.mib, "ok": len(times), "failures": dict(failures),
        "wall_s": round(wall, 2),
        "median_s": round(statistics.median(times), 2) if times else None,
        "max_s": round(max(times), 2) if times else None,
        "deadline_s": args.deadline,
    }))


if __name__ == "__main__":
    main()
