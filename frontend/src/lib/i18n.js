import { ref } from 'vue';
import { messages } from './messages.js';
import { formatDate, pickLanguage, translate } from './i18n-core.js';
import { storageGet, storageSet } from './storage.js';

const LANG_KEY = 'uploader.lang';

export const lang = ref(pickLanguage(storageGet(LANG_KEY), navigator.languages || [navigator.language]));
document.documentElement.lang = lang.value;

export function setLanguage(value) {
  lang.value = value === 'en' ? 'en' : 'de';
  document.documentElement.lang = lang.value;
  storageSet(LANG_KEY, lang.value);
}

export function t(key, params) {
  return translate(messages, lang.value, key, params);
}

// The name of a permission code in the current language; an unknown code stays as it is.
export function permissionLabel(code) {
  const key = `permissions.${code}`;
  const label = t(key);
  return label === key ? code : label;
}

export function fmtDate(value, options) {
  return formatDate(value, lang.value, options);
}
