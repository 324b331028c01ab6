// Hashing speed of the upload page in Chromium, and how responsive the page stays meanwhile.
// Usage: node bench/web-hash.mjs [size in MiB, default 1024]. Needs build/uploader and frontend/node_modules.
import { closeSync, ftruncateSync, openSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startService, ADMIN_PASSWORD } from '../tests/e2e/harness.mjs';

const mib = Number(process.argv[2] || 1024);
const svc = await startService();
const json = async (method, path, body, token) => {
  const res = await fetch(`${svc.origin}/api/v1${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body && JSON.stringify(body),
  });
  return res.json();
};
const { token } = await json('POST', '/auth/login', { username: 'admin', password: ADMIN_PASSWORD });
const settings = await json('GET', '/security/settings', undefined, token);
for (const k of ['id', 'created_at', 'updated_at', 'crowdsec_password_set', 'smtp_password_set']) delete settings[k];
await json('PUT', '/security/settings', { ...settings, storage_base_path: join(svc.dir, 'storage') }, token);
const link = await json('POST', '/links', { label: 'bench', target_dir: 'bench', expires_at: new Date(Date.now() + 3600e3).toISOString(), note: '' }, token);

// A sparse file: reading it costs little, so the figure is the hashing itself.
const file = join(svc.dir, 'bench.bin');
const fd = openSync(file, 'w');
ftruncateSync(fd, mib * 1024 * 1024);
closeSync(fd);

const browser = await launchBrowser();
const page = await (await browser.newContext({ locale: 'de-DE' })).newPage();
// Hashing only: the upload is refused at creation.
await page.route('**/api/v1/upload/tus/**', (r) => r.abort());
await page.goto(`${svc.origin}/#/u/${link.token}`);
await page.locator('[data-test="drop-zone"]').waitFor();
await page.evaluate(() => {
  window.__lag = 0;
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    window.__lag = Math.max(window.__lag, now - last - 50);
    last = now;
  }, 50);
});
const start = Date.now();
await page.locator('[data-test="pick-files"]').setInputFiles(file);
await page.locator('[data-test="badge"]', { hasText: 'prüfe' }).waitFor();
await page.locator('[data-test="badge"]', { hasText: 'prüfe' }).waitFor({ state: 'detached', timeout: 600000 });
const seconds = (Date.now() - start) / 1000;
const lag = await page.evaluate(() => window.__lag);
const result = { size_mib: mib, seconds: Number(seconds.toFixed(2)), mib_per_s: Number((mib / seconds).toFixed(1)), max_timer_delay_ms: Math.round(lag) };
console.log(JSON.stringify(result));
writeFileSync(new URL('./web-hash.last.json', import.meta.url), `${JSON.stringify({ ...result, when: new Date().toISOString() }, null, 2)}\n`);
await browser.close();
await svc.stop();
svc.cleanup();
