import { SCREENS } from './screens.js';

// Roles as the user form offers them: the internal "system" role is never handed out.
export function offeredRoles(roles) {
  return roles.filter((r) => r.name !== 'system');
}

export function permissionCodes(role) {
  return (role.permissions || []).map((p) => p.code);
}

// Whether the chosen roles together open at least one staff screen.
export function rolesOpenAScreen(roles) {
  const codes = new Set(roles.flatMap(permissionCodes));
  return SCREENS.some((s) => codes.has(s.perm));
}

// The seeded roles' descriptions, which the server keeps in German only.
const SEEDED = {
  'Voller Zugriff auf alle Funktionen': 'users.roleAdmin',
  'Standard-Benutzer': 'users.roleUser',
};

// t is the text lookup of the current language.
export function roleDescription(role, t) {
  const d = role.description || '';
  return SEEDED[d] ? t(SEEDED[d]) : d;
}
