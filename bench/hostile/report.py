"""Turns the JSON results of one run (the files in the given directory) into the markdown table."""
import json
import os
import sys

results, title = sys.argv[1], sys.argv[2]


def load(name):
    try:
        with open(os.path.join(results, name + ".json")) as f:
            return json.loads(f.read().strip().splitlines()[-1])
    except (OSError, ValueError, IndexError):
        return None


def n(v):
    return "–" if v is None else f"{v:,}"


def ms(v):
    return "failed" if v is None else f"{v:.1f}"


def sample(s):
    if not s or not s["samples"]:
        return "– (no server)"
    return f"threads {s['threads_peak']}, RSS {s['rss_peak_mib']:.0f} MiB, descriptors {n(s['fds_peak'])}"


def breakdown(d):
    return "; ".join(f"{k} {n(v)}" for k, v in sorted(d.items(), key=lambda kv: -kv[1])) or "none"


def attack(a):
    if not a:
        return "no result"
    c = a["counts"]
    parts = [f"{n(a['tried'])} tried, {n(c.get('connected', 0))} connected"]
    if a["kind"] == "bodies":
        parts.append(f"{n(c.get('created', 0))} created")
    parts.append(f"peak {n(a['peak_open'])} held at once, opened in {a['open_seconds']} s")
    rest = {k: v for k, v in c.items() if k not in ("connected", "created")}
    if rest:
        parts.append("refused on the way: " + breakdown(rest))
    parts.append("at the end: " + breakdown(a["outcomes"]))
    return "; ".join(parts)


def health(h):
    if not h:
        return "no result", "no result"
    figures = f"{ms(h['p50_ms'])} / {ms(h['p99_ms'])} / {ms(h['max_ms'])} ms"
    if h["max_answered_ms"] is None:
        figures = "none answered"
    elif h["failed"]:
        figures += f" (slowest answered {ms(h['max_answered_ms'])} ms)"
    failed = f"{n(h['failed'])} of {n(h['requests'])}"
    if h["failed"]:
        failed += f" ({breakdown(h['failures'])})"
    return figures, failed


def upload_time(u):
    if not u:
        return "no result", None
    if u["ok"] == u["count"]:
        return f"{u['wall_s']:.2f} s", u["wall_s"]
    return f"not done: {breakdown(u['failures'])} (limit {u['deadline_s']:.0f} s)", None


idle = load("idle-sample")
heads, heads_health, heads_sample = load("heads-attack"), load("heads-health"), load("heads-sample")
quiet, quiet_sample = load("quiet-upload"), load("quiet-sample")
bodies, bodies_upload, bodies_sample = load("bodies-attack"), load("bodies-upload"), load("bodies-sample")
many, many_sample = load("many-upload"), load("many-sample")
params = load("params") or {}

quiet_text, quiet_s = upload_time(quiet)
under_text, under_s = upload_time(bodies_upload)
if quiet_s and under_s:
    ratio = f"{under_s / quiet_s:.2f}"
elif quiet_s and bodies_upload and set(bodies_upload["failures"]) <= {"timed out", "did not end"}:
    ratio = f"> {bodies_upload['deadline_s'] / quiet_s:.0f} (not done within the limit)"
elif bodies_upload:
    ratio = "– (the upload failed)"
else:
    ratio = "–"
h_figures, h_failed = health(heads_health)
many_text, _ = upload_time(many)
if many and many["ok"]:
    many_text += f" (each: median {many['median_s']} s, slowest {many['max_s']} s; {many['ok']} of {many['count']} done)"
if many and many["ok"] and many["failures"]:
    many_text += f"; failed: {breakdown(many['failures'])}"


def threads(s):
    return "– (no server)" if not s or not s["samples"] else str(s["threads_peak"])


def deaths():
    try:
        with open(os.path.join(results, "deaths.txt")) as f:
            lines = [line.rsplit(" ", 1) for line in f.read().splitlines() if line]
    except OSError:
        return "none"
    def how(status):
        code = int(status)
        return f"killed by signal {code - 128}" if code > 128 else f"exit status {code}"
    return "; ".join(f"during {phase}: {how(status)}, started again" for phase, status in lines)


rows = [
    ("server ended", deaths(), "never"),
    ("idle: threads, RSS, descriptors", sample(idle), ""),
    (f"**1. trickling heads**: {n(params.get('heads'))} connections from 127.0.0.2, a byte every {params.get('interval')} s", "", ""),
    ("attack connections", attack(heads), "information"),
    (f"health from 127.0.0.3 (fresh connection every {params.get('period_ms')} ms, {params.get('probe_s')} s, "
     f"{params.get('health_timeout_s')} s limit each): p50 / p99 / max", h_figures, "p99 < 100 ms"),
    ("health requests failed or timed out", h_failed, "0"),
    ("server peak during the attack", sample(heads_sample), "RSS < 256 MiB"),
    (f"**2. slow bodies**: {n(params.get('bodies'))} tus PATCHes from 127.0.0.2, a byte every {params.get('interval')} s", "", ""),
    ("attack uploads", attack(bodies), "information"),
    (f"{params.get('upload_mib')} MiB upload from 127.0.0.3 (8 MiB PATCHes), quiet", quiet_text, ""),
    (f"{params.get('upload_mib')} MiB upload from 127.0.0.3 during the attack", under_text, ""),
    ("during / quiet", ratio, "≤ 1.5"),
    ("server peak during the attack", sample(bodies_sample), "RSS < 256 MiB"),
    (f"**3. threads** ({os.cpu_count()} cores)", "", ""),
    ("idle", threads(idle), ""),
    ("trickling heads (peak)", threads(heads_sample), ""),
    ("slow bodies (peak)", threads(bodies_sample), ""),
    (f"{params.get('many')} × {params.get('many_mib')} MiB uploads at once from {params.get('many_sources')} (peak)",
     threads(many_sample), "≤ 2 × cores + fixed pools"),
    ("the same: time, server peak", f"{many_text}; {sample(many_sample)}", ""),
    ("quiet upload (peak)", threads(quiet_sample), ""),
]
print(title)
print()
print("| | figure | target |")
print("|---|---|---|")
for label, figure, target in rows:
    print(f"| {label} | {figure} | {target} |")
