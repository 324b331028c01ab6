import { auth, signOut } from './auth.js';
import { lang, permissionLabel, t } from './i18n.js';
import { missingPermission } from './server-text.js';

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

let onSignedOut = () => {};
// The router registers where a 401 sends the user.
export function setSignedOutHandler(fn) {
  onSignedOut = fn;
}

// Public calls (login, start page) answer 401 for a wrong password; that must not end a session.
export async function api(method, path, body, { public: isPublic = false } = {}) {
  const headers = { Accept: 'application/json', 'Accept-Language': lang.value };
  if (auth.token) headers.Authorization = `Bearer ${auth.token}`;
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(`/api/v1${path}`, init);
  } catch {
    throw new ApiError(t('common.networkError'), 0);
  }
  if (res.status === 401 && auth.token && !isPublic) {
    signOut();
    onSignedOut();
    throw new ApiError(t('session.expired'), 401);
  }
  if (!res.ok) {
    let message = '';
    try {
      const data = await res.json();
      if (data && typeof data.error === 'string') message = data.error;
    } catch {
      // no JSON body
    }
    // A missing permission is explained in words rather than by its code.
    const code = res.status === 403 ? missingPermission(message) : null;
    if (code) message = t('access.missingApi', { permission: permissionLabel(code) });
    throw new ApiError(message || `HTTP ${res.status}`, res.status);
  }
  if (res.status === 204) return undefined;
  return res.json();
}
