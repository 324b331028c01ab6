// Collects the files of a drop, walking dropped directories recursively. The relative path of a file
// is the directory names it was found in, each followed by "/", then its own name.
function readAllEntries(reader) {
  return new Promise((resolve, reject) => {
    const all = [];
    const next = () =>
      reader.readEntries((batch) => {
        if (batch.length === 0) resolve(all);
        else {
          all.push(...batch);
          next();
        }
      }, reject);
    next();
  });
}

async function walkEntry(entry, prefix, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    out.push({ file, relativePath: prefix + file.name });
  } else if (entry.isDirectory) {
    const children = await readAllEntries(entry.createReader());
    for (const child of children) await walkEntry(child, `${prefix}${entry.name}/`, out);
  }
}

export async function filesFromDataTransfer(dt) {
  const out = [];
  const items = dt.items ? Array.from(dt.items) : [];
  // Entries must be taken synchronously, before the first await ends the drop event.
  const entries = items.map((it) => (it.kind === 'file' && it.webkitGetAsEntry ? it.webkitGetAsEntry() : null));
  if (entries.some(Boolean)) {
    for (let i = 0; i < entries.length; i++) {
      if (entries[i]) await walkEntry(entries[i], '', out);
    }
    return out;
  }
  for (const file of Array.from(dt.files || [])) out.push({ file, relativePath: file.name });
  return out;
}

export function filesFromInput(fileList) {
  return Array.from(fileList || []).map((file) => ({ file, relativePath: file.webkitRelativePath || file.name }));
}
