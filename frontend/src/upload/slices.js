// Reads a file slice by slice. Each slice comes from a stream of its own, read into a buffer the reader
// keeps: a stream per slice makes Chromium check for every slice that the file is unchanged on disk
// (one stream over the whole file reads on past a change), and filling the same buffer again spares the
// garbage collector a new 8 MiB buffer per slice, which stopped the page again and again.
import { UploadFailure } from './failure.js';

// Chromium fails the read of a File whose content changed on disk since it was chosen.
function changed(err) {
  if (err && err.name === 'AbortError') return err;
  return new UploadFailure(0, 'changed');
}

export class SliceReader {
  constructor(file) {
    this.file = file;
    this.spare = null;
    this.queue = Promise.resolve();
  }

  // Hands a buffer back once its bytes are no longer needed; the next read fills it.
  recycle(buffer) {
    this.spare = buffer;
  }

  // The bytes [start, end) of the file. Reads run one after another, so a read ahead and the read of
  // another slice never share the buffer.
  read(start, end) {
    const done = this.queue.then(() => this.readNow(start, end));
    this.queue = done.catch(() => {});
    return done;
  }

  async readNow(start, end) {
    const part = this.file.slice(start, end);
    const reader = byteReader(part);
    let buffer;
    try {
      buffer = reader ? await this.fill(reader, end - start) : await part.arrayBuffer();
    } catch (err) {
      throw changed(err);
    }
    if (buffer.byteLength !== end - start) throw new UploadFailure(0, 'changed');
    return buffer;
  }

  async fill(reader, length) {
    let buffer = this.spare && this.spare.byteLength === length ? this.spare : new ArrayBuffer(length);
    this.spare = null;
    let filled = 0;
    while (filled < length) {
      // Each read hands the buffer over and gives it back in value, also at the end of the stream.
      const { value, done } = await reader.read(new Uint8Array(buffer, filled, length - filled));
      if (value) buffer = value.buffer;
      if (done) break;
      filled += value.byteLength;
    }
    if (filled < length) reader.cancel().catch(() => {});
    return filled === length ? buffer : buffer.slice(0, filled);
  }
}

// A reader that fills our own buffers, or null where the browser's Blob streams offer none.
function byteReader(blob) {
  if (!blob.stream) return null;
  try {
    return blob.stream().getReader({ mode: 'byob' });
  } catch {
    return null;
  }
}
