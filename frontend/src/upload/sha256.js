import { sha256 } from '@noble/hashes/sha256';
import { bytesToHex } from '@noble/hashes/utils';

export const SLICE = 4 * 1024 * 1024;

const yieldToBrowser = () => new Promise((resolve) => setTimeout(resolve, 0));

// SHA-256 of a Blob, read slice by slice so memory stays flat; after each slice the browser gets
// control back, which keeps the page responsive and lets several files hash side by side. The next
// slice is already being read while the current one is hashed (at most two slices in memory).
export async function hashFile(blob, onProgress = () => {}, signal) {
  const h = sha256.create();
  const size = blob.size;
  const read = (offset) => (offset < size ? blob.slice(offset, Math.min(size, offset + SLICE)).arrayBuffer() : null);
  let next = read(0);
  for (let offset = 0; offset < size; offset += SLICE) {
    const buf = await next;
    if (signal && signal.aborted) throw new Error('aborted');
    next = read(offset + SLICE);
    h.update(new Uint8Array(buf));
    onProgress(Math.min(1, (offset + SLICE) / size));
    await yieldToBrowser();
  }
  if (signal && signal.aborted) throw new Error('aborted');
  if (size === 0) onProgress(1);
  return bytesToHex(h.digest());
}
