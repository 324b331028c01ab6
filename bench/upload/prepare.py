"""Signs in to a fresh service, sets the storage base path, creates a link and prints its token."""
import json
import sys
import urllib.request

base, storage = sys.argv[1], sys.argv[2]


def call(method, path, body=None, token=None):
    req = urllib.request.Request(base + path, method=method, data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"} | ({"Authorization": "Bearer " + token} if token else {}))
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read() or b"null")


token = call("POST", "/api/v1/auth/login", {"username": "admin", "password": "bench-password-123"})["token"]
settings = {k: v for k, v in call("GET", "/api/v1/security/settings", token=token).items()
            if not k.endswith("_set") and k not in ("id", "created_at", "updated_at")}
settings["storage_base_path"] = storage
call("PUT", "/api/v1/security/settings", settings, token)
link = call("POST", "/api/v1/links", {"label": "bench", "target_dir": "bench", "expires_at": "2099-01-01T00:00:00Z"}, token)
print(link["token"])
