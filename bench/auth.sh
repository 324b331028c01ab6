#!/usr/bin/env bash
# Requests per second of an authenticated GET /api/v1/auth/me (bearer token, then API key) against
# GET /api/v1/health in the same run, and their ratios. Needs wrk (scripts/install-deps) and curl.
# Usage: bench/auth.sh [duration, default 10s]; UPLOADER_BINARY picks the executable (default build/uploader).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
binary=${UPLOADER_BINARY:-$root/build/uploader}
duration=${1:-10s}
threads=2
connections=32
out=$root/bench/auth-results.txt

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# No access log and no API-key rate limit: the run measures authentication, not logging or refusals.
cat >"$data/config.json" <<JSON
{"port": $port, "admin_initial_password": "bench-password-123", "jwt_secret": "$(head -c 48 /dev/urandom | base64 | tr -d '\n/+=' | head -c 64)",
 "access_log": false, "api_key_rate_limit_per_minute": 0, "log_level": "warn"}
JSON
"$binary" -data "$data" >"$data/service.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$data"' EXIT

base=http://127.0.0.1:$port
for _ in $(seq 100); do curl -fs "$base/api/v1/health" >/dev/null && break; sleep 0.1; done

token=$(curl -fs -X POST "$base/api/v1/auth/login" -d '{"username":"admin","password":"bench-password-123"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
key=$(curl -fs -X POST "$base/api/v1/apikeys" -H "Authorization: Bearer $token" -d '{"name":"bench","scope":"read"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["key"])')

rate() {  # wrk's requests/sec for one endpoint; non-2xx answers would make the figure meaningless
  local result
  result=$(wrk -t"$threads" -c"$connections" -d"$duration" "$@")
  if grep -q "Non-2xx" <<<"$result"; then echo "unexpected error answers: $*" >&2; echo "$result" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$result"
}

health=$(rate "$base/api/v1/health")
with_token=$(rate -H "Authorization: Bearer $token" "$base/api/v1/auth/me")
with_key=$(rate -H "X-API-Key: $key" "$base/api/v1/auth/me")

{
  echo "auth benchmark $(date -Iseconds), wrk -t$threads -c$connections -d$duration, $(nproc) cores"
  printf '%-28s %12s req/s\n' "GET /api/v1/health" "$health"
  printf '%-28s %12s req/s\n' "GET /api/v1/auth/me (token)" "$with_token"
  printf '%-28s %12s req/s\n' "GET /api/v1/auth/me (key)" "$with_key"
  awk -v h="$health" -v t="$with_token" -v k="$with_key" \
    'BEGIN { printf "ratio token/health %.3f\nratio key/health   %.3f\n", t / h, k / h }'
} | tee "$out"
