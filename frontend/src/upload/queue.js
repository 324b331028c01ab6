// The upload list of one page: merging of new files, the three-at-a-time scheduling, and the
// states each entry goes through. Hashing and transfer are injected, so the rules can be tested
// without a browser.

export const MAX_BUSY = 3;

const BUSY = new Set(['hashing', 'running']);

export function errorKeyForStatus(status) {
  const known = [403, 404, 410, 413, 429, 460, 507];
  return known.includes(status) ? `uploadList.err${status}` : 'uploadList.errOther';
}

let nextId = 1;

export class UploadQueue {
  // deps: hash(file, onProgress, signal) -> Promise<hex>;
  //       startUpload(entry, { onProgress(bytes), onSuccess(), onError(status) }) -> { abort() };
  //       onAllDone() when every local entry has finished.
  constructor(entries, deps) {
    this.entries = entries;
    this.deps = deps;
    this.handles = new Map();
  }

  add(items, serverFiles = []) {
    for (const { file, relativePath } of items) {
      const same = this.entries.find(
        (e) => e.relativePath === relativePath && e.size === file.size && e.lastModified === file.lastModified,
      );
      if (same) {
        if (same.status === 'error') {
          same.status = 'pending';
          same.error = '';
          same.hint = 'resuming';
        }
        continue;
      }
      const known = serverFiles.find((f) => f.relative_path === relativePath && f.status !== 'complete');
      this.entries.push({
        id: nextId++,
        origin: 'local',
        file,
        relativePath,
        size: file.size,
        lastModified: file.lastModified,
        uploaded: 0,
        status: 'pending',
        error: '',
        hint: known ? 'resuming' : '',
        checksum: '',
        hashProgress: 0,
        verified: false,
      });
    }
    this.pump();
  }

  busyCount() {
    return this.entries.filter((e) => BUSY.has(e.status)).length;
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

  async start(entry) {
    const controller = new AbortController();
    const handle = { controller, upload: null };
    this.handles.set(entry.id, handle);
    if (!entry.checksum) {
      entry.status = 'hashing';
      entry.hashProgress = 0;
      try {
        entry.checksum = await this.deps.hash(entry.file, (p) => (entry.hashProgress = p), controller.signal);
      } catch {
        // The file still goes out, just without a checksum to verify against.
        entry.checksum = '';
      }
      if (controller.signal.aborted || this.handles.get(entry.id) !== handle) return;
    }
    entry.status = 'running';
    handle.upload = this.deps.startUpload(entry, {
      onProgress: (bytes) => {
        entry.uploaded = bytes;
      },
      onSuccess: () => {
        entry.status = 'done';
        entry.uploaded = entry.size;
        entry.verified = entry.checksum !== '';
        entry.hint = '';
        this.finish(entry, handle);
      },
      onError: (status) => {
        entry.status = 'error';
        entry.error = errorKeyForStatus(status);
        this.finish(entry, handle);
      },
    });
  }

  finish(entry, handle) {
    if (this.handles.get(entry.id) === handle && entry.status === 'error') this.handles.delete(entry.id);
    this.pump();
    const local = this.entries;
    if (local.length > 0 && local.every((e) => e.status === 'done') && this.deps.onAllDone) this.deps.onAllDone();
  }

  abort(entry) {
    const handle = this.handles.get(entry.id);
    this.handles.delete(entry.id);
    if (!handle) return;
    handle.controller.abort();
    if (handle.upload) handle.upload.abort();
  }

  retry(entry) {
    if (entry.status !== 'error') return;
    entry.status = 'pending';
    entry.error = '';
    this.pump();
  }

  retryAll() {
    for (const e of this.entries) {
      if (e.status === 'error') {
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

  clearDone() {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const e = this.entries[i];
      if (e.status === 'done') {
        this.abort(e);
        this.entries.splice(i, 1);
      }
    }
  }
}

// The server's files that no local entry covers, then the local entries.
export function mergedList(serverFiles, entries) {
  const local = new Set(entries.map((e) => e.relativePath));
  const server = serverFiles
    .filter((f) => !local.has(f.relative_path))
    .map((f) => ({
      origin: 'server',
      id: `s:${f.relative_path}`,
      relativePath: f.relative_path,
      size: f.size,
      status: f.status,
      verified: !!f.verified,
      checksum: f.checksum || '',
      uploaded: f.status === 'complete' ? f.size : 0,
    }));
  return [...server, ...entries];
}

export function uncoveredIncomplete(serverFiles, entries) {
  const local = new Set(entries.map((e) => e.relativePath));
  return serverFiles.filter((f) => f.status !== 'complete' && !local.has(f.relative_path)).length;
}

function percentOf(item) {
  if (item.status === 'hashing') return Math.floor(item.hashProgress * 100);
  if (!item.size) return 100;
  return Math.min(100, Math.floor((item.uploaded / item.size) * 100));
}

// The badge of one list entry: a text key, an optional title key, a colour and the percentage.
export function badgeOf(item) {
  const finished = item.status === 'done' || item.status === 'complete';
  if (finished && item.verified) return { key: 'uploadList.verified', title: 'uploadList.verifiedTitle', cls: 'success' };
  if (finished) return { key: 'uploadList.done', cls: 'success' };
  if (item.status === 'corrupt') return { key: 'uploadList.corrupt', title: 'uploadList.corruptTitle', cls: 'danger' };
  if (item.status === 'error') return { key: 'uploadList.retry', cls: 'danger', retry: true };
  if (item.status === 'hashing') return { key: 'uploadList.hashing', cls: 'info', percent: percentOf(item) };
  if (item.status === 'running') return { key: 'uploadList.running', cls: 'primary', percent: percentOf(item) };
  if (item.origin === 'server') return { key: 'uploadList.incomplete', cls: 'warning' };
  return { key: 'uploadList.waiting', cls: 'secondary' };
}

// The bar of one entry: checksum progress while hashing, else uploaded over size.
export function itemPercent(item) {
  return percentOf(item);
}

export function totals(list) {
  let sent = 0;
  let size = 0;
  const counts = { done: 0, hashing: 0, running: 0, pending: 0, error: 0 };
  for (const item of list) {
    sent += item.uploaded || 0;
    size += item.size || 0;
    if (item.status === 'done' || item.status === 'complete') counts.done++;
    else if (item.status in counts) counts[item.status]++;
  }
  const percent = size > 0 ? Math.floor((sent / size) * 100) : list.length > 0 && counts.done === list.length ? 100 : 0;
  return { percent: Math.min(100, percent), failed: counts.error > 0, counts, total: list.length };
}
