"""Shared by the hostile-client helpers: sockets bound to a loopback source address, a small HTTP/1.1
response reader with a deadline, and percentiles that rank failures last."""
import math
import socket
import time

# Picks the source port at connect time, so that many connections from one address share the port
# range by their whole address tuple instead of by bind (Linux; 24 when Python lacks the name).
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def loopback_only(address):
    if not address.startswith("127."):
        raise SystemExit(f"refusing non-loopback address {address}")
    return address


def bound_socket(source, blocking=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.bind((loopback_only(source), 0))
        s.setblocking(blocking)
    except BaseException:
        s.close()
        raise
    return s


def split_head(raw):
    """Status and lower-cased headers of a response head (bytes up to the blank line)."""
    lines = raw.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().lower()] = value.strip()
    return status, headers


def read_response(sock, deadline):
    """Reads one response from a blocking socket; raises TimeoutError past the deadline and
    ConnectionError when the server closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += recv_until(sock, deadline)
    head, _, rest = data.partition(b"\r\n\r\n")
    status, headers = split_head(head)
    length = int(headers.get("content-length", "0") or 0)
    while len(rest) < length:
        rest += recv_until(sock, deadline)
    return status, headers, rest[:length]


def recv_until(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("timed out")
    sock.settimeout(left)
    try:
        chunk = sock.recv(65536)
    except socket.timeout as e:
        raise TimeoutError("timed out") from e
    if not chunk:
        raise ConnectionError("closed by server")
    return chunk


def percentile(sorted_values, p):
    """Nearest rank; failures are math.inf and so rank above every answer."""
    if not sorted_values:
        return math.nan
    rank = max(1, math.ceil(p / 100 * len(sorted_values)))
    return sorted_values[rank - 1]


def read_status(pid):
    """Threads and resident MiB of a process, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    if "VmRSS" not in fields:  # a zombie: it has ended
        return None
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) / 1024
