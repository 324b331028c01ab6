"""A lean tus client: the same requests as tus-js-client (creation with metadata, then PATCHes of 8 MiB
on one kept-alive connection), but each body is handed to the kernel with sendfile, as the raw
reference sends its bytes. It shows what the server costs when the client costs next to nothing.
Takes the same job as client.mjs (its files one after another) and prints the same timing JSON."""
import base64
import http.client
import json
import os
import sys
import time
import urllib.parse

CHUNK = 8 << 20


def upload(endpoint, path, metadata):
    url = urllib.parse.urlsplit(endpoint)
    size = os.path.getsize(path)
    encoded = ",".join(k + " " + base64.b64encode(v.encode()).decode() for k, v in metadata.items())
    conn = http.client.HTTPConnection(url.hostname, url.port)
    conn.request("POST", url.path, headers={"Tus-Resumable": "1.0.0", "Upload-Length": str(size), "Upload-Metadata": encoded})
    created = conn.getresponse()
    created.read()
    if created.status != 201:
        sys.exit(f"creation answered {created.status}")
    location = urllib.parse.urlsplit(urllib.parse.urljoin(endpoint, created.getheader("Location"))).path
    offset = 0
    with open(path, "rb") as source:
        while offset < size:
            count = min(CHUNK, size - offset)
            conn.putrequest("PATCH", location, skip_accept_encoding=True)
            for name, value in (("Tus-Resumable", "1.0.0"), ("Content-Type", "application/offset+octet-stream"),
                                ("Upload-Offset", str(offset)), ("Content-Length", str(count))):
                conn.putheader(name, value)
            conn.endheaders()
            sent = 0
            while sent < count:
                sent += conn.sock.sendfile(source, offset + sent, count - sent)
            answer = conn.getresponse()
            answer.read()
            if answer.status != 204:
                sys.exit(f"PATCH at {offset} answered {answer.status}")
            offset += count
    conn.close()


job = json.loads(sys.argv[1])
started = time.perf_counter()
for file in job["files"]:
    upload(job["endpoint"], file["path"], file["metadata"])
print(json.dumps({"totalMs": (time.perf_counter() - started) * 1000, "cpuMs": time.process_time() * 1000}))
