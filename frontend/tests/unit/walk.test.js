import { describe, expect, it } from 'vitest';
import { filesFromDataTransfer, filesFromInput } from '../../src/upload/walk.js';

// Minimal stand-ins for the browser's FileSystemEntry objects. A directory reader hands out its
// children in batches of two, as real readers return them in pieces.
function fileEntry(name) {
  return { isFile: true, isDirectory: false, name, file: (ok) => ok({ name, size: name.length }) };
}
function dirEntry(name, children) {
  return {
    isFile: false,
    isDirectory: true,
    name,
    createReader() {
      let pos = 0;
      return {
        readEntries(ok) {
          const batch = children.slice(pos, pos + 2);
          pos += batch.length;
          setTimeout(() => ok(batch), 0);
        },
      };
    },
  };
}
const dropOf = (...entries) => ({ items: entries.map((e) => ({ kind: 'file', webkitGetAsEntry: () => e })), files: [] });

describe('filesFromDataTransfer', () => {
  it('walks dropped folders recursively and builds relative paths', async () => {
    const dt = dropOf(
      dirEntry('a', [dirEntry('b', [fileEntry('c.txt')]), fileEntry('1'), fileEntry('2'), fileEntry('3'), dirEntry('leer', [])]),
      fileEntry('top.txt'),
    );
    const got = (await filesFromDataTransfer(dt)).map((x) => x.relativePath);
    expect(got).toEqual(['a/b/c.txt', 'a/1', 'a/2', 'a/3', 'top.txt']);
  });

  it('falls back to the plain file list without entries', async () => {
    const dt = { items: [], files: [{ name: 'x.bin' }] };
    expect((await filesFromDataTransfer(dt)).map((x) => x.relativePath)).toEqual(['x.bin']);
  });
});

describe('filesFromInput', () => {
  it('uses the browser relative path of a folder pick, else the name', () => {
    const got = filesFromInput([{ name: 'c.txt', webkitRelativePath: 'a/b/c.txt' }, { name: 'd.txt', webkitRelativePath: '' }]);
    expect(got.map((x) => x.relativePath)).toEqual(['a/b/c.txt', 'd.txt']);
  });
});
