// End-to-end tests of the web interface: real executable, real Chromium, real uploads.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, existsSync, mkdirSync, readFileSync, statSync, utimesSync, writeFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { join } from 'node:path';
import { ADMIN_PASSWORD, ROOT, finishRun, launchBrowser, runSteps, startService, watchConsole } from './harness.mjs';

const SHOTS = join(ROOT, 'tests', 'e2e', 'screenshots');
const BIG = 200 * 1024 * 1024;
const CHUNK = 8 * 1024 * 1024;

// Demo mode seeds the tutorial steps.
const svc = await startService({ demo_mode: true });
const browser = await launchBrowser();
const problems = [];
const files = join(svc.dir, 'files');
const storage = join(svc.dir, 'storage');
mkdirSync(files, { recursive: true });

async function newContext() {
  const ctx = await browser.newContext({ locale: 'de-DE', viewport: { width: 1280, height: 900 } });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.origin });
  watchConsole(ctx, problems);
  return ctx;
}

const adminCtx = await newContext();
const page = await adminCtx.newPage();
const visitorCtx = await newContext();
const visitor = await visitorCtx.newPage();

async function shoot(p, name) {
  for (const mode of ['light', 'dark']) {
    await p.evaluate((m) => window.velquorTheme.set(m), mode);
    await p.screenshot({ path: join(SHOTS, `${name}-${mode}.png`), fullPage: true });
  }
  await p.evaluate(() => window.velquorTheme.set('system'));
}

async function apiToken() {
  const res = await fetch(`${svc.origin}/api/v1/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: ADMIN_PASSWORD }),
  });
  return (await res.json()).token;
}

function sha256File(path) {
  return new Promise((res, rej) => {
    const h = createHash('sha256');
    createReadStream(path).on('data', (d) => h.update(d)).on('end', () => res(h.digest('hex'))).on('error', rej);
  });
}

const entry = (p, path) => p.locator(`[data-test="upload-list"] li[data-path="${path}"]`);
const badge = (p, path) => entry(p, path).locator('[data-test="badge"]');

let linkAddress = '';

// Drops files from disk onto the drop zone: a helper input takes them, then a drop event carries
// them over in a DataTransfer, as a drag from the desktop would.
async function dropFiles(p, ...paths) {
  await p.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.id = 'e2e-drop-source';
    input.hidden = true;
    document.body.append(input);
  });
  await p.locator('#e2e-drop-source').setInputFiles(paths);
  const dt = await p.evaluateHandle(() => {
    const source = document.getElementById('e2e-drop-source');
    const transfer = new DataTransfer();
    for (const f of source.files) transfer.items.add(f);
    source.remove();
    return transfer;
  });
  await p.locator('[data-test="drop-zone"]').dispatchEvent('drop', { dataTransfer: dt });
}

async function createLink(label, targetDir) {
  const res = await fetch(`${svc.origin}/api/v1/links`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${await apiToken()}` },
    body: JSON.stringify({ label, target_dir: targetDir, expires_at: new Date(Date.now() + 86400000).toISOString(), note: '' }),
  });
  assert.equal(res.status, 201);
  return res.json();
}

async function linkFiles(link) {
  const res = await fetch(`${svc.origin}/api/v1/links/${link.id}/files`, { headers: { Authorization: `Bearer ${await apiToken()}` } });
  assert.equal(res.status, 200);
  return res.json();
}

// The browser's resume entries: tus-js-client keeps them in localStorage under "tus::".
const resumeEntries = (p) =>
  p.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('tus::')).map((k) => ({ key: k, ...JSON.parse(localStorage.getItem(k)) })));

// Requests of the tus protocol, with the path they went to.
function recordTus(p) {
  const seen = [];
  p.on('request', (req) => {
    if (!req.url().includes('/api/v1/upload/tus')) return;
    seen.push({ method: req.method(), path: new URL(req.url()).pathname, offset: req.headers()['upload-offset'] });
  });
  return seen;
}

// A file with a whole-second modification time, so that the browser's lastModified is exact.
function sampleFile(name, size) {
  const path = join(files, name);
  writeFileSync(path, randomBytes(size));
  utimesSync(path, 1700000000, 1700000000);
  return path;
}

// The entry the earlier page left behind for a file: its fingerprint named the file and the endpoint,
// not the link. It is built from the File the browser makes of the path, as that page did.
async function plantLegacyEntry(p, path, uploadUrl, token) {
  await p.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'e2e-legacy-source';
    input.hidden = true;
    document.body.append(input);
  });
  await p.locator('#e2e-legacy-source').setInputFiles(path);
  await p.evaluate(({ uploadUrl, token }) => {
    const input = document.getElementById('e2e-legacy-source');
    const f = input.files[0];
    input.remove();
    const endpoint = new URL('/api/v1/upload/tus/', location.origin).href;
    const fp = ['tus-br', f.name, f.type, f.size, f.lastModified, endpoint].join('-');
    const stored = { size: f.size, metadata: { token, filename: f.name, relativePath: f.name }, creationTime: new Date().toString(), uploadUrl };
    localStorage.setItem(`tus::${fp}::42`, JSON.stringify(stored));
  }, { uploadUrl, token });
}

const results = await runSteps([
  ['sign in (a signed-out visit of a signed-in route goes to the login)', async () => {
    await page.goto(`${svc.origin}/#/links`);
    await page.waitForURL(/#\/login$/);
    await shoot(page, 'login');
    await page.getByLabel('Benutzername').fill('admin');
    await page.getByLabel('Passwort').fill('wrong-password-1');
    await page.getByRole('button', { name: 'Anmelden' }).click();
    await page.locator('[data-test="error"]').waitFor();
    await page.getByLabel('Passwort').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Anmelden' }).click();
    await page.waitForURL(/#\/links$/);
    const nav = page.getByRole('navigation', { name: 'Hauptnavigation' });
    for (const name of ['Upload-Links', 'Startseiten-Passwörter', 'Sicherheit', 'Benutzer', 'API-Keys']) {
      await nav.getByRole('link', { name, exact: true }).waitFor();
    }
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('uploader.user')).username), 'admin');
    assert.match(await page.locator('[data-test="version"]').innerText(), /^v\d+\.\d+\.\d+ \(Build \d+\)$/);
  }],

  ['security screen saves the settings and shows the storage box', async () => {
    await page.getByRole('link', { name: 'Sicherheit' }).click();
    await page.locator('[data-test="settings-form"]').waitFor();
    await page.getByLabel('Speicher-Basispfad').fill(storage);
    await page.getByLabel('Link-Rateversuche').fill('50');
    await page.getByLabel('Abgebrochene Uploads verfallen nach (Stunden)').fill('24');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="saved"]').waitFor();
    await page.locator('[data-test="storage-box"]').getByText(storage).waitFor();
    await page.locator('[data-test="staging-usage"]').getByText('Unfertige Uploads: 0 mit 0 B').waitFor();
    await page.locator('[data-test="staging-usage"]').getByText('Abgebrochene Uploads verfallen nach 24 Stunden.').waitFor();
    await page.reload();
    await page.locator('[data-test="settings-form"]').waitFor();
    assert.equal(await page.getByLabel('Speicher-Basispfad').inputValue(), storage);
    assert.equal(await page.getByLabel('Link-Rateversuche').inputValue(), '50');
    assert.equal(await page.getByLabel('Abgebrochene Uploads verfallen nach (Stunden)').inputValue(), '24');
    assert.equal(await page.getByLabel('Verschlüsselung').inputValue(), 'starttls');
    await shoot(page, 'security');
  }],

  ['create a link and copy its address', async () => {
    await page.getByRole('link', { name: 'Upload-Links' }).click();
    await page.getByLabel('Bezeichnung').fill('Kunde A');
    await page.getByLabel('Zielordner (relativ zum Speicherpfad)').fill('kunde-a');
    assert.equal(await page.locator('[data-test="dir-preview"] code').innerText(), `${storage}/kunde-a`);
    await page.getByLabel('Interne Notiz').fill('für den Test');
    await page.getByRole('button', { name: 'Link erstellen' }).click();
    const row = page.locator('tr[data-link="Kunde A"]');
    await row.waitFor();
    const token = (await row.locator('.token-cell').innerText()).trim();
    await row.locator('[data-test="copy"]').click();
    await row.getByRole('button', { name: 'Kopiert ✓' }).waitFor();
    linkAddress = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(linkAddress, `${svc.origin}/#/u/${token}`);
    await row.getByRole('button', { name: 'Kopiert ✓' }).waitFor({ state: 'detached', timeout: 4000 });
    await shoot(page, 'links');
    await page.setViewportSize({ width: 390, height: 844 });
    await page.getByRole('button', { name: 'Navigation umschalten' }).click();
    await page.getByRole('navigation', { name: 'Hauptnavigation' }).getByRole('link', { name: 'Sicherheit' }).waitFor();
    await shoot(page, 'links-phone');
    await page.setViewportSize({ width: 1280, height: 900 });
  }],

  ['a visitor uploads a folder with nested files and sees them verified', async () => {
    const dir = join(files, 'mappe');
    mkdirSync(join(dir, 'sub', 'tief'), { recursive: true });
    writeFileSync(join(dir, 'a.txt'), 'erste Datei\n');
    writeFileSync(join(dir, 'sub', 'b.bin'), randomBytes(5 * 1024 * 1024 + 3));
    writeFileSync(join(dir, 'sub', 'tief', 'c.txt'), 'ganz unten\n');
    let linkLoads = 0;
    const countLoads = (req) => req.method() === 'GET' && /\/api\/v1\/upload\/[^/]+$/.test(req.url()) && linkLoads++;
    visitor.on('request', countLoads);
    await visitor.goto(linkAddress);
    await visitor.getByRole('heading', { name: 'Kunde A' }).waitFor();
    await visitor.locator('[data-test="pick-folder"]').setInputFiles(dir);
    for (const path of ['mappe/a.txt', 'mappe/sub/b.bin', 'mappe/sub/tief/c.txt']) {
      await badge(visitor, path).filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 30000 });
      assert.equal(await badge(visitor, path).getAttribute('title'), 'Prüfsumme vom Server bestätigt');
    }
    assert.equal(readFileSync(join(storage, 'kunde-a', 'mappe', 'sub', 'tief', 'c.txt'), 'utf8'), 'ganz unten\n');
    assert.equal(statSync(join(storage, 'kunde-a', 'mappe', 'sub', 'b.bin')).size, 5 * 1024 * 1024 + 3);
    assert.equal(await visitor.locator('[data-test="summary"]').innerText(), '✓ Alle 3 Dateien sind angekommen. Sie können diese Seite schließen.');
    // When files are done the link is loaded again quietly, for the server's states.
    visitor.off('request', countLoads);
    assert.ok(linkLoads >= 2, `link loads: ${linkLoads}`);
    await shoot(visitor, 'upload');

    // The drop zone works from the keyboard: Enter opens the file chooser.
    await visitor.evaluate(() => {
      window.pickerOpened = 0;
      document.querySelector('[data-test="pick-files"]').addEventListener('click', (ev) => {
        window.pickerOpened++;
        ev.preventDefault();
      });
    });
    await visitor.locator('[data-test="drop-zone"]').focus();
    await visitor.keyboard.press('Enter');
    await visitor.keyboard.press(' ');
    assert.equal(await visitor.evaluate(() => window.pickerOpened), 2);

    // On a phone-sized screen.
    await visitor.setViewportSize({ width: 390, height: 844 });
    await shoot(visitor, 'upload-phone');
    await visitor.setViewportSize({ width: 1280, height: 900 });
  }],

  ['a large upload continues from the server offset after a reload', async () => {
    const big = join(files, 'gross.bin');
    const fd = openSync(big, 'w');
    for (let off = 0; off < BIG; off += CHUNK) writeSync(fd, randomBytes(Math.min(CHUNK, BIG - off)));
    closeSync(fd);

    // Slow the data requests down so that the reload lands in the middle of the upload.
    let patches = 0;
    const slow = async (route) => {
      if (route.request().method() === 'PATCH') await new Promise((r) => setTimeout(r, 400));
      await route.continue();
    };
    await visitor.route('**/api/v1/upload/tus/**', slow);
    const done = (r) => r.request().method() === 'PATCH' && r.status() === 204 && patches++;
    visitor.on('response', done);
    let location = '';
    const onCreate = (r) => {
      if (r.request().method() === 'POST' && r.status() === 201) location = r.headers()['location'];
    };
    visitor.on('response', onCreate);

    const t0 = Date.now();
    await visitor.locator('[data-test="pick-files"]').setInputFiles(big);
    const deadline = Date.now() + 60000;
    while (patches < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.ok(patches >= 3 && patches < BIG / CHUNK, `patches before reload: ${patches}`);
    assert.ok(location, 'the upload was created');
    visitor.off('response', done);
    visitor.off('response', onCreate);
    await visitor.unroute('**/api/v1/upload/tus/**', slow);
    console.log(`     before reload: ${Date.now() - t0} ms`);
    await visitor.reload();

    // The server knows the unfinished file; the page says so.
    await badge(visitor, 'gross.bin').filter({ hasText: 'unvollständig' }).waitFor();
    await visitor.locator('[data-test="incomplete-note"]').waitFor();

    const after = [];
    const record = (req) => {
      if (req.url().includes('/api/v1/upload/tus')) after.push({ method: req.method(), url: req.url(), offset: req.headers()['upload-offset'] });
    };
    visitor.on('request', record);
    await dropFiles(visitor, big);
    await entry(visitor, 'gross.bin').locator('[data-test="hint"]').filter({ hasText: 'wird fortgesetzt' }).waitFor();
    await badge(visitor, 'gross.bin').filter({ hasText: /^\d+ %$/ }).waitFor({ timeout: 120000 });
    console.log(`     resumed after: ${Date.now() - t0} ms`);
    await badge(visitor, 'gross.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 120000 });
    visitor.off('request', record);

    const path = new URL(location, svc.origin).pathname;
    assert.ok(!after.some((r) => r.method === 'POST'), `no new upload was created: ${JSON.stringify(after.slice(0, 3))}`);
    assert.ok(after.some((r) => r.method === 'HEAD' && new URL(r.url).pathname === path), 'the stored upload was asked for its offset');
    const first = after.find((r) => r.method === 'PATCH');
    assert.ok(Number(first.offset) >= 3 * CHUNK, `first offset after the reload: ${first.offset}`);
    assert.equal(await sha256File(join(storage, 'kunde-a', 'gross.bin')), await sha256File(big));
  }],

  ['a corrupted upload ends as "beschädigt"', async () => {
    const name = join(files, 'kaputt.txt');
    writeFileSync(name, 'Inhalt, dessen Prüfsumme verfälscht wird\n');
    const wrong = Buffer.from('ab'.repeat(32)).toString('base64');
    const tamper = async (route) => {
      const req = route.request();
      if (req.method() !== 'POST') return route.continue();
      // A whole-file checksum announced at creation that the file does not have.
      const meta = `${req.headers()['upload-metadata']},checksum ${wrong}`;
      return route.continue({ headers: { ...req.headers(), 'upload-metadata': meta } });
    };
    await visitor.route('**/api/v1/upload/tus/', tamper);
    await visitor.locator('[data-test="pick-files"]').setInputFiles(name);
    await entry(visitor, 'kaputt.txt').locator('[data-test="entry-error"]')
      .filter({ hasText: 'Die Datei kam beschädigt an und wurde verworfen. Bitte erneut hochladen.' }).waitFor({ timeout: 30000 });
    await badge(visitor, 'kaputt.txt').filter({ hasText: 'Wiederholen' }).waitFor();
    await visitor.unroute('**/api/v1/upload/tus/', tamper);
    await visitor.reload();
    await badge(visitor, 'kaputt.txt').filter({ hasText: 'beschädigt' }).waitFor();
    assert.equal(await badge(visitor, 'kaputt.txt').getAttribute('title'), 'Prüfsumme wich ab – bitte erneut senden');
    assert.ok(!existsSync(join(storage, 'kunde-a', 'kaputt.txt')));
  }],

  ['a file finished on one link is sent in full to another link', async () => {
    const a = await createLink('Wiederholt A', 'wiederholt-a');
    const b = await createLink('Wiederholt B', 'wiederholt-b');
    const path = sampleFile('zweimal.bin', 300 * 1024 + 7);
    const ctx = await newContext();
    const p = await ctx.newPage();
    const seen = recordTus(p);

    await p.goto(`${svc.origin}/#/u/${a.token}`);
    await p.getByRole('heading', { name: 'Wiederholt A' }).waitFor();
    await p.locator('[data-test="pick-files"]').setInputFiles(path);
    await badge(p, 'zweimal.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 30000 });
    const aUpload = seen.find((r) => r.method === 'PATCH').path;
    assert.deepEqual(await resumeEntries(p), [], 'a finished upload leaves no resume entry');

    // As the earlier page would have left it: an entry for this file pointing at A's finished upload.
    await plantLegacyEntry(p, path, new URL(aUpload, svc.origin).href, a.token);
    seen.length = 0;
    await p.goto(`${svc.origin}/#/u/${b.token}`);
    await p.getByRole('heading', { name: 'Wiederholt B' }).waitFor();
    await p.locator('[data-test="pick-files"]').setInputFiles(path);
    await badge(p, 'zweimal.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 30000 });

    assert.deepEqual(seen.filter((r) => r.path === aUpload), [], 'nothing went to the upload of link A');
    assert.equal(seen.filter((r) => r.method === 'POST').length, 1, `B created its own upload: ${JSON.stringify(seen)}`);
    assert.ok(seen.some((r) => r.method === 'PATCH' && r.offset === '0'), 'the bytes were sent from the start');
    const listed = (await linkFiles(b)).filter((f) => f.relative_path === 'zweimal.bin');
    assert.deepEqual(listed.map((f) => [f.status, f.size]), [['complete', 300 * 1024 + 7]]);
    assert.equal(await sha256File(join(storage, 'wiederholt-b', 'zweimal.bin')), await sha256File(path));
    assert.deepEqual(await resumeEntries(p), [], 'neither the own nor the old entry is left');
    await ctx.close();
  }],

  ['an interrupted upload resumes on its own link and never on another', async () => {
    const a = await createLink('Unterbrochen A', 'unterbrochen-a');
    const b = await createLink('Unterbrochen B', 'unterbrochen-b');
    const size = CHUNK + 1000;
    const path = sampleFile('halb.bin', size);
    const ctx = await newContext();
    const p = await ctx.newPage();
    const seen = recordTus(p);

    // On A the first chunk arrives and the next one is held: the upload stops halfway.
    const held = [];
    let aPath = '';
    const hold = (route) => {
      const req = route.request();
      if (req.method() === 'PATCH') {
        const path = new URL(req.url()).pathname;
        if (!aPath) aPath = path;
        else if (path === aPath) return held.push(route);
      }
      return route.continue();
    };
    await p.route('**/api/v1/upload/tus/**', hold);
    await p.goto(`${svc.origin}/#/u/${a.token}`);
    await p.getByRole('heading', { name: 'Unterbrochen A' }).waitFor();
    await p.locator('[data-test="pick-files"]').setInputFiles(path);
    for (let i = 0; i < 300 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(held.length, 1, 'the second chunk was held');
    const stored = await resumeEntries(p);
    assert.equal(stored.length, 1, 'the unfinished upload is remembered');
    const aUpload = new URL(stored[0].uploadUrl).pathname;
    assert.equal(aUpload, aPath);

    // The same file to B in the same tab: B gets its own upload, A's stays untouched. Leaving A's
    // page ends its upload; any request to A's upload would still be held and show up below.
    seen.length = 0;
    await p.goto(`${svc.origin}/#/u/${b.token}`);
    await p.getByRole('heading', { name: 'Unterbrochen B' }).waitFor();
    await p.locator('[data-test="pick-files"]').setInputFiles(path);
    await badge(p, 'halb.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 30000 });
    assert.deepEqual(seen.filter((r) => r.path === aUpload), [], 'nothing went to the upload of link A');
    assert.equal(seen.filter((r) => r.method === 'POST').length, 1);
    assert.equal(await sha256File(join(storage, 'unterbrochen-b', 'halb.bin')), await sha256File(path));
    assert.deepEqual((await resumeEntries(p)).map((e) => e.uploadUrl), [stored[0].uploadUrl], "only A's entry is left");
    for (const r of held) await r.abort().catch(() => {});
    await p.unroute('**/api/v1/upload/tus/**', hold);

    // Back on A the stored upload continues from the server's offset.
    seen.length = 0;
    await p.goto(`${svc.origin}/#/u/${a.token}`);
    await badge(p, 'halb.bin').filter({ hasText: 'unvollständig' }).waitFor();
    await p.locator('[data-test="pick-files"]').setInputFiles(path);
    await badge(p, 'halb.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 30000 });
    assert.ok(!seen.some((r) => r.method === 'POST'), `no new upload on A: ${JSON.stringify(seen)}`);
    assert.ok(seen.some((r) => r.method === 'HEAD' && r.path === aUpload), 'the stored upload was asked for its offset');
    assert.equal(seen.find((r) => r.method === 'PATCH').offset, String(CHUNK));
    assert.equal(await sha256File(join(storage, 'unterbrochen-a', 'halb.bin')), await sha256File(path));
    assert.deepEqual((await linkFiles(a)).map((f) => [f.relative_path, f.status]), [['halb.bin', 'complete']]);
    assert.deepEqual(await resumeEntries(p), []);
    await ctx.close();
  }],

  ['link screen: file list, blocking and deleting the files', async () => {
    await page.goto(`${svc.origin}/#/links`);
    const row = page.locator('tr[data-link="Kunde A"]');
    await row.locator('[data-test="files-toggle"]').click();
    const list = page.locator('[data-test="link-files"]');
    await list.locator('li', { hasText: 'mappe/sub/tief/c.txt' }).getByText('✓ geprüft').waitFor();
    await list.locator('li', { hasText: 'kaputt.txt' }).getByText('beschädigt').waitFor();

    // A blocked link refuses the next upload with its own text on the visitor's page.
    await row.getByRole('button', { name: 'Sperren' }).click();
    await row.getByText('gesperrt').waitFor();
    const name = join(files, 'spaet.txt');
    writeFileSync(name, 'zu spät\n');
    await dropFiles(visitor, name);
    await entry(visitor, 'spaet.txt').locator('[data-test="entry-error"]').filter({ hasText: 'Dieser Upload-Link wurde deaktiviert.' }).waitFor();
    assert.equal(await visitor.getByRole('button', { name: 'Alle fehlgeschlagenen wiederholen' }).count(), 0);
    await row.getByRole('button', { name: 'Entsperren' }).click();
    await row.getByText('aktiv').waitFor();
    // Dropped again once the link is on again, the file goes out.
    await dropFiles(visitor, name);
    await badge(visitor, 'spaet.txt').filter({ hasText: '✓ geprüft' }).waitFor();

    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.accept();
    });
    await page.reload();
    await row.locator('[data-test="files-toggle"]').click();
    await page.getByRole('button', { name: 'Alle Dateien löschen' }).click();
    await page.locator('[data-test="notice"]').filter({ hasText: /^5 Dateien \(205\.\d MB\) gelöscht\.$/ }).waitFor();
    page.removeAllListeners('dialog');
    assert.equal(dialogs.length, 2);
    assert.match(dialogs[0], /^5 Dateien von „Kunde A“ in .*kunde-a endgültig löschen\?$/);
    assert.ok(!existsSync(join(storage, 'kunde-a', 'gross.bin')));
  }],

  ['an expired link shows its message', async () => {
    const token = await apiToken();
    const res = await fetch(`${svc.origin}/api/v1/links`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ label: 'Kurz', target_dir: 'kurz', expires_at: new Date(Date.now() + 1500).toISOString(), note: '' }),
    });
    assert.equal(res.status, 201);
    const link = await res.json();
    await new Promise((r) => setTimeout(r, 2000));
    await visitor.goto(`${svc.origin}/#/u/${link.token}`);
    await visitor.getByRole('heading', { name: 'Upload nicht möglich' }).waitFor();
    assert.equal(await visitor.locator('[data-test="error"]').innerText(), 'Dieser Upload-Link ist abgelaufen.');
    await visitor.goto(`${svc.origin}/#/u/gibt-es-nicht`);
    await visitor.getByRole('heading', { name: 'Upload nicht möglich' }).waitFor();
  }],

  ['the start page mints a link with a start-page password', async () => {
    await page.getByRole('link', { name: 'Startseiten-Passwörter' }).click();
    await page.getByLabel('Bezeichnung').fill('Empfang');
    await page.getByLabel('Passwort', { exact: true }).fill('start-pass-123');
    await page.getByLabel('Basisordner (relativ zum Speicherpfad)').fill('empfang');
    assert.equal(await page.getByLabel('Link-Laufzeit (Stunden)').inputValue(), '24');
    assert.ok(await page.getByLabel('Aktiv').isChecked());
    await page.getByRole('button', { name: 'Anlegen' }).click();
    await page.locator('[data-test="codes-table"]').getByRole('cell', { name: 'Empfang', exact: true }).waitFor();
    await shoot(page, 'codes');

    await visitor.goto(`${svc.origin}/#/`);
    await shoot(visitor, 'start');
    await visitor.getByLabel('Ihr Name').fill('Erika Muster');
    await visitor.getByLabel('Startseiten-Passwort').fill('falsch-falsch');
    await visitor.getByRole('button', { name: 'Upload starten' }).click();
    assert.equal(await visitor.locator('[data-test="error"]').innerText(), 'Name oder Passwort ist ungültig.');
    await visitor.getByLabel('Startseiten-Passwort').fill('start-pass-123');
    await visitor.getByRole('button', { name: 'Upload starten' }).click();
    await visitor.waitForURL(/#\/u\/.+/);
    await visitor.getByRole('heading', { name: 'Erika Muster (Empfang)' }).waitFor();
  }],

  ['users screen lists and creates users', async () => {
    await page.getByRole('link', { name: 'Benutzer', exact: true }).click();
    const table = page.locator('[data-test="users-table"]');
    const adminRow = table.locator('tr').filter({ has: page.locator('td:nth-child(2)', { hasText: /^\s*admin\s*$/ }) });
    await adminRow.waitFor();
    assert.ok(await page.getByLabel('user', { exact: true }).isChecked(), 'the role "user" is preselected');
    await page.getByLabel('Benutzername').fill('erika');
    await page.getByLabel('E-Mail').fill('erika@example.org');
    await page.getByLabel('Passwort').fill('erika-password-1');
    await page.getByLabel('Vorname').fill('Erika');
    await page.getByLabel('Nachname').fill('Muster');
    await page.getByRole('button', { name: 'Benutzer anlegen' }).click();
    assert.equal(await page.locator('[data-test="notice"]').innerText(), 'Benutzer „erika“ wurde angelegt.');
    const row = table.locator('tr', { hasText: 'erika@example.org' });
    await row.getByText('Erika Muster').waitFor();
    await row.getByRole('button', { name: 'Löschen' }).waitFor();
    assert.equal(await adminRow.getByRole('button').count(), 0, 'the admin account cannot be deleted');
    await shoot(page, 'users');

    // A user without users:read has no users entry, and the screen explains the missing permission.
    // With only the role "user" the tutorial is where the user starts.
    const ctx = await newContext();
    const p = await ctx.newPage();
    await p.goto(`${svc.origin}/#/login`);
    await p.getByLabel('Benutzername').fill('erika');
    await p.getByLabel('Passwort').fill('erika-password-1');
    await p.getByRole('button', { name: 'Anmelden' }).click();
    await p.waitForURL(/#\/tutorial$/);
    assert.equal(await p.getByRole('navigation', { name: 'Hauptnavigation' }).getByRole('link', { name: 'Benutzer', exact: true }).count(), 0);
    await p.goto(`${svc.origin}/#/users`);
    await p.locator('[data-test="no-access"]').getByText('Für diese Seite fehlt Ihrem Konto das Recht „Benutzer ansehen“.').waitFor();
    await ctx.close();
  }],

  ['API-key screen creates, shows once and revokes a key', async () => {
    await page.getByRole('link', { name: 'API-Keys' }).click();
    assert.equal(await page.getByLabel('Berechtigung').inputValue(), 'readwrite');
    await page.getByLabel('Name', { exact: true }).fill('skript');
    await page.getByLabel('Berechtigung').selectOption('read');
    await page.getByRole('button', { name: 'Erstellen' }).click();
    const key = (await page.locator('[data-test="new-key"] code').innerText()).trim();
    const res = await fetch(`${svc.origin}/api/v1/links`, { headers: { 'X-API-Key': key } });
    assert.equal(res.status, 200, 'the shown key works');
    const row = page.locator('[data-test="keys-table"] tr', { hasText: 'skript' });
    await row.getByText('nur lesen').waitFor();
    assert.equal(await row.locator('code').innerText(), `${key.slice(0, 12)}…`);
    await shoot(page, 'apikeys');
    page.once('dialog', (d) => d.accept());
    await row.getByRole('button', { name: 'Widerrufen' }).click();
    await row.getByText('widerrufen').waitFor();
  }],

  ['tutorial: progress, marking done, editing with the Markdown subset; unknown pages', async () => {
    await page.goto(`${svc.origin}/#/tutorial`);
    await page.getByRole('heading', { name: 'Tutorial', exact: true }).waitFor();
    const cards = page.locator('ol > li.card');
    await cards.first().waitFor();
    const count = await cards.count();
    assert.ok(count > 1, `steps: ${count}`);
    await page.getByText('Fortschritt: 0 %').waitFor();
    await cards.first().getByRole('button', { name: 'Als erledigt markieren' }).click();
    await cards.first().getByText('erledigt', { exact: true }).waitFor();
    await page.getByText(`Fortschritt: ${Math.round(100 / count)} %`).waitFor();

    const second = cards.nth(1);
    await second.getByRole('button', { name: 'Bearbeiten' }).click();
    await second.getByLabel('Titel').fill('Geänderter Schritt');
    await second.getByLabel('Text').fill('Vorher **fett** und `code` <b>roh</b>\n- eins\n- zwei\n```\n**bleibt**\n```');
    await second.getByRole('button', { name: 'Speichern' }).click();
    await second.getByRole('heading', { name: /Geänderter Schritt/ }).waitFor();
    const html = await second.locator('.markdown').innerHTML();
    assert.equal(html, '<p>Vorher <strong>fett</strong> und <code>code</code> &lt;b&gt;roh&lt;/b&gt;</p>\n<ul>\n<li>eins</li>\n<li>zwei</li>\n</ul>\n<pre><code>**bleibt**</code></pre>');
    await second.getByRole('button', { name: 'Bearbeiten' }).click();
    await second.getByLabel('Titel').fill('');
    await second.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="error"]').filter({ hasText: '422 – titel darf nicht leer sein' }).waitFor();
    await second.getByRole('button', { name: 'Abbrechen' }).click();
    await shoot(page, 'tutorial');
    await page.goto(`${svc.origin}/#/gibt/es/nicht`);
    await page.getByRole('heading', { name: '404' }).waitFor();
    await page.getByRole('link', { name: 'Weiter zu „Upload-Links“' }).waitFor();
    await shoot(page, 'notfound');
  }],

  ['colour-mode menu follows the choice and the system', async () => {
    await page.goto(`${svc.origin}/#/links`);
    await page.emulateMedia({ colorScheme: 'light' });
    const html = page.locator('html');
    assert.equal(await html.getAttribute('data-bs-theme'), 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.bsTheme === 'dark');
    await page.getByRole('button', { name: 'Farbmodus' }).click();
    await page.getByRole('menuitemradio', { name: /Hell/ }).click();
    assert.equal(await html.getAttribute('data-bs-theme'), 'light');
    assert.equal(await html.getAttribute('data-theme'), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('velquor.theme')), 'light');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await html.getAttribute('data-bs-theme'), 'light', 'a fixed choice no longer follows the system');
    await page.getByRole('button', { name: 'Farbmodus' }).click();
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('menu').count(), 0);
    await page.getByRole('button', { name: 'Farbmodus' }).click();
    await page.getByRole('menuitemradio', { name: /System/ }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('velquor.theme')), null);
    assert.equal(await html.getAttribute('data-bs-theme'), 'dark');
    await page.emulateMedia({ colorScheme: null });
  }],

  ['English after switching the language', async () => {
    await page.locator('[data-test="lang-switch"]').click();
    await page.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Upload links' }).waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    assert.match(await page.locator('[data-test="version"]').innerText(), /^v\d+\.\d+\.\d+ \(build \d+\)$/);
    await page.reload();
    await page.getByRole('heading', { name: 'Upload links' }).waitFor();
    // Server messages follow the language too.
    await page.goto(`${svc.origin}/#/u/gibt-es-nicht`);
    await page.getByRole('heading', { name: 'Upload not possible' }).waitFor();
    await page.goto(`${svc.origin}/#/links`);
    await page.locator('[data-test="lang-switch"]').click();
    await page.getByRole('heading', { name: 'Upload-Links' }).waitFor();
  }],

  ['an invalid session signs out on the first 401', async () => {
    await page.evaluate(() => localStorage.setItem('uploader.token', 'abgelaufen'));
    await page.reload();
    await page.waitForURL(/#\/login\?expired=1$/);
    assert.equal(await page.locator('[data-test="expired"]').innerText(), 'Sitzung abgelaufen – bitte erneut anmelden.');
    assert.equal(await page.evaluate(() => localStorage.getItem('uploader.token')), null);
  }],

  ['no CSP violation or uncaught error on any screen', async () => {
    assert.deepEqual(problems, []);
  }],
]);

await finishRun(results, { browser, svc, passed: 'all e2e steps passed' });
