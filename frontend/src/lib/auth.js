import { computed, reactive } from 'vue';
import { storageGet, storageRemove, storageSet } from './storage.js';

const TOKEN_KEY = 'uploader.token';
const USER_KEY = 'uploader.user';

function readUser() {
  try {
    return JSON.parse(storageGet(USER_KEY) || 'null');
  } catch {
    return null;
  }
}

export const auth = reactive({ token: storageGet(TOKEN_KEY) || '', user: readUser() });

export const signedIn = computed(() => auth.token !== '');

export function can(code) {
  const perms = auth.user && Array.isArray(auth.user.permissions) ? auth.user.permissions : [];
  return perms.includes(code);
}

export function signIn(token, user) {
  auth.token = token;
  auth.user = user;
  storageSet(TOKEN_KEY, token);
  storageSet(USER_KEY, JSON.stringify(user));
}

export function signOut() {
  auth.token = '';
  auth.user = null;
  storageRemove(TOKEN_KEY);
  storageRemove(USER_KEY);
}
