import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { formatDate, pickLanguage, translate } from '../../src/lib/i18n-core.js';
import { messages } from '../../src/lib/messages.js';

describe('pickLanguage', () => {
  it.each([
    ['stored choice wins over the browser', 'en', ['de-DE'], 'en'],
    ['stored German', 'de', ['en-US'], 'de'],
    ['any German entry wins, even second', null, ['en-US', 'de-DE'], 'de'],
    ['case-insensitive', null, ['DE-at'], 'de'],
    ['English only', null, ['en-GB', 'fr'], 'en'],
    ['no preference at all', null, [], 'en'],
    ['invalid stored value is ignored', 'fr', ['de'], 'de'],
  ])('%s', (_, stored, langs, want) => {
    expect(pickLanguage(stored, langs)).toBe(want);
  });
});

describe('translate', () => {
  const table = { de: { a: { b: 'Hallo {name}' }, only: 'nur deutsch' }, en: { a: { b: 'Hello {name}' } } };
  it.each([
    ['current language with placeholder', 'en', 'a.b', { name: 'Ann' }, 'Hello Ann'],
    ['falls back to German', 'en', 'only', undefined, 'nur deutsch'],
    ['falls back to the key', 'en', 'no.such', undefined, 'no.such'],
    ['unknown placeholder stays', 'de', 'a.b', {}, 'Hallo {name}'],
    ['a section is not a text', 'de', 'a', undefined, 'a'],
  ])('%s', (_, lang, key, params, want) => {
    expect(translate(table, lang, key, params)).toBe(want);
  });
});

describe('formatDate', () => {
  it('shows "–" for invalid and empty values', () => {
    for (const v of ['', null, undefined, 'not a date']) expect(formatDate(v, 'de')).toBe('–');
  });
  it('uses the German and British locales', () => {
    const d = '2026-03-04T10:20:30Z';
    expect(formatDate(d, 'de', { year: 'numeric', month: '2-digit', day: '2-digit', timeZone: 'UTC' })).toBe('04.03.2026');
    expect(formatDate(d, 'en', { year: 'numeric', month: '2-digit', day: '2-digit', timeZone: 'UTC' })).toBe('04/03/2026');
  });
});

// Every key the screens use must exist in both languages, so no screen shows a raw key.
describe('message tables', () => {
  function sources(dir) {
    return readdirSync(dir).flatMap((n) => {
      const p = join(dir, n);
      return statSync(p).isDirectory() ? sources(p) : /\.(vue|js)$/.test(n) ? [p] : [];
    });
  }
  const has = (lang, key) => key.split('.').reduce((n, k) => (n && typeof n === 'object' ? n[k] : undefined), messages[lang]);
  const used = new Set();
  for (const f of sources(new URL('../../src', import.meta.url).pathname)) {
    const text = readFileSync(f, 'utf8');
    for (const m of text.matchAll(/\bt\('([a-zA-Z]+(?:\.[a-zA-Z]+)+)'/g)) used.add(m[1]);
    for (const m of text.matchAll(/key: '([a-zA-Z]+(?:\.[a-zA-Z]+)+)'/g)) used.add(m[1]);
    for (const m of text.matchAll(/title: '([a-zA-Z]+(?:\.[a-zA-Z]+)+)'/g)) used.add(m[1]);
  }

  // A text with forms by number has at least its "one" and "other" form.
  const isText = (n) => typeof n === 'string' || (n != null && typeof n.one === 'string' && typeof n.other === 'string');
  it.each(['de', 'en'])('%s has every key used by the screens', (lang) => {
    const missing = [...used].filter((k) => !isText(has(lang, k)));
    expect(missing).toEqual([]);
  });

  it('keeps the quoted texts of the upload list exact', () => {
    const de = messages.de.uploadList;
    const en = messages.en.uploadList;
    expect([de.verified, en.verified, de.corrupt, en.corrupt, de.retry, en.retry]).toEqual(['✓ geprüft', '✓ verified', 'beschädigt', 'corrupt', 'Wiederholen', 'Retry']);
    expect([de.hint.resuming, en.hint.resuming]).toEqual(['wird fortgesetzt', 'resuming']);
    expect(messages.de.session.expired).toBe('Sitzung abgelaufen – bitte erneut anmelden.');
    expect(messages.en.footer.version).toBe('v{version} (build {build})');
  });
});

describe('plurals', () => {
  it.each([
    ['de', 0, '0 Dateien'], ['de', 1, '1 Datei'], ['de', 2, '2 Dateien'],
    ['en', 0, '0 files'], ['en', 1, '1 file'], ['en', 2, '2 files'],
  ])('%s %s', (lang, count, want) => {
    expect(translate(messages, lang, 'links.fileCount', { count })).toBe(want);
  });
  it('takes the other form when no count is given', () => {
    expect(translate(messages, 'de', 'links.fileCount')).toBe('{count} Dateien');
  });
  it('names the count in the purge notice', () => {
    expect(translate(messages, 'de', 'links.purged', { count: 1, size: '3 B' })).toBe('1 Datei (3 B) gelöscht.');
    expect(translate(messages, 'en', 'links.shown', { shown: 0, count: 1 })).toBe('0 of 1 link');
  });
});
