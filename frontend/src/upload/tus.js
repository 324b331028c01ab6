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

// Sends one entry with tus, resuming an earlier upload of the same file when the browser knows one.
export function startTusUpload(entry, token, { onProgress, onSuccess, onError }) {
  const file = entry.file;
  const upload = new Upload(file, {
    endpoint: new URL(ENDPOINT, window.location.origin).href,
    chunkSize: CHUNK_SIZE,
    retryDelays: RETRY_DELAYS,
    parallelUploads: 1,
    uploadDataDuringCreation: false,
    storeFingerprintForResuming: true,
    removeFingerprintOnSuccess: false,
    metadata: {
      token,
      filename: file.name,
      relativePath: entry.relativePath,
      filetype: file.type || 'application/octet-stream',
      checksum: entry.checksum || '',
    },
    onShouldRetry: (err) => shouldRetry(statusOf(err), navigator.onLine !== false),
    onProgress: (sent) => onProgress(sent),
    onSuccess: () => onSuccess(),
    onError: (err) => onError(statusOf(err)),
  });
  let aborted = false;
  upload
    .findPreviousUploads()
    .then((previous) => {
      if (aborted) return;
      if (previous.length > 0) {
        // The newest stored upload of this file continues from the server's offset.
        previous.sort((a, b) => (Date.parse(b.creationTime) || 0) - (Date.parse(a.creationTime) || 0));
        upload.resumeFromPreviousUpload(previous[0]);
      }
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
