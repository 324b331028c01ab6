// The address handed out for a link: its public base URL (or this page's origin), "/#/u/", the token.
export function linkAddress(link, origin) {
  const base = (link.public_base_url || origin).replace(/\/+$/, '');
  return `${base}/#/u/${link.token}`;
}

// The badge of a file in a link's file list.
export function fileBadge(file) {
  if (file.status === 'complete' && file.checksum_verified) return { key: 'links.fileVerified', cls: 'success', title: (file.checksum || '').slice(0, 16) };
  if (file.status === 'complete') return { key: 'links.fileComplete', cls: 'success' };
  if (file.status === 'corrupt') return { key: 'links.fileCorrupt', cls: 'danger' };
  return { key: 'links.fileIncomplete', cls: 'warning' };
}

// A stored directory below the base path, shown relative to it.
export function relativeToBase(dir, base) {
  if (base && dir.startsWith(`${base.replace(/\/+$/, '')}/`)) return dir.slice(base.replace(/\/+$/, '').length + 1);
  return dir;
}
