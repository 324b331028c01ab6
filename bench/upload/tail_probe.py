"""How long the final answer takes once the last byte has arrived: uploads all but the last byte of a
file in 64 MiB PATCH requests, then times the PATCH that carries the last byte (completion: checksum,
flush, placement). Prints milliseconds. Usage: tail_probe.py <base URL> <token> <file>"""
import base64
import hashlib
import http.client
import os
import sys
import time
import urllib.parse

base, token, path = sys.argv[1], sys.argv[2], sys.argv[3]
size = os.path.getsize(path)
url = urllib.parse.urlparse(base)
conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)
digest = hashlib.sha256()
with open(path, "rb") as f:
    for block in iter(lambda: f.read(1 << 24), b""):
        digest.update(block)


def b64(s):
    return base64.b64encode(s.encode()).decode()


name = os.path.basename(path)
meta = f"token {b64(token)},filename {b64(name)},relativePath {b64(name)},checksum {b64(digest.hexdigest())}"
conn.request("POST", "/api/v1/upload/tus/", headers={"Tus-Resumable": "1.0.0", "Upload-Length": str(size), "Upload-Metadata": meta})
resp = conn.getresponse()
resp.read()
location = urllib.parse.urlparse(resp.getheader("Location")).path


def patch(offset, data):
    conn.request("PATCH", location, body=data, headers={
        "Tus-Resumable": "1.0.0", "Upload-Offset": str(offset), "Content-Type": "application/offset+octet-stream"})
    r = conn.getresponse()
    r.read()
    assert r.status == 204, r.status


with open(path, "rb") as f:
    offset = 0
    while offset < size - 1:
        data = f.read(min(1 << 26, size - 1 - offset))
        patch(offset, data)
        offset += len(data)
    last = f.read(1)
started = time.perf_counter()
patch(size - 1, last)
print(f"{(time.perf_counter() - started) * 1000:.0f}")
