// The upload list of one page: merging of new files, the three-at-a-time scheduling, pause and
// resume, and the states each entry goes through. The transfer is injected, so the rules can be
// tested without a browser.
import { describeFailure, UploadFailure } from './failure.js';
import { RateMeter } from './rate.js';

export const MAX_BUSY = 3;

let nextId = 1;

function failureFrom(err) {
  return err instanceof UploadFailure ? err : new UploadFailure(0);
}

export class UploadQueue {
  // deps: send(entry, { signal, onProgress(bytes), onWait(reason) }) -> Promise, resolved when the
  //         server has the file, rejected with an UploadFailure (or an AbortError after abort);
  //       now() -> milliseconds, for the speed;
  //       onFinished(entry) after an entry is done.
  constructor(entries, deps) {
    this.entries = entries;
    this.deps = deps;
    this.controllers = new Map();
    this.meters = new Map();
  }

  // limit: the largest file the link takes, 0 for any size; a larger file is refused at once.
  add(items, serverFiles = [], limit = 0) {
    for (const { file, relativePath } of items) {
      const same = this.entries.find(
        (e) => e.relativePath === relativePath && e.size === file.size && e.lastModified === file.lastModified,
      );
      if (same) {
        if (same.status === 'error' || same.status === 'paused') {
          this.reset(same, limit);
          same.hint = 'resuming';
        }
        continue;
      }
      const known = serverFiles.find((f) => f.relative_path === relativePath && f.status !== 'complete');
      const entry = {
        id: nextId++,
        origin: 'local',
        file,
        relativePath,
        size: file.size,
        lastModified: file.lastModified,
        uploaded: 0,
        status: 'pending',
        wait: '',
        error: '',
        final: false,
        hint: known ? 'resuming' : '',
      };
      this.entries.push(entry);
      this.reset(this.entries[this.entries.length - 1], limit);
    }
    this.pump();
  }

  // Back to waiting, unless the file is over the limit.
  reset(entry, limit) {
    if (limit > 0 && entry.size > limit) {
      this.fail(entry, new UploadFailure(413, 'tooLarge'));
      return;
    }
    entry.status = 'pending';
    entry.error = '';
    entry.final = false;
  }

  fail(entry, failure) {
    const { key, final } = describeFailure(failure);
    entry.status = 'error';
    entry.wait = '';
    entry.error = key;
    entry.final = final;
  }

  busyCount() {
    return this.entries.filter((e) => e.status === 'running').length;
  }

  pump() {
    let busy = this.busyCount();
    for (const e of this.entries) {
      if (busy >= MAX_BUSY) break;
      if (e.status === 'pending') {
        busy++;
        this.start(e);
      }
    }
  }

  start(entry) {
    const controller = new AbortController();
    const meter = new RateMeter();
    this.controllers.set(entry.id, controller);
    this.meters.set(entry.id, meter);
    entry.status = 'running';
    entry.wait = '';
    const mine = () => this.controllers.get(entry.id) === controller;
    this.deps
      .send(entry, {
        signal: controller.signal,
        onProgress: (bytes) => {
          entry.uploaded = bytes;
          meter.add(bytes, this.deps.now());
        },
        onWait: (reason) => {
          entry.wait = reason;
          if (reason) meter.reset();
        },
      })
      .then(
        () => {
          if (!mine()) return;
          this.release(entry);
          entry.status = 'done';
          entry.uploaded = entry.size;
          entry.wait = '';
          entry.hint = '';
          this.deps.onFinished(entry);
          this.pump();
        },
        (err) => {
          if (!mine() || controller.signal.aborted) return;
          this.release(entry);
          this.fail(entry, failureFrom(err));
          this.pump();
        },
      );
  }

  release(entry) {
    this.controllers.delete(entry.id);
    this.meters.delete(entry.id);
  }

  abort(entry) {
    const controller = this.controllers.get(entry.id);
    this.release(entry);
    if (controller) controller.abort();
  }

  pause(entry) {
    if (entry.status !== 'running' && entry.status !== 'pending') return;
    this.abort(entry);
    entry.status = 'paused';
    entry.wait = '';
    this.pump();
  }

  resume(entry) {
    if (entry.status !== 'paused') return;
    entry.status = 'pending';
    this.pump();
  }

  retry(entry) {
    if (entry.status !== 'error' || entry.final) return;
    entry.status = 'pending';
    entry.error = '';
    this.pump();
  }

  retryAll() {
    for (const e of this.entries) {
      if (e.status === 'error' && !e.final) {
        e.status = 'pending';
        e.error = '';
      }
    }
    this.pump();
  }

  remove(entry) {
    this.abort(entry);
    const i = this.entries.findIndex((e) => e.id === entry.id);
    if (i >= 0) this.entries.splice(i, 1);
    this.pump();
  }

  // Stops and drops every entry not done yet; their stored upload URLs stay, so dropping the same
  // files again continues them.
  cancelAll() {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const e = this.entries[i];
      if (e.status !== 'done') {
        this.abort(e);
        this.entries.splice(i, 1);
      }
    }
  }

  // Drops the finished entries and gives their paths.
  clearDone() {
    const paths = [];
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const e = this.entries[i];
      if (e.status === 'done') {
        paths.push(e.relativePath);
        this.entries.splice(i, 1);
      }
    }
    return paths;
  }

  // Bytes per second of one entry, or of all together.
  speed(entry, now) {
    const meter = this.meters.get(entry.id);
    return meter && entry.status === 'running' && !entry.wait ? meter.rate(now) : 0;
  }

  totalSpeed(now) {
    return this.entries.reduce((sum, e) => sum + this.speed(e, now), 0);
  }
}

// The server's record of each path: the newest, as the server lists oldest first.
function latestByPath(serverFiles) {
  const map = new Map();
  for (const f of serverFiles) map.set(f.relative_path, f);
  return map;
}

// Busy entries first, then those that need a look, then waiting ones, finished ones last; the order
// among equals stays.
const RANK = { running: 0, error: 1, paused: 2, pending: 3, uploading: 4, corrupt: 4, done: 5, complete: 5 };

// Rows of the list: the server's files that no local entry covers (without the hidden finished
// ones), then the local entries, busy ones first. A finished local entry counts as verified once the
// server's newest record of its path says so.
export function mergedList(serverFiles, entries, hidden = new Set()) {
  const local = new Set(entries.map((e) => e.relativePath));
  const latest = latestByPath(serverFiles);
  const rows = [];
  serverFiles.forEach((f, i) => {
    if (local.has(f.relative_path) || (f.status === 'complete' && hidden.has(f.relative_path))) return;
    const item = {
      origin: 'server',
      id: `s:${i}`,
      relativePath: f.relative_path,
      size: f.size,
      status: f.status,
      uploaded: f.status === 'complete' ? f.size : 0,
    };
    rows.push({ item, verified: !!f.verified });
  });
  for (const e of entries) {
    const record = latest.get(e.relativePath);
    rows.push({ item: e, verified: e.status === 'done' && !!record && record.status === 'complete' && !!record.verified });
  }
  return rows
    .map((row, i) => ({ row, i }))
    .sort((a, b) => RANK[a.row.item.status] - RANK[b.row.item.status] || a.i - b.i)
    .map(({ row }) => row);
}

export function uncoveredIncomplete(serverFiles, entries) {
  const local = new Set(entries.map((e) => e.relativePath));
  return serverFiles.filter((f) => f.status !== 'complete' && !local.has(f.relative_path)).length;
}

export function percentOf(item) {
  if (!item.size) return item.status === 'done' || item.status === 'complete' ? 100 : 0;
  return Math.min(100, Math.floor((item.uploaded / item.size) * 100));
}

// The badge of one row: a text key, an optional title key, a colour, the percentage, and whether it
// is a retry button.
export function badgeOf({ item, verified }) {
  const finished = item.status === 'done' || item.status === 'complete';
  if (finished && verified) return { key: 'uploadList.verified', title: 'uploadList.verifiedTitle', cls: 'success' };
  if (finished) return { key: 'uploadList.done', cls: 'success' };
  if (item.status === 'corrupt') return { key: 'uploadList.corrupt', title: 'uploadList.corruptTitle', cls: 'danger' };
  if (item.status === 'error' && item.final) return { key: 'upload.badge.refused', cls: 'danger' };
  if (item.status === 'error') return { key: 'uploadList.retry', cls: 'danger', retry: true };
  if (item.status === 'running' && item.wait) return { key: `upload.badge.${item.wait}`, cls: 'warning' };
  if (item.status === 'running') return { key: 'uploadList.running', cls: 'primary', percent: percentOf(item) };
  if (item.status === 'paused') return { key: 'upload.badge.paused', cls: 'secondary' };
  if (item.origin === 'server') return { key: 'uploadList.incomplete', cls: 'warning' };
  return { key: 'uploadList.waiting', cls: 'secondary' };
}

// The overall state of this visit's files: counts, bytes and whether all of them have arrived.
export function summaryOf(entries) {
  const counts = { done: 0, running: 0, pending: 0, paused: 0, error: 0, retryable: 0, waiting: 0 };
  let sent = 0;
  let size = 0;
  for (const e of entries) {
    counts[e.status]++;
    if (e.status === 'error' && !e.final) counts.retryable++;
    if (e.status === 'running' && e.wait) counts.waiting++;
    sent += e.status === 'done' ? e.size : e.uploaded;
    size += e.size;
  }
  const total = entries.length;
  const percent = size > 0 ? Math.min(100, Math.floor((sent / size) * 100)) : total > 0 && counts.done === total ? 100 : 0;
  return { counts, total, sent, size, remaining: size - sent, percent, allDone: total > 0 && counts.done === total };
}
