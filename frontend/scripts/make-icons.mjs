// Renders the raster icons (PNG and ICO) from the same shape as public/logo/icon.svg:
// a rounded blue square with a white upward arrow over a bar. Run once; the outputs are committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// Coverage of the icon at a point in a 64-unit square: 0 transparent, 1 blue, 2 white.
function shape(x, y) {
  const r = 12, inside = (() => {
    const cx = Math.min(Math.max(x, r), 64 - r), cy = Math.min(Math.max(y, r), 64 - r);
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
  })();
  if (!inside) return 0;
  const shaft = x >= 28 && x <= 36 && y >= 22 && y <= 42;
  const head = y >= 12 && y <= 26 && Math.abs(x - 32) <= (y - 12) * 1.0;
  const bar = x >= 16 && x <= 48 && y >= 47 && y <= 53;
  return shaft || head || bar ? 2 : 1;
}

function png(size) {
  const rows = [];
  const ss = 4;
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      let a = 0, w = 0;
      for (let sy = 0; sy < ss; sy++) for (let sx = 0; sx < ss; sx++) {
        const v = shape(((x + (sx + 0.5) / ss) * 64) / size, ((y + (sy + 0.5) / ss) * 64) / size);
        if (v) a++;
        if (v === 2) w++;
      }
      const n = ss * ss, t = a ? w / a : 0;
      const o = 1 + x * 4;
      row[o] = Math.round(13 + (255 - 13) * t);
      row[o + 1] = Math.round(110 + (255 - 110) * t);
      row[o + 2] = Math.round(253 + (255 - 253) * t);
      row[o + 3] = Math.round((255 * a) / n);
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0)),
  ]);
}

function ico(pngData, size) {
  const head = Buffer.alloc(22);
  head.writeUInt16LE(0, 0); head.writeUInt16LE(1, 2); head.writeUInt16LE(1, 4);
  head[6] = size; head[7] = size; head.writeUInt16LE(1, 10); head.writeUInt16LE(32, 12);
  head.writeUInt32LE(pngData.length, 14); head.writeUInt32LE(22, 18);
  return Buffer.concat([head, pngData]);
}

const out = new URL('../public/', import.meta.url);
const p32 = png(32);
writeFileSync(new URL('favicon-32.png', out), p32);
writeFileSync(new URL('favicon.ico', out), ico(p32, 32));
writeFileSync(new URL('apple-touch-icon.png', out), png(180));
