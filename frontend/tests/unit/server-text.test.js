import { describe, expect, it } from 'vitest';
import { messages } from '../../src/lib/messages.js';
import { asSentence, missingPermission } from '../../src/lib/server-text.js';

describe('server texts', () => {
  it.each([
    ['benutzername ist bereits vergeben', 'Benutzername ist bereits vergeben.'],
    ['Dieser Upload-Link ist abgelaufen.', 'Dieser Upload-Link ist abgelaufen.'],
    ['Wirklich?', 'Wirklich?'],
    ['ändern fehlgeschlagen', 'Ändern fehlgeschlagen.'],
    ['HTTP 502', 'HTTP 502.'],
    ['  nicht gefunden ', 'Nicht gefunden.'],
    ['', ''],
    ['500', '500'],
  ])('%j as a sentence is %j', (text, want) => {
    expect(asSentence(text)).toBe(want);
  });
  it.each([
    ['fehlende Berechtigung: uploads:manage', 'uploads:manage'],
    ['Missing permission: users:read', 'users:read'],
    ['fehlende Berechtigung: ', null],
    ['nicht gefunden', null],
  ])('%j names the permission %j', (text, want) => {
    expect(missingPermission(text)).toBe(want);
  });
  it('has a name for every seeded permission in both languages', () => {
    const codes = ['users:read', 'users:write', 'roles:read', 'roles:write', 'tutorial:read', 'tutorial:write',
      'edit_tutorial', 'apikeys:manage', 'uploads:manage', 'selfservice:manage', 'security:manage'];
    for (const lang of ['de', 'en']) expect(codes.filter((c) => typeof messages[lang].permissions[c] !== 'string')).toEqual([]);
  });
});
