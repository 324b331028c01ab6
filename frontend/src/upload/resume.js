// The browser's memory of unfinished uploads: one entry per file and link, holding the upload's URL,
// so that a reload continues from the server's offset instead of sending the file again.

const PREFIX = 'tus::';
// Entries of earlier versions of this page: their fingerprints named neither the link nor the folder
// ("tus-br-"), or needed the checksum of the whole file ("uploader-v2"). They are dropped unread.
const OUTDATED = [`${PREFIX}tus-br-`, `${PREFIX}${encodeURIComponent('uploader-v2')}|`];

// The key of one file on one link: the link's token, the path inside the upload, size and mtime. Every
// part is URI-encoded, so "|" never occurs inside a part and two files never share a key.
export function resumeKey(token, relativePath, file) {
  const parts = ['uploader-v3', token, relativePath, file.size, file.lastModified];
  return PREFIX + parts.map((part) => encodeURIComponent(String(part))).join('|');
}

export class ResumeStore {
  // storage: a Web Storage, or null where the browser refuses one (private mode): nothing is kept then.
  constructor(storage) {
    this.storage = storage;
  }

  // The stored upload URL, only when the entry was made for this link and path.
  find(key, token, relativePath) {
    const entry = this.read(key);
    const meta = entry && entry.metadata;
    if (!meta || meta.token !== token || meta.relativePath !== relativePath || typeof entry.uploadUrl !== 'string') return null;
    return entry.uploadUrl;
  }

  save(key, { token, relativePath, file, uploadUrl }) {
    const entry = {
      size: file.size,
      metadata: { token, relativePath, filename: file.name },
      creationTime: new Date().toString(),
      uploadUrl,
    };
    this.attempt((s) => s.setItem(key, JSON.stringify(entry)));
  }

  forget(key) {
    this.attempt((s) => s.removeItem(key));
  }

  dropOutdated() {
    this.attempt((s) => {
      const keys = [];
      for (let i = 0; i < s.length; i++) {
        const key = s.key(i);
        if (key !== null && OUTDATED.some((p) => key.startsWith(p))) keys.push(key);
      }
      for (const key of keys) s.removeItem(key);
    });
  }

  read(key) {
    let entry = null;
    this.attempt((s) => {
      entry = JSON.parse(s.getItem(key));
    });
    return entry;
  }

  attempt(fn) {
    if (!this.storage) return;
    try {
      fn(this.storage);
    } catch {
      // storage full, refused or holding something unreadable: the upload goes on without it
    }
  }
}

export function browserStorage() {
  try {
    return window.localStorage || null;
  } catch {
    return null;
  }
}
