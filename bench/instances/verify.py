"""Checks that every file of a run arrived: the link's record of each is complete with its checksum
verified, and the placed file has the sent bytes. Arguments: the service's address, the storage base path,
the link's token and a file of "<sha256> <path>" lines (the sent files). Prints a one-line summary; exits
non-zero when any file is missing, unverified or different."""
import hashlib
import json
import os
import sys
import urllib.request

base, storage, token, sums = sys.argv[1:5]


def call(method, path, body=None, auth=None):
    req = urllib.request.Request(base + path, method=method, data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"} | ({"Authorization": "Bearer " + auth} if auth else {}))
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read() or b"null")


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


auth = call("POST", "/api/v1/auth/login", {"username": "admin", "password": "bench-password-123"})["token"]
link = next(l for l in call("GET", "/api/v1/links", auth=auth)["links"] if l["token"] == token)
records = {}
for f in call("GET", f"/api/v1/links/{link['id']}/files", auth=auth):
    records.setdefault(f["relative_path"], []).append(f)

expected = [line.split(maxsplit=1) for line in open(sums).read().splitlines()]
faults = []
for checksum, path in expected:
    name = os.path.basename(path)
    found = records.get(name, [])
    if len(found) != 1:
        faults.append(f"{name}: {len(found)} records")
        continue
    f = found[0]
    if f["status"] != "complete" or not f["checksum_verified"] or f["server_checksum"] != checksum:
        faults.append(f"{name}: status {f['status']}, verified {f['checksum_verified']}, server checksum {f['server_checksum']}")
        continue
    placed = os.path.join(storage, link["target_dir"], f["placed_path"])
    if not os.path.isfile(placed) or digest(placed) != checksum:
        faults.append(f"{name}: placed file {placed} missing or different")
extra = sorted(set(records) - {os.path.basename(p) for _, p in expected})
if extra:
    faults.append(f"unexpected records: {', '.join(extra)}")
if faults:
    print(f"{len(faults)} of {len(expected)} files wrong: " + "; ".join(faults))
    sys.exit(1)
print(f"{len(expected)} of {len(expected)} complete, checksums verified, placed files identical")
