// Byte counts entered in the units people think in. Both units are powers of two, so a stored byte
// count survives the way to the form and back exactly.
export const SIZE_UNITS = { MB: 1024 ** 2, GB: 1024 ** 3 };

// The form value of a byte count: whole gigabytes in GB, anything else in MB.
export function sizeFromBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n > 0 && n % SIZE_UNITS.GB === 0) return { value: n / SIZE_UNITS.GB, unit: 'GB' };
  return { value: n / SIZE_UNITS.MB, unit: 'MB' };
}

// The byte count of a form value; empty, negative or unreadable input counts as 0 (no limit).
export function bytesFromSize(value, unit) {
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return 0;
  return Math.round(n * (SIZE_UNITS[unit] || SIZE_UNITS.MB));
}
