import { describe, expect, it } from 'vitest';
import { translate } from '../../src/lib/i18n-core.js';
import { messages } from '../../src/lib/messages.js';
import { offeredRoles, roleDescription, rolesOpenAScreen } from '../../src/lib/roles.js';
import { startScreen } from '../../src/lib/screens.js';

describe('roles and start screens', () => {
  const role = (name, codes, description = '') => ({ name, description, permissions: codes.map((code) => ({ code })) });
  const admin = role('admin', ['users:read', 'uploads:manage', 'security:manage'], 'Voller Zugriff auf alle Funktionen');
  const user = role('user', ['tutorial:read', 'tutorial:write'], 'Standard-Benutzer');
  const system = role('system', ['tutorial:read']);
  it('never offers the system role', () => {
    expect(offeredRoles([admin, user, system]).map((r) => r.name)).toEqual(['admin', 'user']);
  });
  it.each([
    [[], false], [[user], false], [[user, role('links', ['uploads:manage'])], true], [[role('keys', ['apikeys:manage'])], true],
  ])('roles %#: a staff screen %s', (roles, want) => {
    expect(rolesOpenAScreen(roles)).toBe(want);
  });
  it('describes the seeded roles in the current language and others as stored', () => {
    const en = (key) => translate(messages, 'en', key);
    expect([admin, user, role('x', [], 'Eigene Rolle'), role('y', [])].map((r) => roleDescription(r, en)))
      .toEqual(['Full access to every function', 'Standard user', 'Eigene Rolle', '']);
  });
  it.each([
    [['uploads:manage', 'users:read'], '/links'],
    [['users:read', 'apikeys:manage'], '/users'],
    [['security:manage'], '/security'],
    [['tutorial:read'], '/tutorial'],
  ])('%j start at %s', (codes, want) => {
    expect(startScreen((c) => codes.includes(c)).to).toBe(want);
  });
});
