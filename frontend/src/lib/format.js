// Sizes with the units of the daily report: bytes below 1024, else KB..PB with one decimal.
export function humanSize(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '–';
  if (n < 1024) return `${Math.trunc(n)} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

// A local date-and-time input value ("YYYY-MM-DDTHH:MM") for an instant.
export function toLocalInput(date) {
  const p = (x) => String(x).padStart(2, '0');
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}T${p(date.getHours())}:${p(date.getMinutes())}`;
}

// The ISO 8601 instant in UTC for a local date-and-time input value, or null when empty or invalid.
export function localInputToISO(value) {
  if (!value) return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

// Joins a base path and a relative input the way the server shows it in previews.
export function joinPreview(base, input) {
  return `${base.replace(/\/+$/, '')}/${(input || '').replace(/^\/+/, '')}`;
}
