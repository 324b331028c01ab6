import { describe, expect, it } from 'vitest';
import { describeFailure, UploadFailure } from '../../src/upload/failure.js';
import { badgeOf, mergedList, summaryOf, uncoveredIncomplete, UploadQueue } from '../../src/upload/queue.js';

const file = (name, size = 10, lastModified = 1) => ({ name, size, lastModified });
const item = (name, size, lastModified) => ({ file: file(name, size, lastModified), relativePath: name });

// A queue whose transfers are held open until the test settles them.
function harness() {
  const sends = [];
  const finished = [];
  const entries = [];
  let clock = 0;
  const queue = new UploadQueue(entries, {
    send: (entry, hooks) =>
      new Promise((resolve, reject) => {
        const s = { entry, ...hooks, resolve, reject };
        hooks.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        sends.push(s);
      }),
    now: () => clock,
    onFinished: (e) => finished.push(e.relativePath),
  });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { queue, entries, sends, finished, tick, setClock: (ms) => (clock = ms) };
}
const statuses = (h) => h.entries.map((e) => e.status);

describe('merging', () => {
  it('adds the same file once and restarts a failed one with the resuming hint', async () => {
    const h = harness();
    h.queue.add([item('a.txt', 5, 7)]);
    h.queue.add([item('a.txt', 5, 7)]);
    expect(h.entries).toHaveLength(1);
    h.sends[0].reject(new UploadFailure(500));
    await h.tick();
    expect(h.entries[0]).toMatchObject({ status: 'error', hint: '' });
    h.queue.add([item('a.txt', 5, 7)]);
    expect(h.entries).toHaveLength(1);
    expect(h.entries[0]).toMatchObject({ status: 'running', hint: 'resuming' });
    expect(h.sends).toHaveLength(2);
  });

  it('restarts a refused file when it is dropped again (a link switched on again)', async () => {
    const h = harness();
    h.queue.add([item('a.txt')]);
    h.sends[0].reject(new UploadFailure(403, 'ERR_LINK_DISABLED'));
    await h.tick();
    expect(h.entries[0]).toMatchObject({ status: 'error', final: true, error: 'upload.err.disabled' });
    h.queue.retryAll();
    expect(h.entries[0].status).toBe('error');
    h.queue.add([item('a.txt')]);
    expect(h.entries[0].status).toBe('running');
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

  it.each([
    ['over the limit', 11, 10, 'error'],
    ['at the limit', 10, 10, 'running'],
    ['without a limit', 10 ** 12, 0, 'running'],
  ])('a file %s', (_, size, limit, status) => {
    const h = harness();
    h.queue.add([item('a', size)], [], limit);
    expect(h.entries[0].status).toBe(status);
    expect(h.sends).toHaveLength(status === 'running' ? 1 : 0);
    if (status === 'error') expect(h.entries[0]).toMatchObject({ error: 'upload.err.tooLarge', final: true });
  });
});

describe('scheduling', () => {
  it('runs at most three at once and starts the fourth when one finishes', async () => {
    const h = harness();
    h.queue.add(['1', '2', '3', '4'].map((n) => item(n)));
    expect(statuses(h)).toEqual(['running', 'running', 'running', 'pending']);
    h.sends[1].resolve();
    await h.tick();
    expect(h.entries[1]).toMatchObject({ status: 'done', uploaded: 10 });
    expect(h.finished).toEqual(['2']);
    expect(statuses(h)).toEqual(['running', 'done', 'running', 'running']);
  });

  it('pauses and resumes one entry, letting a waiting one use the free place', async () => {
    const h = harness();
    h.queue.add(['1', '2', '3', '4'].map((n) => item(n)));
    h.queue.pause(h.entries[0]);
    await h.tick();
    expect(statuses(h)).toEqual(['paused', 'running', 'running', 'running']);
    h.queue.resume(h.entries[0]);
    expect(statuses(h)).toEqual(['pending', 'running', 'running', 'running']);
    h.sends[3].resolve();
    await h.tick();
    expect(statuses(h)).toEqual(['running', 'running', 'running', 'done']);
    expect(h.sends.map((s) => s.entry.relativePath)).toEqual(['1', '2', '3', '4', '1']);
  });

  it('ignores the outcome of a transfer that was paused meanwhile', async () => {
    const h = harness();
    h.queue.add([item('a')]);
    const first = h.sends[0];
    h.queue.pause(h.entries[0]);
    first.resolve();
    await h.tick();
    expect(h.entries[0].status).toBe('paused');
    expect(h.finished).toEqual([]);
  });

  it('starts waiting entries when a busy one is removed, and aborts the removed one', async () => {
    const h = harness();
    h.queue.add(['1', '2', '3', '4'].map((n) => item(n)));
    h.queue.remove(h.entries[0]);
    expect(h.sends[0].signal.aborted).toBe(true);
    expect(h.entries.map((e) => [e.relativePath, e.status])).toEqual([['2', 'running'], ['3', 'running'], ['4', 'running']]);
  });

  it('cancels all unfinished entries and keeps the finished ones', async () => {
    const h = harness();
    h.queue.add(['1', '2', '3', '4'].map((n) => item(n)));
    h.sends[0].resolve();
    await h.tick();
    h.queue.pause(h.entries[1]);
    h.queue.cancelAll();
    expect(h.entries.map((e) => e.relativePath)).toEqual(['1']);
    expect(h.sends.slice(1).every((s) => s.signal.aborted)).toBe(true);
  });

  it('retries failed entries one by one or all together, but not refusals that cannot succeed', async () => {
    const h = harness();
    h.queue.add([item('a'), item('b'), item('c')]);
    h.sends[0].reject(new UploadFailure(0));
    h.sends[1].reject(new UploadFailure(460));
    h.sends[2].reject(new UploadFailure(413, 'ERR_TOO_LARGE'));
    await h.tick();
    expect(summaryOf(h.entries).counts).toMatchObject({ error: 3, retryable: 2 });
    h.queue.retry(h.entries[0]);
    h.queue.retry(h.entries[2]);
    expect(statuses(h)).toEqual(['running', 'error', 'error']);
    h.queue.retryAll();
    expect(statuses(h)).toEqual(['running', 'running', 'error']);
  });

  it('hides finished entries and gives their paths', async () => {
    const h = harness();
    h.queue.add([item('a'), item('b')]);
    h.sends[0].resolve();
    await h.tick();
    expect(h.queue.clearDone()).toEqual(['a']);
    expect(h.entries.map((e) => e.relativePath)).toEqual(['b']);
  });

  it('measures the speed of a moving entry, and none while it waits for the network', async () => {
    const h = harness();
    h.queue.add([item('a', 100 * 2 ** 20)]);
    const s = h.sends[0];
    for (let ms = 0; ms <= 2000; ms += 500) {
      h.setClock(ms);
      s.onProgress(ms * 1000);
    }
    expect(h.queue.speed(h.entries[0], 2000)).toBe(1000 * 1000);
    expect(h.queue.totalSpeed(2000)).toBe(1000 * 1000);
    s.onWait('offline');
    expect(h.queue.speed(h.entries[0], 2000)).toBe(0);
    expect(badgeOf({ item: h.entries[0] }).key).toBe('upload.badge.offline');
  });

  it('treats an unexpected error as a failure that may be retried', async () => {
    const h = harness();
    h.queue.add([item('a')]);
    h.sends[0].reject(new TypeError('bug'));
    await h.tick();
    expect(h.entries[0]).toMatchObject({ status: 'error', error: 'uploadList.errOther', final: false });
  });
});

describe('failure texts', () => {
  it.each([
    [403, 'ERR_LINK_DISABLED', 'upload.err.disabled', true],
    [410, 'ERR_LINK_EXPIRED', 'uploadList.err410', true],
    [410, 'ERR_LINK_INVALID', 'upload.err.linkInvalid', true],
    [404, 'ERR_LINK_UNKNOWN', 'uploadList.err404', true],
    [413, 'ERR_TOO_LARGE', 'uploadList.err413', true],
    [413, '', 'uploadList.err413', true],
    [400, 'ERR_INVALID_PATH', 'upload.err.badName', true],
    [0, 'changed', 'upload.err.changed', true],
    [403, '', 'uploadList.err403', false],
    [404, '', 'uploadList.errOther', false],
    [460, 'ERR_CHECKSUM_MISMATCH', 'uploadList.err460', false],
    [507, 'ERR_STORAGE_FULL', 'uploadList.err507', false],
    [500, 'ERR_INTERNAL', 'uploadList.errOther', false],
    [0, '', 'uploadList.errOther', false],
  ])('status %s code %j -> %s, final %s', (status, code, key, final) => {
    expect(describeFailure(new UploadFailure(status, code))).toEqual({ key, final });
  });
});

describe('list rows, badges and the summary', () => {
  const server = [
    { relative_path: 'a.txt', size: 4, status: 'complete', verified: true },
    { relative_path: 'b.txt', size: 8, status: 'uploading', verified: false },
    { relative_path: 'c.txt', size: 8, status: 'corrupt', verified: false },
    { relative_path: 'd.txt', size: 2, status: 'complete', verified: false },
    { relative_path: 'd.txt', size: 2, status: 'complete', verified: true },
  ];
  const local = (relativePath, status, extra = {}) => ({ origin: 'local', id: relativePath, relativePath, size: 8, uploaded: 2, status, ...extra });
  const paths = (rows) => rows.map((r) => `${r.item.origin[0]}:${r.item.relativePath}`);

  it('lists uncovered server files and the local entries, busy first, finished last', () => {
    const rows = mergedList(server, [local('x', 'done'), local('b.txt', 'pending'), local('y', 'error'), local('z', 'running')]);
    expect(paths(rows)).toEqual(['l:z', 'l:y', 'l:b.txt', 's:c.txt', 's:a.txt', 's:d.txt', 's:d.txt', 'l:x']);
    expect(new Set(rows.map((r) => r.item.id)).size).toBe(rows.length);
    expect(uncoveredIncomplete(server, [local('b.txt', 'running')])).toBe(1);
    expect(uncoveredIncomplete(server, [])).toBe(2);
  });

  it('takes a finished entry as verified from the newest server record of its path', () => {
    const rows = mergedList(server, [local('d.txt', 'done'), local('a.txt', 'running'), local('q', 'done')]);
    const verified = Object.fromEntries(rows.map((r) => [r.item.relativePath, r.verified]));
    expect(verified).toEqual({ 'd.txt': true, 'a.txt': false, q: false, 'b.txt': false, 'c.txt': false });
  });

  it('leaves out hidden finished server files, but never unfinished ones', () => {
    const rows = mergedList(server, [], new Set(['a.txt', 'b.txt', 'd.txt']));
    expect(paths(rows)).toEqual(['s:b.txt', 's:c.txt']);
  });

  it.each([
    [{ item: { status: 'complete' }, verified: true }, 'uploadList.verified', 'uploadList.verifiedTitle'],
    [{ item: { status: 'done' }, verified: true }, 'uploadList.verified', 'uploadList.verifiedTitle'],
    [{ item: { status: 'done' }, verified: false }, 'uploadList.done', undefined],
    [{ item: { status: 'corrupt' } }, 'uploadList.corrupt', 'uploadList.corruptTitle'],
    [{ item: { status: 'error' } }, 'uploadList.retry', undefined],
    [{ item: { status: 'error', final: true } }, 'upload.badge.refused', undefined],
    [{ item: { status: 'running', wait: 'retry' } }, 'upload.badge.retry', undefined],
    [{ item: { status: 'paused' } }, 'upload.badge.paused', undefined],
    [{ item: { status: 'uploading', origin: 'server' } }, 'uploadList.incomplete', undefined],
    [{ item: { status: 'pending', origin: 'local' } }, 'uploadList.waiting', undefined],
  ])('%j', (row, key, title) => {
    expect(badgeOf(row).key).toBe(key);
    expect(badgeOf(row).title).toBe(title);
    expect(!!badgeOf(row).retry).toBe(key === 'uploadList.retry');
  });

  it.each([
    [{ status: 'running', size: 3, uploaded: 2 }, 66],
    [{ status: 'running', size: 0, uploaded: 0 }, 0],
  ])('percent of %j is %s', (item, percent) => {
    expect(badgeOf({ item }).percent).toBe(percent);
  });

  it('sums this visit\'s bytes and says when all of them have arrived', () => {
    const entries = [
      { status: 'done', size: 3, uploaded: 0 },
      { status: 'running', size: 3, uploaded: 1, wait: 'offline' },
      { status: 'paused', size: 3, uploaded: 0 },
    ];
    expect(summaryOf(entries)).toMatchObject({
      percent: 44, sent: 4, size: 9, remaining: 5, total: 3, allDone: false,
      counts: { done: 1, running: 1, paused: 1, waiting: 1 },
    });
    expect(summaryOf([{ status: 'done', size: 0, uploaded: 0 }])).toMatchObject({ percent: 100, allDone: true });
    expect(summaryOf([])).toMatchObject({ percent: 0, allDone: false });
  });
});
