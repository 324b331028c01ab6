import { beforeEach, describe, expect, it } from 'vitest';
import { dropLegacyEntries, forgetUploads, pickPrevious, resumeFingerprint } from '../../src/upload/tus.js';

// An in-memory Web Storage with the parts tus-js-client and the page use.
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

// The library's own browser storage, reading the global localStorage the test puts in place.
let storage;
let urlStorage;
beforeEach(async () => {
  storage = new MemoryStorage();
  globalThis.localStorage = storage;
  const { WebStorageUrlStorage } = await import('tus-js-client/lib.esm/browser/urlStorage.js');
  urlStorage = new WebStorageUrlStorage();
});

const entry = (relativePath, { size = 5, lastModified = 1700000000000, checksum = 'q'.repeat(44) } = {}) => ({
  file: { name: relativePath.split('/').pop(), type: 'text/plain', size, lastModified },
  relativePath,
  checksum,
});
const stored = (token, relativePath, url, creationTime = 'Mon Jan 01 2024 10:00:00 GMT+0000') => ({
  size: 5,
  metadata: { token, relativePath, filename: relativePath.split('/').pop() },
  creationTime,
  uploadUrl: url,
});

// The same file under different links and paths, with tokens and paths that contain the separators
// of the storage key and of the fingerprint, or extend one another.
const variants = [
  ['link A', 'tokA', entry('a.txt')],
  ['link B', 'tokB', entry('a.txt')],
  ['a token that extends another', 'tokA::1', entry('a.txt')],
  ['a token that extends another with the fingerprint separator', 'tokA|a.txt', entry('a.txt')],
  ['another folder', 'tokA', entry('x/a.txt')],
  ['another folder with the same file name', 'tokA', entry('y/a.txt')],
  ['a path with the key separator', 'tokA', entry('a.txt::1')],
  ['another size', 'tokA', entry('a.txt', { size: 6 })],
  ['another modification time', 'tokA', entry('a.txt', { lastModified: 1700000000001 })],
  ['another checksum', 'tokA', entry('a.txt', { checksum: 'r'.repeat(44) })],
  ['no checksum', 'tokA', entry('a.txt', { checksum: '' })],
];

describe('resume entries in the browser', () => {
  it('an entry is found by its own fingerprint and by no other', async () => {
    for (const [name, token, e] of variants) {
      await urlStorage.addUpload(resumeFingerprint(token, e), stored(token, e.relativePath, `/up/${name}`));
    }
    for (const [name, token, e] of variants) {
      const found = await urlStorage.findUploadsByFingerprint(resumeFingerprint(token, e));
      expect(found.map((f) => f.uploadUrl), name).toEqual([`/up/${name}`]);
    }
  });

  it('an entry of the earlier page is never found, even for the very file and endpoint it names', async () => {
    const e = entry('a.txt');
    const endpoint = 'http://127.0.0.1:8080/api/v1/upload/tus/';
    const legacy = ['tus-br', e.file.name, e.file.type, e.file.size, e.file.lastModified, endpoint].join('-');
    await urlStorage.addUpload(legacy, stored('tokA', 'a.txt', '/up/legacy'));
    for (const [name, token, v] of variants) {
      expect(await urlStorage.findUploadsByFingerprint(resumeFingerprint(token, v)), name).toEqual([]);
    }
  });

  it('dropLegacyEntries removes only the earlier page\'s entries', async () => {
    await urlStorage.addUpload('tus-br-a.txt-text/plain-5-1-http://x/api/v1/upload/tus/', stored('tokA', 'a.txt', '/up/1'));
    await urlStorage.addUpload('tus-br-b.txt--7-2-http://x/api/v1/upload/tus/', stored('tokB', 'b.txt', '/up/2'));
    const fp = resumeFingerprint('tokA', entry('a.txt'));
    await urlStorage.addUpload(fp, stored('tokA', 'a.txt', '/up/3'));
    storage.setItem('uploader.user', '{}');
    dropLegacyEntries(storage);
    expect([...storage.map.keys()].filter((k) => !k.startsWith(`tus::${fp}::`))).toEqual(['uploader.user']);
    expect(await urlStorage.findUploadsByFingerprint(fp)).toHaveLength(1);
  });

  it('forgetUploads removes every entry of one fingerprint and nothing else', async () => {
    const mine = resumeFingerprint('tokA', entry('a.txt'));
    await urlStorage.addUpload(mine, stored('tokA', 'a.txt', '/up/1'));
    await urlStorage.addUpload(mine, stored('tokA', 'a.txt', '/up/2'));
    for (const [name, token, e] of variants.slice(1)) {
      await urlStorage.addUpload(resumeFingerprint(token, e), stored(token, e.relativePath, `/up/${name}`));
    }
    forgetUploads(storage, mine);
    expect(await urlStorage.findUploadsByFingerprint(mine)).toEqual([]);
    expect((await urlStorage.findAllUploads()).length).toBe(variants.length - 1);
  });
});

describe('pickPrevious', () => {
  const older = 'Mon Jan 01 2024 10:00:00 GMT+0000';
  const newer = 'Mon Jan 01 2024 11:00:00 GMT+0000';
  it.each([
    ['nothing stored', [], null],
    ['the entry of this link and path', [stored('tokA', 'a.txt', '/up/a')], '/up/a'],
    ['the newest of several', [stored('tokA', 'a.txt', '/up/old', older), stored('tokA', 'a.txt', '/up/new', newer)], '/up/new'],
    ['never another link\'s upload', [stored('tokB', 'a.txt', '/up/b', newer), stored('tokA', 'a.txt', '/up/a', older)], '/up/a'],
    ['never another path\'s upload', [stored('tokA', 'x/a.txt', '/up/x')], null],
    ['never an entry without metadata', [{ uploadUrl: '/up/bare', creationTime: newer }], null],
    ['never an entry without an address', [{ ...stored('tokA', 'a.txt', '/up/a'), uploadUrl: null }], null],
  ])('%s', (_, previous, want) => {
    const got = pickPrevious(previous, 'tokA', 'a.txt');
    expect(got ? got.uploadUrl : null).toBe(want);
  });
});
