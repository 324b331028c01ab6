import { describe, expect, it } from 'vitest';
import { durationParts, RateMeter, secondsLeft } from '../../src/upload/rate.js';
import { durationText, pluralKey } from '../../src/upload/wording.js';

describe('RateMeter', () => {
  it('gives bytes per second over the last seconds, and nothing before a second of data', () => {
    const m = new RateMeter(5000);
    m.add(0, 0);
    m.add(500, 500);
    expect(m.rate(500)).toBe(0);
    for (let t = 1000; t <= 10000; t += 1000) m.add(t * 2, t);
    // 2000 bytes per second throughout; the oldest sample kept is the one just outside the window.
    expect(m.rate(10000)).toBe(2000);
    expect(m.samples[0].at).toBe(5000);
  });

  it('follows a change of speed within the window', () => {
    const m = new RateMeter(5000);
    let bytes = 0;
    for (let t = 0; t <= 20000; t += 1000) {
      bytes += t <= 10000 ? 1000 : 5000;
      m.add(bytes, t);
    }
    expect(m.rate(20000)).toBe(5000);
  });

  it('falls while nothing moves', () => {
    const m = new RateMeter(5000);
    m.add(0, 0);
    m.add(10000, 2000);
    expect(m.rate(2000)).toBe(5000);
    expect(m.rate(10000)).toBe(1000);
  });

  it('starts anew when the total goes back (a slice sent again)', () => {
    const m = new RateMeter(5000);
    m.add(0, 0);
    m.add(8000, 2000);
    m.add(4000, 3000);
    expect(m.samples).toEqual([{ bytes: 4000, at: 3000 }]);
    expect(m.rate(3000)).toBe(0);
  });
});

describe('time left', () => {
  it.each([
    [1000, 100, 10],
    [1001, 100, 11],
    [0, 0, 0],
    [5, 0, null],
  ])('%s bytes at %s/s: %s s', (remaining, rate, want) => {
    expect(secondsLeft(remaining, rate)).toBe(want);
  });

  it.each([
    [45, 'upload.duration.s', { s: 45 }],
    [60, 'upload.duration.min', { min: 1, s: 0 }],
    [190, 'upload.duration.min', { min: 3, s: 10 }],
    [3599, 'upload.duration.min', { min: 59, s: 59 }],
    [7500, 'upload.duration.h', { h: 2, min: 5 }],
  ])('%s s reads as %s %j', (seconds, key, params) => {
    expect(durationText(seconds)).toEqual({ key, params });
    expect(durationParts(seconds)).toEqual(params);
  });
});

describe('plurals', () => {
  it.each([
    [0, 'upload.summary.other'],
    [1, 'upload.summary.one'],
    [2, 'upload.summary.other'],
  ])('%s -> %s', (n, key) => {
    expect(pluralKey('upload.summary', n)).toBe(key);
  });
});
