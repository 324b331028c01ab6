import { createHash, randomBytes } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { hashFile, SLICE } from '../../src/upload/sha256.js';

describe('hashFile', () => {
  it.each([
    ['empty', 0],
    ['one byte', 1],
    ['exactly one slice', SLICE],
    ['one slice and one byte', SLICE + 1],
    ['several slices', 2 * SLICE + 12345],
  ])('%s matches SHA-256 and reports progress per slice', async (_, size) => {
    const data = randomBytes(size);
    const progress = [];
    const hex = await hashFile(new Blob([data]), (p) => progress.push(p));
    expect(hex).toBe(createHash('sha256').update(data).digest('hex'));
    expect(progress.at(-1)).toBe(1);
    expect(progress).toHaveLength(Math.max(1, Math.ceil(size / SLICE)));
    expect([...progress].sort((a, b) => a - b)).toEqual(progress);
  });

  it('stops when aborted', async () => {
    const ctl = new AbortController();
    ctl.abort();
    await expect(hashFile(new Blob([randomBytes(10)]), () => {}, ctl.signal)).rejects.toThrow();
  });
});
