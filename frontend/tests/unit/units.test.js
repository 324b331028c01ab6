import { describe, expect, it } from 'vitest';
import { bytesFromSize, sizeFromBytes } from '../../src/lib/units.js';

const MB = 1024 ** 2;
const GB = 1024 ** 3;

describe('upload size in units', () => {
  it.each([
    [0, 0, 'MB'], [MB, 1, 'MB'], [500 * MB, 500, 'MB'], [GB, 1, 'GB'], [3 * GB, 3, 'GB'],
    [1536 * MB, 1536, 'MB'], [1500000, 1500000 / MB, 'MB'],
  ])('%s bytes are %s %s and come back exactly', (bytes, value, unit) => {
    expect(sizeFromBytes(bytes)).toEqual({ value, unit });
    expect(bytesFromSize(value, unit)).toBe(bytes);
  });
  it.each([
    ['', 'MB', 0], [-5, 'GB', 0], ['abc', 'MB', 0], [1.5, 'GB', 1536 * MB], ['2', 'GB', 2 * GB], [0.5, 'MB', 512 * 1024],
  ])('%j %s is %s bytes', (value, unit, bytes) => {
    expect(bytesFromSize(value, unit)).toBe(bytes);
  });
});
