import { Upload } from 'tus-js-client';

export const ENDPOINT = '/api/v1/upload/tus/';
export const CHUNK_SIZE = 8 * 1024 * 1024;
export const RETRY_DELAYS = [0, 1000, 3000, 5000, 10000];

// Retried only without an answer, on 5xx, 409 or 423, and only while the browser is online;
// every other refusal (403, 404, 410, 413, 429, 460, ...) ends the upload at once.
export function shouldRetry(status, online) {
  if (!online) return false;
  return status === 0 || status >= 500 || status === 409 || status === 423;
}

function statusOf(err) {
  const res = err && err.originalResponse;
  return res ? res.getStatus() : 0;
}

// tus-js-client keeps a resume entry under "tus::<fingerprint>::<id>" and finds entries by that prefix.
const STORE_PREFIX = 'tus::';
// Entries written by earlier versions of this page: "tus-br-<name>-<type>-<size>-<mtime>-<endpoint>".
// They name neither the link nor the folder, so one link's finished upload was taken for another's;
// they are dropped unread.
const LEGACY_PREFIX = `${STORE_PREFIX}tus-br-`;

// The fingerprint of one file on one link: the link's token, the path inside the upload, size, mtime
// and checksum. Every part is URI-encoded, so ":" and "|" never occur inside a part and one
// fingerprint's "tus::<fp>::" cannot be the prefix of another's key.
export function resumeFingerprint(token, entry) {
  const { file } = entry;
  return ['uploader-v2', token, entry.relativePath, file.size, file.lastModified, entry.checksum || '']
    .map((part) => encodeURIComponent(String(part)))
    .join('|');
}

// The stored upload to continue: only one made for this link and path, the newest first. The
// fingerprint already says so; the metadata check keeps a stray entry from ever sending us elsewhere.
export function pickPrevious(previous, token, relativePath) {
  const mine = previous.filter(
    (p) => p && p.uploadUrl && p.metadata && p.metadata.token === token && p.metadata.relativePath === relativePath,
  );
  mine.sort((a, b) => (Date.parse(b.creationTime) || 0) - (Date.parse(a.creationTime) || 0));
  return mine[0] || null;
}

function keysWithPrefix(storage, prefix) {
  const keys = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && key.startsWith(prefix)) keys.push(key);
  }
  return keys;
}

// Removes every resume entry of one fingerprint: a finished file has nothing left to resume, and an
// older entry of it would otherwise answer "complete" for the next upload of the same file.
export function forgetUploads(storage, fingerprint) {
  for (const key of keysWithPrefix(storage, `${STORE_PREFIX}${fingerprint}::`)) storage.removeItem(key);
}

export function dropLegacyEntries(storage) {
  for (const key of keysWithPrefix(storage, LEGACY_PREFIX)) storage.removeItem(key);
}

function localStore() {
  try {
    return window.localStorage || null;
  } catch {
    return null;
  }
}

function tidy(fn) {
  const storage = localStore();
  if (!storage) return;
  try {
    fn(storage);
  } catch {
    // storage refused (private mode): nothing stored, nothing to tidy
  }
}

// Sends one entry with tus, resuming an earlier upload of the same file to the same link when the
// browser knows one.
export function startTusUpload(entry, token, { onProgress, onSuccess, onError }) {
  const file = entry.file;
  const fingerprint = resumeFingerprint(token, entry);
  tidy(dropLegacyEntries);
  const upload = new Upload(file, {
    endpoint: new URL(ENDPOINT, window.location.origin).href,
    chunkSize: CHUNK_SIZE,
    retryDelays: RETRY_DELAYS,
    parallelUploads: 1,
    uploadDataDuringCreation: false,
    fingerprint: () => Promise.resolve(fingerprint),
    storeFingerprintForResuming: true,
    removeFingerprintOnSuccess: true,
    metadata: {
      token,
      filename: file.name,
      relativePath: entry.relativePath,
      filetype: file.type || 'application/octet-stream',
      checksum: entry.checksum || '',
    },
    onShouldRetry: (err) => shouldRetry(statusOf(err), navigator.onLine !== false),
    onProgress: (sent) => onProgress(sent),
    onSuccess: () => {
      tidy((storage) => forgetUploads(storage, fingerprint));
      onSuccess();
    },
    onError: (err) => onError(statusOf(err)),
  });
  let aborted = false;
  upload
    .findPreviousUploads()
    .then((previous) => {
      if (aborted) return;
      const last = pickPrevious(previous, token, entry.relativePath);
      if (last) upload.resumeFromPreviousUpload(last);
      upload.start();
    })
    .catch(() => {
      if (!aborted) upload.start();
    });
  return {
    abort() {
      aborted = true;
      upload.abort(false).catch(() => {});
    },
  };
}
