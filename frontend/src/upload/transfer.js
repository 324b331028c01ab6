// Sends one file over tus in a single pass: the page reads each 8 MiB slice once for its SHA-256, which
// goes along in Upload-Checksum, and the server keeps the slice only when it matches. Sending starts
// with the first slice; the next one is read while a slice travels, and a stored upload URL lets a
// reload continue from the server's offset.
import { refusalCode, UploadFailure } from './failure.js';
import { resumeKey } from './resume.js';
import { SliceReader } from './slices.js';

export const ENDPOINT = '/api/v1/upload/tus/';
export const CHUNK_SIZE = 8 * 1024 * 1024;
// Waits before the next attempt after a request without an answer or with a passing server fault; the
// last wait repeats. The browser's "online" event ends a wait early.
export const RETRY_DELAYS = [1000, 3000, 5000, 10000, 30000];
// Server faults in a row that end the upload; a missing answer or the rate limit never does, the page
// waits for the network or the next minute.
export const MAX_SERVER_FAULTS = 4;
// Checksum mismatches of one slice in a row that end the upload.
export const MAX_MISMATCHES = 3;

const TUS = { 'Tus-Resumable': '1.0.0' };

export function base64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function encodeMetadata(meta) {
  const utf8 = new TextEncoder();
  return Object.entries(meta)
    .map(([k, v]) => `${k} ${base64(utf8.encode(v))}`)
    .join(',');
}

// The standard base64 SHA-256 of a slice, or '' where the browser offers no Web Crypto (a page served
// over plain HTTP to another host): the slice then goes without a checksum.
export async function sha256Base64(buffer) {
  const subtle = globalThis.crypto && globalThis.crypto.subtle;
  if (!subtle) return '';
  return base64(new Uint8Array(await subtle.digest('SHA-256', buffer)));
}

// No answer, or a fault of the server that may pass (409: the offsets differ, so the next round asks;
// 429: the address's requests of this minute are used up).
function passing(status) {
  return status === 0 || status === 409 || status === 423 || status === 429 || (status >= 500 && status !== 507);
}

// Passing states that last as long as they last: they never end the upload.
function waitsOut(status) {
  return status === 0 || status === 429;
}

function refusal(res) {
  return new UploadFailure(res.status, refusalCode(res.text));
}

// job: { file, token, relativePath, signal, onProgress(bytes on the server or on the way), onWait(reason) }
//   with reason 'offline', 'retry' or '' when the upload moves again.
// io: { request, digest, store, wait(ms, signal), isOnline(), origin }.
// Resolves when the server has the whole file; rejects with an UploadFailure, or an AbortError.
export async function sendFile(job, io) {
  const { file, token, relativePath, signal } = job;
  const key = resumeKey(token, relativePath, file);
  const send = (method, url, headers = {}, body = null, onSent) =>
    io.request({ method, url, headers: { ...TUS, ...headers }, body, signal, onSent });

  const slices = new SliceReader(file);
  // A slice read and digested: { start, ready: Promise<{ body, sum }> }.
  const prepare = (start) => {
    const end = Math.min(file.size, start + CHUNK_SIZE);
    const ready = slices.read(start, end).then(async (body) => ({ body, sum: await io.digest(body) }));
    // Read ahead and then not needed (the upload ended first), its failure is nobody's concern.
    ready.catch(() => {});
    return { start, ready };
  };
  let ahead = null;

  let url = io.store.find(key, token, relativePath);
  let fromStore = url !== null;
  let offset = null;
  let faults = 0;
  let waits = 0;
  let mismatches = 0;

  // An answer came: the waiting is over. Server faults count until data moves again.
  const answered = () => {
    if (waits > 0) job.onWait('');
    waits = 0;
  };
  const moved = () => {
    faults = 0;
    answered();
  };
  const pause = async (status) => {
    if (!waitsOut(status) && ++faults > MAX_SERVER_FAULTS) throw new UploadFailure(status);
    const offline = !io.isOnline();
    job.onWait(offline ? 'offline' : 'retry');
    await io.wait(offline ? Infinity : RETRY_DELAYS[Math.min(waits, RETRY_DELAYS.length - 1)], signal);
    waits++;
  };
  // An upload URL the server no longer knows is forgotten, so that a retry starts a new upload.
  const gone = (failure) => {
    if (failure.status === 404 || failure.status === 410 || failure.status === 460) io.store.forget(key);
    return failure;
  };

  for (;;) {
    if (url === null) {
      const res = await send('POST', new URL(ENDPOINT, io.origin).href, {
        'Upload-Length': String(file.size),
        'Upload-Metadata': encodeMetadata({
          token,
          filename: file.name,
          relativePath,
          filetype: file.type || 'application/octet-stream',
        }),
      });
      if (passing(res.status)) {
        await pause(res.status);
        continue;
      }
      const location = res.header('Location');
      if (res.status !== 201 || !location) throw refusal(res);
      url = new URL(location, io.origin).href;
      io.store.save(key, { token, relativePath, file, uploadUrl: url });
      offset = 0;
      moved();
      job.onProgress(0);
    }
    if (offset === null) {
      const res = await send('HEAD', url);
      if (passing(res.status)) {
        await pause(res.status);
        continue;
      }
      const ok = res.status === 200 || res.status === 204;
      if (ok && Number(res.header('Upload-Length')) === file.size) {
        offset = Number(res.header('Upload-Offset')) || 0;
        fromStore = false;
        answered();
      } else if (ok || fromStore) {
        // A stored upload the server no longer has, or one of another length: start anew.
        io.store.forget(key);
        url = null;
        fromStore = false;
        continue;
      } else if (mismatches > 0 && (res.status === 404 || res.status === 410)) {
        // The server dropped the upload for the mismatch (a whole-file checksum announced at creation).
        throw gone(new UploadFailure(460));
      } else {
        throw gone(refusal(res));
      }
      job.onProgress(offset);
    }
    if (offset >= file.size) break;

    const start = offset;
    const slice = ahead && ahead.start === start ? ahead : prepare(start);
    const { body, sum } = await slice.ready;
    const end = start + body.byteLength;
    const headers = { 'Upload-Offset': String(start), 'Content-Type': 'application/offset+octet-stream' };
    if (sum) headers['Upload-Checksum'] = `sha256 ${sum}`;
    // The browser sends the slice from the file itself: the bytes just read stay in its cache, and a
    // copy into a Blob in memory would cost the page a copy per slice and hold 8 MiB in the browser
    // until the garbage collector finds the Blob, so that memory grew with the file. Should the file
    // change between the two reads, the checksum no longer matches, and the next read fails.
    const answer = send('PATCH', url, headers, file.slice(start, end), (sent) => job.onProgress(start + Math.min(sent, end - start)));
    slices.recycle(body);
    if (ahead === slice) ahead = null;
    // The next slice is read and digested while this one travels: at most two in memory.
    if (end < file.size && !(ahead && ahead.start === end)) ahead = prepare(end);
    const res = await answer;
    if (res.status === 204) {
      offset = Number(res.header('Upload-Offset'));
      job.onProgress(offset);
      mismatches = 0;
      moved();
      continue;
    }
    // Whatever came of this request, the server's offset says where to go on.
    offset = null;
    job.onProgress(start);
    if (res.status === 460) {
      if (++mismatches > MAX_MISMATCHES) throw refusal(res);
    } else if (passing(res.status)) {
      await pause(res.status);
    } else {
      throw gone(refusal(res));
    }
  }
  io.store.forget(key);
}
