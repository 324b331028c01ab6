// Language choice, text lookup and formatting without any framework, so it can be tested alone.

// The stored choice wins; otherwise any preferred browser language starting with "de" selects German.
export function pickLanguage(stored, preferred) {
  if (stored === 'de' || stored === 'en') return stored;
  const list = Array.isArray(preferred) ? preferred : [];
  return list.some((l) => typeof l === 'string' && l.toLowerCase().startsWith('de')) ? 'de' : 'en';
}

export function localeOf(lang) {
  return lang === 'en' ? 'en-GB' : 'de-DE';
}

// A text with forms by number ({ one: '1 Datei', other: '{count} Dateien' }) takes the form the
// language's plural rules give for params.count.
function isPlural(node) {
  return node != null && typeof node === 'object' && typeof node.other === 'string';
}

function lookup(table, key, lang, params) {
  let node = table;
  for (const part of key.split('.')) {
    if (node == null || typeof node !== 'object') return undefined;
    node = node[part];
  }
  if (isPlural(node)) {
    const count = params && typeof params.count === 'number' ? params.count : NaN;
    const form = Number.isFinite(count) ? new Intl.PluralRules(localeOf(lang)).select(count) : 'other';
    return typeof node[form] === 'string' ? node[form] : node.other;
  }
  return typeof node === 'string' ? node : undefined;
}

// Looks a dotted key up in the language, then in German, then gives the key; fills {name} placeholders.
export function translate(messages, lang, key, params) {
  let text = lookup(messages[lang], key, lang, params);
  if (text === undefined) text = lookup(messages.de, key, 'de', params);
  if (text === undefined) return key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
}

export function formatDate(value, lang, options = { dateStyle: 'medium', timeStyle: 'short' }) {
  if (value === null || value === undefined || value === '') return '–';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '–';
  return new Intl.DateTimeFormat(localeOf(lang), options).format(d);
}
