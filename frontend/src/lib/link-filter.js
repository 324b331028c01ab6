// Search and state filter of the link list.

// "expired" when past its expiry, else "active" or "blocked" by its switch.
export function linkState(link) {
  if (link.expired) return 'expired';
  return link.active ? 'active' : 'blocked';
}

const SEARCHED = ['label', 'note', 'target_dir', 'token', 'uploader_name'];

// state: "all", "active" (usable), "expired" or "blocked" (switched off, expired or not).
export function filterLinks(links, { text = '', state = 'all' } = {}) {
  const words = text.toLocaleLowerCase().split(/\s+/).filter(Boolean);
  return links.filter((link) => {
    if (state === 'blocked' ? link.active : state !== 'all' && linkState(link) !== state) return false;
    const haystack = SEARCHED.map((k) => link[k] || '').join('\n').toLocaleLowerCase();
    return words.every((w) => haystack.includes(w));
  });
}
