"""A small tus 1.0.0 client for the protocol tests, speaking through the fixture's request helper."""
import base64
import hashlib

from identity_helpers import db_exec

COLLECTION = "/api/v1/upload/tus/"
TUS = {"Tus-Resumable": "1.0.0"}
OCTETS = {"Tus-Resumable": "1.0.0", "Content-Type": "application/offset+octet-stream"}


def metadata(**values):
    return ",".join(f"{k} {base64.b64encode(v.encode()).decode()}" if v else k for k, v in values.items())


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def create(svc, length=None, meta=None, body=None, headers=None, path=COLLECTION):
    hdrs = dict(TUS)
    if length is not None:
        hdrs["Upload-Length"] = str(length)
    if meta is not None:
        hdrs["Upload-Metadata"] = meta
    if body is not None:
        hdrs["Content-Type"] = "application/offset+octet-stream"
    hdrs.update(headers or {})
    return svc.request("POST", path, body, hdrs)


def upload_path(location):
    """The path part of a Location answer."""
    return "/" + location.split("://", 1)[1].split("/", 1)[1]


def patch(svc, path, offset, data, headers=None):
    hdrs = dict(OCTETS, **{"Upload-Offset": str(offset)})
    hdrs.update(headers or {})
    return svc.request("PATCH", path, data, hdrs)


def head(svc, path):
    return svc.request("HEAD", path, None, TUS)


def admit(svc, token, name, data, checksum=True, rel=None):
    """Creates an upload for data and returns its path; fails the test on a refusal."""
    fields = {"token": token, "filename": name, "relativePath": rel if rel is not None else name}
    if checksum:
        fields["checksum"] = sha256(data) if checksum is True else checksum
    status, hdrs, body = create(svc, len(data), metadata(**fields))
    assert status == 201, (status, body)
    return upload_path(hdrs["Location"])


def send(svc, path, data, chunk=1 << 20):
    """PATCHes data in chunks; returns the last answer."""
    offset, result = 0, None
    while True:
        piece = data[offset:offset + chunk]
        result = patch(svc, path, offset, piece)
        if result[0] != 204:
            return result
        offset += len(piece)
        if offset >= len(data):
            return result


def upload(svc, token, name, data, checksum=True, rel=None):
    path = admit(svc, token, name, data, checksum, rel)
    if not data:
        return path, None
    return path, send(svc, path, data)


def file_records(svc, link_id):
    return db_exec(svc, "SELECT relative_path, size, status, tus_id, completed_at, checksum, server_checksum, "
                        "checksum_verified FROM uploaded_files WHERE upload_link_id = ? ORDER BY id", (link_id,))
