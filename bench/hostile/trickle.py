"""Slow clients from one loopback address, on one asyncio loop.

  trickle.py heads  --port P --count N ...  partial request heads, then one header byte every few seconds
  trickle.py bodies --port P --count N --token T ...  a tus upload each, then a PATCH whose body trickles

Opens its connections (at most --open-seconds), touches --ready, then trickles until SIGTERM or
--max-seconds, closes every socket and prints what became of the connections as JSON."""
import argparse
import asyncio
import base64
import collections
import heapq
import json
import random
import signal
import socket
import sys
import time
import urllib.parse

from common import bound_socket, loopback_only, split_head

BODY_LENGTH = 1 << 20  # declared by each slow PATCH; the trickle never gets near it


class Conn:
    __slots__ = ("sock", "fd", "status", "end", "sent")

    def __init__(self, sock):
        self.sock, self.fd = sock, sock.fileno()
        self.status, self.end, self.sent = None, None, 0


class Held:
    """The open attack connections: notices answers and closes by the server, sends trickle bytes."""

    def __init__(self, loop, interval, byte):
        self.loop, self.interval, self.byte = loop, interval, byte
        self.conns, self.open, self.peak = [], 0, 0
        self.due = []  # (time, sequence, conn)

    def add(self, sock, first_in=None):
        c = Conn(sock)
        self.conns.append(c)
        self.open += 1
        self.peak = max(self.peak, self.open)
        self.loop.add_reader(c.fd, self.readable, c)
        # Spread over the interval, so that the bytes go out evenly rather than in bursts.
        first = time.monotonic() + (random.uniform(0, self.interval) if first_in is None else first_in)
        heapq.heappush(self.due, (first, len(self.conns), c))

    def readable(self, c):
        try:
            data = c.sock.recv(4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.finish(c, "reset")
            return
        if not data:
            self.finish(c, "closed")
        elif c.status is None:
            c.status = split_head(data.split(b"\r\n\r\n", 1)[0])[0] if data.startswith(b"HTTP/") else -1

    def finish(self, c, end):
        if c.end is not None:
            return
        c.end = end
        self.open -= 1
        self.loop.remove_reader(c.fd)
        c.sock.close()

    async def trickle(self, stop):
        while not stop.is_set():
            now = time.monotonic()
            while self.due and self.due[0][0] <= now:
                at, seq, c = heapq.heappop(self.due)
                if c.end is not None:
                    continue
                try:
                    c.sent += c.sock.send(self.byte)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    self.finish(c, "reset")
                    continue
                heapq.heappush(self.due, (at + self.interval, seq, c))
            try:
                await asyncio.wait_for(stop.wait(), 0.05)
            except asyncio.TimeoutError:
                pass

    def close_all(self):
        for c in self.conns:
            if c.end is None:
                self.loop.remove_reader(c.fd)
                c.sock.close()

    def outcomes(self):
        out = collections.Counter()
        for c in self.conns:
            answer = "no answer" if c.status is None else ("non-HTTP bytes" if c.status < 0 else f"answered {c.status}")
            if c.end is None:
                out["still open, " + answer if c.status is not None else "still open"] += 1
            elif c.end == "reset":
                out["reset by server, " + answer] += 1
            else:
                out["closed by server, " + answer] += 1
        return dict(out)


async def send_all(loop, sock, data, timeout):
    await asyncio.wait_for(loop.sock_sendall(sock, data), timeout)


async def read_response(loop, sock, timeout):
    async def read():
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = await loop.sock_recv(sock, 4096)
            if not chunk:
                raise ConnectionError("closed by server")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status, headers = split_head(head)
        length = int(headers.get("content-length", "0") or 0)
        while len(rest) < length:
            chunk = await loop.sock_recv(sock, 4096)
            if not chunk:
                raise ConnectionError("closed by server")
            rest += chunk
        return status, headers
    return await asyncio.wait_for(read(), timeout)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=("heads", "bodies"))
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--target", default="127.0.0.1")
    ap.add_argument("--source", default="127.0.0.2")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--token", default="")
    ap.add_argument("--interval", type=float, default=5.0, help="seconds between two bytes of one connection")
    ap.add_argument("--concurrency", type=int, default=200, help="connections being opened at once")
    ap.add_argument("--timeout", type=float, default=5.0, help="for each connect, send and answer")
    ap.add_argument("--open-seconds", type=float, default=30.0)
    ap.add_argument("--max-seconds", type=float, default=120.0)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    target = (loopback_only(args.target), args.port)

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    started = time.monotonic()
    open_until = started + args.open_seconds
    counts = collections.Counter()
    held = Held(loop, args.interval, b"a")
    trickler = asyncio.create_task(held.trickle(stop))
    gate = asyncio.Semaphore(args.concurrency)

    metadata = ",".join(k + " " + base64.b64encode(v.encode()).decode()
                        for k, v in (("token", args.token), ("filename", "slow.bin")))

    async def open_one(i):
        async with gate:
            if stop.is_set() or time.monotonic() > open_until:
                counts["not tried (open phase over)"] += 1
                return
            sock = bound_socket(args.source, blocking=False)
            kept = False
            try:
                kept = await start_one(sock)
            finally:
                if not kept:
                    sock.close()

    async def start_one(sock):
        try:
            await asyncio.wait_for(loop.sock_connect(sock, target), args.timeout)
        except (asyncio.TimeoutError, OSError) as e:
            counts["connect timed out" if isinstance(e, asyncio.TimeoutError) else "connect failed"] += 1
            return False
        counts["connected"] += 1
        try:
            if args.kind == "heads":
                await send_all(loop, sock, b"GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Trickle: ", args.timeout)
            else:
                create = (f"POST /api/v1/upload/tus/ HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                          f"Upload-Length: {BODY_LENGTH}\r\nUpload-Metadata: {metadata}\r\nContent-Length: 0\r\n\r\n")
                await send_all(loop, sock, create.encode(), args.timeout)
                status, headers = await read_response(loop, sock, args.timeout)
                if status != 201:
                    counts[f"creation answered {status}"] += 1
                    return False
                counts["created"] += 1
                path = urllib.parse.urlsplit(headers.get("location", "")).path
                patch = (f"PATCH {path} HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                         f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                         f"Content-Length: {BODY_LENGTH}\r\n\r\na")
                await send_all(loop, sock, patch.encode(), args.timeout)
        except (asyncio.TimeoutError, OSError) as e:
            counts["timed out before the trickle" if isinstance(e, asyncio.TimeoutError) else "closed before the trickle"] += 1
            return False
        held.add(sock)
        return True

    opening = asyncio.gather(*(open_one(i) for i in range(args.count)))
    try:
        await asyncio.wait_for(asyncio.shield(opening), args.open_seconds + args.timeout * 2 + 5)
    except asyncio.TimeoutError:
        opening.cancel()
    opened_in = time.monotonic() - started
    with open(args.ready, "w") as f:
        f.write(f"{held.open}\n")
    try:
        await asyncio.wait_for(stop.wait(), max(0.0, started + args.max_seconds - time.monotonic()))
    except asyncio.TimeoutError:
        counts["stopped by its own time limit"] = 1
    stop.set()
    await trickler
    open_at_end = held.open
    result = {
        "kind": args.kind, "tried": args.count, "open_seconds": round(opened_in, 2),
        "peak_open": held.peak, "open_at_end": open_at_end,
        "bytes_trickled": sum(c.sent for c in held.conns),
        "counts": dict(counts), "outcomes": held.outcomes(),
    }
    held.close_all()
    print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
