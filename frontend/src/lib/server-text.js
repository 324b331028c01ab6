// Server messages as the screens show them.

// A message as a sentence: capital first letter and a closing full stop, unless it already ends a
// sentence. Texts without letters (status lines) stay as they are.
export function asSentence(text) {
  const s = String(text ?? '').trim();
  if (!/\p{L}/u.test(s)) return s;
  const first = s.charAt(0).toLocaleUpperCase();
  const body = first + s.slice(1);
  return /[.!?…]$/.test(body) ? body : `${body}.`;
}

// The permission code of the API's missing-permission answer, in either language, or null.
export function missingPermission(message) {
  const m = /^(?:fehlende Berechtigung|Missing permission): (\S+)$/.exec(String(message ?? ''));
  return m ? m[1] : null;
}
