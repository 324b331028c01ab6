import { describe, expect, it } from 'vitest';
import { badgeOf, errorKeyForStatus, mergedList, totals, uncoveredIncomplete, UploadQueue } from '../../src/upload/queue.js';
import { shouldRetry } from '../../src/upload/tus.js';

const file = (name, size = 10, lastModified = 1) => ({ name, size, lastModified });
const item = (name, size, lastModified) => ({ file: file(name, size, lastModified), relativePath: name });

// A queue whose hashing and uploads are held open until the test settles them.
function harness() {
  const hashes = [];
  const uploads = [];
  let allDone = 0;
  const entries = [];
  const queue = new UploadQueue(entries, {
    hash: (f, onProgress) =>
      new Promise((resolve, reject) => hashes.push({ name: f.name, resolve, reject, onProgress })),
    startUpload: (entry, handlers) => {
      const u = { entry, ...handlers, aborted: false, abort() { u.aborted = true; } };
      uploads.push(u);
      return u;
    },
    onAllDone: () => allDone++,
  });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { queue, entries, hashes, uploads, tick, allDone: () => allDone };
}

describe('merging', () => {
  it('adds the same file once and restarts a failed one with the resuming hint', async () => {
    const h = harness();
    h.queue.add([item('a.txt', 5, 7)]);
    h.queue.add([item('a.txt', 5, 7)]);
    expect(h.entries).toHaveLength(1);
    h.hashes[0].resolve('f'.repeat(64));
    await h.tick();
    h.uploads[0].onError(500);
    expect(h.entries[0].status).toBe('error');
    expect(h.entries[0].hint).toBe('');
    h.queue.add([item('a.txt', 5, 7)]);
    expect(h.entries).toHaveLength(1);
    expect(h.entries[0].hint).toBe('resuming');
    // Restarted without hashing again: the checksum is kept.
    expect(h.entries[0].status).toBe('running');
    expect(h.uploads).toHaveLength(2);
  });

  it.each([
    ['different size', item('a.txt', 6, 7)],
    ['different modification time', item('a.txt', 5, 8)],
    ['different path', item('b/a.txt', 5, 7)],
  ])('a file with a %s is a new entry', (_, other) => {
    const h = harness();
    h.queue.add([item('a.txt', 5, 7), other]);
    expect(h.entries).toHaveLength(2);
  });

  it('marks a new entry as resuming when the server knows an incomplete file of that path', () => {
    const h = harness();
    const server = [
      { relative_path: 'x/half.bin', status: 'uploading', size: 9 },
      { relative_path: 'x/done.bin', status: 'complete', size: 9 },
    ];
    h.queue.add([item('x/half.bin'), item('x/done.bin')], server);
    expect(h.entries.map((e) => e.hint)).toEqual(['resuming', '']);
  });
});

describe('scheduling', () => {
  it('runs at most three at once and starts the fourth when one finishes', async () => {
    const h = harness();
    h.queue.add(['1', '2', '3', '4'].map((n) => item(n)));
    expect(h.entries.map((e) => e.status)).toEqual(['hashing', 'hashing', 'hashing', 'pending']);
    h.hashes[1].resolve('a'.repeat(64));
    await h.tick();
    expect(h.entries.map((e) => e.status)).toEqual(['hashing', 'running', 'hashing', 'pending']);
    h.uploads[0].onSuccess();
    expect(h.entries[1]).toMatchObject({ status: 'done', verified: true, uploaded: 10 });
    expect(h.entries[3].status).toBe('hashing');
    expect(h.hashes.map((x) => x.name)).toEqual(['1', '2', '3', '4']);
  });

  it('uploads without a checksum when hashing fails, and then is done but not verified', async () => {
    const h = harness();
    h.queue.add([item('a')]);
    h.hashes[0].reject(new Error('unreadable'));
    await h.tick();
    expect(h.entries[0].status).toBe('running');
    expect(h.entries[0].checksum).toBe('');
    h.uploads[0].onSuccess();
    expect(h.entries[0]).toMatchObject({ status: 'done', verified: false });
    expect(badgeOf(h.entries[0]).key).toBe('uploadList.done');
  });

  it('starts waiting entries when a busy one is removed, and aborts the removed one', async () => {
    const h = harness();
    h.queue.add(['1', '2', '3', '4'].map((n) => item(n)));
    h.hashes[0].resolve('a'.repeat(64));
    await h.tick();
    h.queue.remove(h.entries[0]);
    expect(h.uploads[0].aborted).toBe(true);
    expect(h.entries.map((e) => [e.relativePath, e.status])).toEqual([['2', 'hashing'], ['3', 'hashing'], ['4', 'hashing']]);
  });

  it('drops a file removed while hashing without ever uploading it', async () => {
    const h = harness();
    h.queue.add([item('a')]);
    h.queue.remove(h.entries[0]);
    h.hashes[0].resolve('a'.repeat(64));
    await h.tick();
    expect(h.uploads).toHaveLength(0);
    expect(h.entries).toHaveLength(0);
  });

  it('retries failed entries one by one or all together, keeping the checksum', async () => {
    const h = harness();
    h.queue.add([item('a'), item('b')]);
    h.hashes.forEach((x) => x.resolve('c'.repeat(64)));
    await h.tick();
    h.uploads[0].onError(0);
    h.uploads[1].onError(503);
    expect(totals(h.entries).failed).toBe(true);
    h.queue.retry(h.entries[0]);
    expect(h.entries[0].status).toBe('running');
    expect(h.entries[1].status).toBe('error');
    h.queue.retryAll();
    expect(h.entries.map((e) => e.status)).toEqual(['running', 'running']);
    expect(h.hashes).toHaveLength(2);
  });

  it('reports all done once every local entry is done, and hides finished entries on request', async () => {
    const h = harness();
    h.queue.add([item('a'), item('b')]);
    h.hashes.forEach((x) => x.resolve('c'.repeat(64)));
    await h.tick();
    h.uploads[0].onSuccess();
    expect(h.allDone()).toBe(0);
    h.uploads[1].onSuccess();
    expect(h.allDone()).toBe(1);
    h.queue.clearDone();
    expect(h.entries).toHaveLength(0);
    expect(h.uploads.every((u) => u.aborted)).toBe(true);
  });

  it('reports the error text by the status of the last answer', async () => {
    const h = harness();
    h.queue.add([item('a')]);
    h.hashes[0].resolve('c'.repeat(64));
    await h.tick();
    h.uploads[0].onError(460);
    expect(h.entries[0].error).toBe('uploadList.err460');
  });
});

describe('error texts and retries', () => {
  it.each([
    [403, 'uploadList.err403'], [404, 'uploadList.err404'], [410, 'uploadList.err410'], [413, 'uploadList.err413'],
    [429, 'uploadList.err429'], [460, 'uploadList.err460'], [507, 'uploadList.err507'], [400, 'uploadList.errOther'], [500, 'uploadList.errOther'],
    [0, 'uploadList.errOther'],
  ])('status %s -> %s', (status, key) => {
    expect(errorKeyForStatus(status)).toBe(key);
  });

  it.each([
    [0, true, true], [500, true, true], [503, true, true], [409, true, true], [423, true, true],
    [403, true, false], [404, true, false], [410, true, false], [413, true, false], [429, true, false],
    [460, true, false], [301, true, false], [0, false, false], [503, false, false],
  ])('status %s online %s -> retry %s', (status, online, want) => {
    expect(shouldRetry(status, online)).toBe(want);
  });
});

describe('merged list and badges', () => {
  const server = [
    { relative_path: 'a.txt', size: 4, status: 'complete', verified: true },
    { relative_path: 'b.txt', size: 8, status: 'uploading', verified: false },
    { relative_path: 'c.txt', size: 8, status: 'corrupt', verified: false },
  ];

  it('lists server files no local entry has, then the local entries', () => {
    const local = [{ origin: 'local', relativePath: 'b.txt', size: 8, uploaded: 2, status: 'running' }];
    const list = mergedList(server, local);
    expect(list.map((x) => [x.origin, x.relativePath])).toEqual([['server', 'a.txt'], ['server', 'c.txt'], ['local', 'b.txt']]);
    expect(list[0].uploaded).toBe(4);
    expect(uncoveredIncomplete(server, local)).toBe(1);
    expect(uncoveredIncomplete(server, [])).toBe(2);
  });

  it.each([
    [{ status: 'complete', verified: true }, 'uploadList.verified', 'uploadList.verifiedTitle'],
    [{ status: 'done', verified: true }, 'uploadList.verified', 'uploadList.verifiedTitle'],
    [{ status: 'done', verified: false }, 'uploadList.done', undefined],
    [{ status: 'corrupt' }, 'uploadList.corrupt', 'uploadList.corruptTitle'],
    [{ status: 'error' }, 'uploadList.retry', undefined],
    [{ status: 'uploading', origin: 'server' }, 'uploadList.incomplete', undefined],
    [{ status: 'pending', origin: 'local' }, 'uploadList.waiting', undefined],
  ])('%j', (state, key, title) => {
    expect(badgeOf(state).key).toBe(key);
    expect(badgeOf(state).title).toBe(title);
  });

  it.each([
    [{ status: 'hashing', hashProgress: 0.456, size: 10, uploaded: 0 }, 45],
    [{ status: 'running', size: 3, uploaded: 2 }, 66],
    [{ status: 'running', size: 0, uploaded: 0 }, 100],
  ])('percent of %j is %s', (state, percent) => {
    expect(badgeOf(state).percent).toBe(percent);
  });

  it('totals bytes over the merged list, rounded down', () => {
    const list = [
      { status: 'complete', size: 3, uploaded: 3 },
      { status: 'running', size: 3, uploaded: 1 },
      { status: 'pending', size: 3, uploaded: 0 },
    ];
    expect(totals(list)).toMatchObject({ percent: 44, failed: false, counts: { done: 1, running: 1, pending: 1 } });
  });
});
