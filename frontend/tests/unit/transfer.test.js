import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { UploadFailure } from '../../src/upload/failure.js';
import { ResumeStore, resumeKey } from '../../src/upload/resume.js';
import { CHUNK_SIZE, MAX_MISMATCHES, MAX_SERVER_FAULTS, sendFile, sha256Base64 } from '../../src/upload/transfer.js';

const ORIGIN = 'http://upload.test';
const TOKEN = 'tok';

class MemoryStorage {
  constructor() {
    this.map = new Map();
  }
  get length() {
    return this.map.size;
  }
  key(i) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}

// A File that records each read: reads holds the offset of every slice read with arrayBuffer(), opens
// the offset of every stream opened (streams: true gives the file the byte streams Chromium's have),
// streamed the bytes read from streams. failAt makes the read at that offset fail as Chromium's does
// for a file changed on disk.
function fakeFile(size, { name = 'a.bin', failAt = -1, streams = false } = {}) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7 + 3) & 0xff;
  const file = { name, type: '', size, lastModified: 1700000000000, bytes, reads: [], opens: [], streamed: 0, changed: false };
  // A change on disk: the bytes differ from then on, and every later read fails.
  file.change = (at) => {
    bytes[at] ^= 0xff;
    file.changed = true;
  };
  const unreadable = (pos) => file.changed || (failAt >= pos.from && failAt < pos.to);
  const byteReader = (start, end) => {
    let pos = start;
    return {
      async read(view) {
        if (unreadable({ from: pos, to: pos + view.byteLength })) throw new DOMException('changed', 'NotReadableError');
        // Pieces of at most 1 MiB, as a real stream hands them out.
        const n = Math.min(view.byteLength, end - pos, 2 ** 20);
        const out = new Uint8Array(view.buffer, view.byteOffset, n);
        out.set(bytes.subarray(pos, pos + n));
        pos += n;
        file.streamed += n;
        return { done: n === 0, value: out };
      },
      cancel: async () => {},
    };
  };
  file.slice = (start, end = size) => {
    const part = {
      // What the browser sends when the part is a request body: the file as it is when it is sent.
      sent: () => bytes.slice(start, end),
      async arrayBuffer() {
        file.reads.push(start);
        if (unreadable({ from: start, to: start + 1 })) throw new DOMException('changed', 'NotReadableError');
        return bytes.slice(start, end).buffer;
      },
    };
    if (streams) {
      part.stream = () => {
        file.opens.push(start);
        return { getReader: ({ mode }) => (mode === 'byob' ? byteReader(start, end) : null) };
      };
    }
    return part;
  };
  return file;
}

// A tus server in memory that checks Upload-Checksum as the real one does. answer(req) may return a
// status (and text) to send instead of the normal answer, for faults.
function fakeServer({ answer = () => null } = {}) {
  const uploads = new Map();
  const log = [];
  let next = 1;
  const reply = (status, headers = {}, text = '') => ({ status, header: (n) => headers[n] ?? null, text });
  async function request({ method, url, headers, body, onSent }) {
    const req = { method, path: new URL(url).pathname, offset: headers['Upload-Offset'], checksum: headers['Upload-Checksum'] };
    log.push(req);
    const forced = answer(req, log);
    if (forced) return reply(forced.status, {}, forced.text || '');
    if (method === 'POST') {
      const id = `/api/v1/upload/tus/${String(next++).padStart(32, '0')}`;
      uploads.set(id, { length: Number(headers['Upload-Length']), data: [], offset: 0 });
      return reply(201, { Location: `${ORIGIN}${id}` });
    }
    const up = uploads.get(req.path);
    if (!up) return reply(404, {}, 'not found');
    if (method === 'HEAD') return reply(200, { 'Upload-Offset': String(up.offset), 'Upload-Length': String(up.length) });
    if (Number(req.offset) !== up.offset) return reply(409);
    const chunk = body.sent();
    if (onSent) onSent(chunk.length);
    const want = createHash('sha256').update(chunk).digest('base64');
    if (req.checksum !== `sha256 ${want}`) return reply(460, {}, 'ERR_CHECKSUM_MISMATCH: mismatch\n');
    up.data.push(chunk);
    up.offset += chunk.length;
    return reply(204, { 'Upload-Offset': String(up.offset) });
  }
  const received = (path) => Buffer.concat((uploads.get(path)?.data || []).map((c) => Buffer.from(c)));
  return { request, log, uploads, received };
}

function setup({ size = 2 * CHUNK_SIZE + 1000, file = fakeFile(size), server = fakeServer(), online = () => true } = {}) {
  const storage = new MemoryStorage();
  const store = new ResumeStore(storage);
  const waits = [];
  const states = [];
  const progress = [];
  const io = {
    request: server.request,
    digest: sha256Base64,
    store,
    wait: async (ms) => waits.push(ms),
    isOnline: online,
    origin: ORIGIN,
  };
  const job = {
    file,
    token: TOKEN,
    relativePath: `dir/${file.name}`,
    onProgress: (b) => progress.push(b),
    onWait: (r) => states.push(r),
  };
  const key = resumeKey(TOKEN, job.relativePath, file);
  return { file, server, storage, store, io, job, waits, states, progress, key, run: () => sendFile(job, io) };
}

const methods = (log) => log.map((r) => r.method);

describe('one pass over a file read as streams', () => {
  it('reads every slice once, each from a stream of its own', async () => {
    const s = setup({ file: fakeFile(2 * CHUNK_SIZE + 1000, { streams: true }) });
    await s.run();
    expect(methods(s.server.log)).toEqual(['POST', 'PATCH', 'PATCH', 'PATCH']);
    expect(s.file.opens).toEqual([0, CHUNK_SIZE, 2 * CHUNK_SIZE]);
    expect(s.file.streamed).toBe(s.file.size);
    expect(s.file.reads).toEqual([]);
    expect(s.server.received(s.server.log[1].path).equals(Buffer.from(s.file.bytes))).toBe(true);
  });

  it('reads from the server offset on when it resumes', async () => {
    const s = setup({ file: fakeFile(3 * CHUNK_SIZE, { streams: true }) });
    s.server.uploads.set('/api/v1/upload/tus/x', { length: s.file.size, data: [s.file.bytes.slice(0, CHUNK_SIZE)], offset: CHUNK_SIZE });
    s.store.save(s.key, { token: TOKEN, relativePath: s.job.relativePath, file: s.file, uploadUrl: `${ORIGIN}/api/v1/upload/tus/x` });
    await s.run();
    expect(s.file.opens).toEqual([CHUNK_SIZE, 2 * CHUNK_SIZE]);
    expect(s.file.streamed).toBe(2 * CHUNK_SIZE);
    expect(s.server.received('/api/v1/upload/tus/x').equals(Buffer.from(s.file.bytes))).toBe(true);
  });

  it('reads a refused slice again, keeping the slice read ahead', async () => {
    let refused = false;
    const server = fakeServer({
      answer: (req) => {
        if (req.method !== 'PATCH' || req.offset !== String(CHUNK_SIZE) || refused) return null;
        refused = true;
        return { status: 460, text: 'ERR_CHECKSUM_MISMATCH: x\n' };
      },
    });
    const s = setup({ server, file: fakeFile(4 * CHUNK_SIZE, { streams: true }) });
    await s.run();
    expect(s.file.opens).toEqual([0, CHUNK_SIZE, 2 * CHUNK_SIZE, CHUNK_SIZE, 3 * CHUNK_SIZE]);
    expect(s.file.streamed).toBe(5 * CHUNK_SIZE);
    expect(server.received(server.log[1].path).equals(Buffer.from(s.file.bytes))).toBe(true);
  });

  it('fails with "changed" when a slice cannot be read', async () => {
    const s = setup({ file: fakeFile(3 * CHUNK_SIZE, { streams: true, failAt: CHUNK_SIZE + 5 }) });
    const err = await s.run().catch((e) => e);
    expect(err).toMatchObject({ code: 'changed' });
    expect(methods(s.server.log)).toEqual(['POST', 'PATCH']);
  });
});

describe('one pass over the file', () => {
  it('creates the upload, then reads and sends each slice once with its checksum', async () => {
    const s = setup();
    await s.run();
    expect(methods(s.server.log)).toEqual(['POST', 'PATCH', 'PATCH', 'PATCH']);
    expect(s.file.reads).toEqual([0, CHUNK_SIZE, 2 * CHUNK_SIZE]);
    expect(s.server.log.slice(1).map((r) => r.offset)).toEqual(['0', String(CHUNK_SIZE), String(2 * CHUNK_SIZE)]);
    const path = s.server.log[1].path;
    expect(s.server.received(path).equals(Buffer.from(s.file.bytes))).toBe(true);
    expect(s.progress.at(-1)).toBe(s.file.size);
    expect(s.storage.length).toBe(0);
  });

  it('keeps the upload URL while the file is on its way', async () => {
    const s = setup({
      server: fakeServer({ answer: (req) => (req.method === 'PATCH' && req.offset === String(CHUNK_SIZE) ? { status: 403 } : null) }),
    });
    await expect(s.run()).rejects.toMatchObject({ status: 403 });
    expect(s.store.find(s.key, TOKEN, s.job.relativePath)).toBe(`${ORIGIN}${s.server.log[1].path}`);
  });

  it('creates an empty file without reading or sending data', async () => {
    const s = setup({ size: 0 });
    await s.run();
    expect(methods(s.server.log)).toEqual(['POST']);
    expect(s.file.reads).toEqual([]);
  });

  it('sends the metadata the server admits by, and no whole-file checksum', async () => {
    const seen = [];
    const s = setup();
    const inner = s.io.request;
    s.io.request = (r) => {
      seen.push(r.headers);
      return inner(r);
    };
    await s.run();
    const meta = Object.fromEntries(
      seen[0]['Upload-Metadata'].split(',').map((kv) => {
        const [k, v] = kv.split(' ');
        return [k, Buffer.from(v, 'base64').toString('utf8')];
      }),
    );
    expect(meta).toEqual({ token: TOKEN, filename: 'a.bin', relativePath: 'dir/a.bin', filetype: 'application/octet-stream' });
    expect(seen[0]['Upload-Length']).toBe(String(s.file.size));
    expect(seen.every((h) => h['Tus-Resumable'] === '1.0.0')).toBe(true);
  });
});

describe('resuming', () => {
  it('continues a stored upload from the server offset, without reading what was sent', async () => {
    let dropped = false;
    const drop = (req) => {
      if (req.method !== 'PATCH' || req.offset !== String(CHUNK_SIZE) || dropped) return null;
      dropped = true;
      return { status: 0 };
    };
    const s = setup({ server: fakeServer({ answer: drop }), online: () => false });
    s.io.wait = async () => {
      throw new DOMException('aborted', 'AbortError');
    };
    await expect(s.run()).rejects.toMatchObject({ name: 'AbortError' });
    // The page is reloaded: the same file again, with the same browser storage.
    const again = setup({ file: fakeFile(s.file.size), server: s.server });
    again.io.store = s.store;
    s.server.log.length = 0;
    await again.run();
    expect(methods(s.server.log)).toEqual(['HEAD', 'PATCH', 'PATCH']);
    expect(again.file.reads).toEqual([CHUNK_SIZE, 2 * CHUNK_SIZE]);
    expect(again.progress[0]).toBe(CHUNK_SIZE);
    const path = s.server.log[0].path;
    expect(s.server.received(path).equals(Buffer.from(again.file.bytes))).toBe(true);
    expect(s.storage.length).toBe(0);
  });

  it.each([
    ['the server no longer knows the upload', 404],
    ['the server has dropped it', 410],
  ])('starts anew when %s', async (_, status) => {
    const s = setup({ server: fakeServer({ answer: (req) => (req.method === 'HEAD' ? { status } : null) }) });
    s.store.save(s.key, { token: TOKEN, relativePath: s.job.relativePath, file: s.file, uploadUrl: `${ORIGIN}/api/v1/upload/tus/${'f'.repeat(32)}` });
    await s.run();
    expect(methods(s.server.log)).toEqual(['HEAD', 'POST', 'PATCH', 'PATCH', 'PATCH']);
    expect(s.file.reads).toEqual([0, CHUNK_SIZE, 2 * CHUNK_SIZE]);
  });

  it('starts anew when the stored upload has another length', async () => {
    const s = setup();
    s.server.uploads.set('/api/v1/upload/tus/x', { length: 10, data: [], offset: 0 });
    s.store.save(s.key, { token: TOKEN, relativePath: s.job.relativePath, file: s.file, uploadUrl: `${ORIGIN}/api/v1/upload/tus/x` });
    await s.run();
    expect(methods(s.server.log)).toEqual(['HEAD', 'POST', 'PATCH', 'PATCH', 'PATCH']);
  });
});

describe('the stored upload of a file', () => {
  const file = { name: 'a.txt', size: 5, lastModified: 1700000000000 };
  const stored = new ResumeStore(new MemoryStorage());
  const key = resumeKey('tokA', 'x/a.txt', file);
  stored.save(key, { token: 'tokA', relativePath: 'x/a.txt', file, uploadUrl: 'http://h/u/1' });

  it.each([
    ['another link', 'tokB', 'x/a.txt', file],
    ['a token that extends the other', 'tokA|x', 'a.txt', file],
    ['another folder', 'tokA', 'y/a.txt', file],
    ['another size', 'tokA', 'x/a.txt', { ...file, size: 6 }],
    ['another modification time', 'tokA', 'x/a.txt', { ...file, lastModified: 1 }],
  ])('is not found for %s', (_, token, path, f) => {
    expect(stored.find(resumeKey(token, path, f), token, path)).toBe(null);
  });

  it('is found for the same link, path, size and time', () => {
    expect(stored.find(resumeKey('tokA', 'x/a.txt', { ...file }), 'tokA', 'x/a.txt')).toBe('http://h/u/1');
  });

  it('is never taken from an entry that names another link or path', () => {
    const storage = new MemoryStorage();
    const store = new ResumeStore(storage);
    store.save(key, { token: 'tokB', relativePath: 'x/a.txt', file, uploadUrl: 'http://h/u/2' });
    expect(store.find(key, 'tokA', 'x/a.txt')).toBe(null);
    storage.setItem(key, 'not json');
    expect(store.find(key, 'tokA', 'x/a.txt')).toBe(null);
  });

  it('drops the entries of earlier page versions and keeps the others', () => {
    const storage = new MemoryStorage();
    storage.setItem('tus::tus-br-a.txt-text/plain-5-1-http://h/::1', '{}');
    storage.setItem('tus::uploader-v2|tokA|a.txt|5|1|abc::2', '{}');
    storage.setItem('uploader.lang', 'de');
    const store = new ResumeStore(storage);
    store.save(key, { token: 'tokA', relativePath: 'x/a.txt', file, uploadUrl: 'http://h/u/1' });
    store.dropOutdated();
    expect([...storage.map.keys()]).toEqual(['uploader.lang', key]);
  });

  it('works without storage', () => {
    const store = new ResumeStore(null);
    store.save(key, { token: 'tokA', relativePath: 'x/a.txt', file, uploadUrl: 'u' });
    expect(store.find(key, 'tokA', 'x/a.txt')).toBe(null);
  });
});

describe('checksum mismatches', () => {
  it('reads and sends only the refused slice again', async () => {
    let refused = false;
    const server = fakeServer({
      answer: (req) => {
        if (req.method === 'PATCH' && req.offset === String(CHUNK_SIZE) && !refused) {
          refused = true;
          return { status: 460, text: 'ERR_CHECKSUM_MISMATCH: x\n' };
        }
        return null;
      },
    });
    const s = setup({ server });
    await s.run();
    expect(methods(server.log)).toEqual(['POST', 'PATCH', 'PATCH', 'HEAD', 'PATCH', 'PATCH']);
    // The slice after the refused one was read ahead once and is not read again.
    expect(s.file.reads).toEqual([0, CHUNK_SIZE, 2 * CHUNK_SIZE, CHUNK_SIZE]);
    expect(server.received(server.log[1].path).equals(Buffer.from(s.file.bytes))).toBe(true);
  });

  it('gives up after a bounded number of tries and keeps the upload for a later retry', async () => {
    const server = fakeServer({
      answer: (req) => (req.method === 'PATCH' && req.offset === String(CHUNK_SIZE) ? { status: 460, text: 'ERR_CHECKSUM_MISMATCH: x\n' } : null),
    });
    const s = setup({ server });
    const err = await s.run().catch((e) => e);
    expect(err).toBeInstanceOf(UploadFailure);
    expect(err.status).toBe(460);
    expect(server.log.filter((r) => r.method === 'PATCH' && r.offset === String(CHUNK_SIZE))).toHaveLength(MAX_MISMATCHES + 1);
    expect(s.store.find(s.key, TOKEN, s.job.relativePath)).not.toBe(null);
  });

  it('ends as corrupt when the server dropped the whole upload for a mismatch', async () => {
    const server = fakeServer();
    const inner = server.request;
    server.request = async (req) => {
      const res = await inner(req);
      // The last slice arrives, and the whole file does not match what was announced at creation.
      if (req.method === 'PATCH' && res.status === 204 && Number(res.header('Upload-Offset')) === 2 * CHUNK_SIZE + 1000) {
        server.uploads.clear();
        return { status: 460, header: () => null, text: 'ERR_CHECKSUM_MISMATCH: x\n' };
      }
      return res;
    };
    const s = setup({ server });
    s.io.request = server.request;
    const err = await s.run().catch((e) => e);
    expect(err).toMatchObject({ status: 460 });
    expect(methods(server.log).slice(-2)).toEqual(['PATCH', 'HEAD']);
    expect(s.storage.length).toBe(0);
  });

  it('sends the digest of the slice in standard base64', async () => {
    const data = new TextEncoder().encode('abc');
    expect(await sha256Base64(data.buffer)).toBe('ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=');
  });
});

describe('a file that changes on disk', () => {
  it('fails with "changed" at the slice that cannot be read, and sends nothing of it', async () => {
    const s = setup({ file: fakeFile(2 * CHUNK_SIZE + 5, { failAt: CHUNK_SIZE }) });
    const err = await s.run().catch((e) => e);
    expect(err).toMatchObject({ code: 'changed' });
    expect(methods(s.server.log)).toEqual(['POST', 'PATCH']);
  });
});

describe('a file that changes between reading and sending', () => {
  it('is refused by its checksum, and the read of the slice again fails', async () => {
    const file = fakeFile(2 * CHUNK_SIZE, { streams: true });
    const server = fakeServer();
    const inner = server.request;
    // The file changes on disk after the page read its second slice, before the browser sends it.
    server.request = (req) => {
      if (req.method === 'PATCH' && req.headers['Upload-Offset'] === String(CHUNK_SIZE)) file.change(CHUNK_SIZE);
      return inner(req);
    };
    const s = setup({ file, server });
    const err = await s.run().catch((e) => e);
    expect(err).toMatchObject({ code: 'changed' });
    expect(server.log.map((r) => `${r.method} ${r.offset ?? ''}`.trim())).toEqual(['POST', 'PATCH 0', `PATCH ${CHUNK_SIZE}`, 'HEAD']);
    expect(server.log[2].checksum).not.toBe(null);
  });
});

describe('network and server faults', () => {
  it('waits for the network when the browser is offline, then goes on from the server offset', async () => {
    let offline = false;
    let drops = 0;
    const server = fakeServer({
      answer: (req) => {
        if (req.method === 'PATCH' && req.offset === String(CHUNK_SIZE) && drops === 0) {
          drops++;
          offline = true;
          return { status: 0 };
        }
        return null;
      },
    });
    const s = setup({ server, online: () => !offline });
    s.io.wait = async (ms) => {
      s.waits.push(ms);
      offline = false;
    };
    await s.run();
    expect(s.waits).toEqual([Infinity]);
    expect(s.states).toEqual(['offline', '']);
    expect(methods(server.log)).toEqual(['POST', 'PATCH', 'PATCH', 'HEAD', 'PATCH', 'PATCH']);
    expect(s.progress).toContain(CHUNK_SIZE);
  });

  it.each([
    ['without an answer while online', 0],
    ['while the rate limit refuses', 429],
  ])('keeps trying %s, waiting longer each time', async (_, status) => {
    let drops = 0;
    const server = fakeServer({ answer: (req) => (req.method === 'POST' && drops++ < 7 ? { status } : null) });
    const s = setup({ server, size: 10 });
    await s.run();
    expect(s.waits).toEqual([1000, 3000, 5000, 10000, 30000, 30000, 30000]);
    expect(s.states).toEqual(['retry', 'retry', 'retry', 'retry', 'retry', 'retry', 'retry', '']);
  });

  it.each([
    ['a passing server fault', [503], 'done'],
    ['a locked upload', [423, 423], 'done'],
    ['server faults in a row', Array(MAX_SERVER_FAULTS + 1).fill(500), 500],
  ])('%s', async (_, statuses, outcome) => {
    const queue = [...statuses];
    const server = fakeServer({ answer: (req) => (req.method === 'PATCH' && queue.length ? { status: queue.shift() } : null) });
    const s = setup({ server });
    const result = await s.run().then(() => 'done', (e) => e.status);
    expect(result).toBe(outcome);
  });

  it.each([
    ['a switched-off link', 403, 'ERR_LINK_DISABLED: Upload-Link wurde deaktiviert.\n', 'ERR_LINK_DISABLED'],
    ['a file too large', 413, 'ERR_TOO_LARGE: Datei ist größer als erlaubt (5 Bytes).\n', 'ERR_TOO_LARGE'],
    ['a refused name', 400, 'ERR_INVALID_PATH: Ungültiger Dateiname.\n', 'ERR_INVALID_PATH'],
    ['a blocked address', 403, '{"error":"gesperrt"}', ''],
  ])('a creation refused for %s ends at once with status and code', async (_, status, text, code) => {
    const server = fakeServer({ answer: (req) => (req.method === 'POST' ? { status, text } : null) });
    const s = setup({ server });
    const err = await s.run().catch((e) => e);
    expect(err).toMatchObject({ status, code });
    expect(server.log).toHaveLength(1);
  });

  it('stops when aborted', async () => {
    const controller = new AbortController();
    const s = setup();
    s.job.signal = controller.signal;
    const inner = s.io.request;
    s.io.request = async (r) => {
      const res = await inner(r);
      if (r.method === 'PATCH') controller.abort();
      if (r.signal && r.signal.aborted) throw new DOMException('aborted', 'AbortError');
      return res;
    };
    await expect(s.run()).rejects.toMatchObject({ name: 'AbortError' });
    expect(methods(s.server.log)).toEqual(['POST', 'PATCH']);
  });
});
