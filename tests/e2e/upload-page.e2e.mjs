// The upload page in Chromium against the real executable: one pass over each file, resuming,
// checksum retries, the network going away, files changing on disk, pause, and what the page says.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, utimesSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, apiCall, finishRun, putSettings, launchBrowser, runSteps, startService, watchConsole } from './harness.mjs';

const SHOTS = join(ROOT, 'tests', 'e2e', 'screenshots');
const CHUNK = 8 * 1024 * 1024;
const TUS = '**/api/v1/upload/tus/**';

const svc = await startService();
const browser = await launchBrowser();
const problems = [];
const files = join(svc.dir, 'files');
const storage = join(svc.dir, 'storage');
mkdirSync(files, { recursive: true });

await putSettings(svc, { storage_base_path: storage });

let links = 0;
async function createLink(label) {
  const dir = `ziel-${++links}`;
  const res = await apiCall(svc, 'POST', '/links', { label, target_dir: dir, expires_at: new Date(Date.now() + 86400000).toISOString(), note: '' });
  assert.equal(res.status, 201);
  return { ...res.body, dir: join(storage, dir) };
}

async function linkFiles(link) {
  return (await apiCall(svc, 'GET', `/links/${link.id}/files`)).body;
}

function sampleFile(name, size) {
  const path = join(files, name);
  const fd = openSync(path, 'w');
  for (let off = 0; off < size; off += CHUNK) writeSync(fd, randomBytes(Math.min(CHUNK, size - off)));
  closeSync(fd);
  utimesSync(path, 1700000000, 1700000000);
  return path;
}
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// What the page reads of files and sends, in order, kept in the page: "stream <offset>" when it opens a
// stream on the slice starting there, "read <offset>" for a slice read whole, "send <method> @<bytes read so far>";
// window.__bytesRead counts every byte read from files.
function recordReadsAndSends() {
  window.__events = [];
  window.__bytesRead = 0;
  const slice = Blob.prototype.slice;
  Blob.prototype.slice = function (start, ...rest) {
    const part = slice.call(this, start, ...rest);
    part.__start = start || 0;
    return part;
  };
  const stream = Blob.prototype.stream;
  Blob.prototype.stream = function () {
    window.__events.push(`stream ${this.__start ?? 0}`);
    return stream.call(this);
  };
  const read = ReadableStreamBYOBReader.prototype.read;
  ReadableStreamBYOBReader.prototype.read = function (view) {
    return read.call(this, view).then((r) => {
      if (r.value) window.__bytesRead += r.value.byteLength;
      return r;
    });
  };
  const whole = Blob.prototype.arrayBuffer;
  Blob.prototype.arrayBuffer = function () {
    window.__events.push(`read ${this.__start ?? 0}`);
    return whole.call(this).then((b) => {
      window.__bytesRead += b.byteLength;
      return b;
    });
  };
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, ...rest) {
    this.__method = method;
    return open.call(this, method, ...rest);
  };
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (body) {
    window.__events.push(`send ${this.__method} @${window.__bytesRead}`);
    return send.call(this, body);
  };
}

async function visitorPage({ locale = 'de-DE', width = 1280 } = {}) {
  const ctx = await browser.newContext({ locale, viewport: { width, height: 900 } });
  watchConsole(ctx, problems);
  await ctx.addInitScript(recordReadsAndSends);
  const page = await ctx.newPage();
  return { ctx, page };
}

async function open(page, link) {
  await page.goto(`${svc.origin}/#/u/${link.token}`);
  await page.getByRole('heading', { name: link.label }).waitFor();
}

const events = (page) => page.evaluate(() => window.__events);
const bytesRead = (page) => page.evaluate(() => window.__bytesRead);
const entry = (page, path) => page.locator(`[data-test="upload-list"] li[data-path="${path}"]`);
const badge = (page, path) => entry(page, path).locator('[data-test="badge"]');
const pick = (page, ...paths) => page.locator('[data-test="pick-files"]').setInputFiles(paths);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Holds each PATCH for a while, so that a test can act in the middle of an upload.
async function slowPatches(page, ms) {
  const slow = async (route) => {
    if (route.request().method() === 'PATCH') await sleep(ms);
    await route.continue().catch(() => {});
  };
  await page.route(TUS, slow);
  return () => page.unroute(TUS, slow);
}

// Holds every PATCH from now on, as a network that stopped would, until the returned function lifts
// the hold.
async function holdPatches(page) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const hold = async (route) => {
    if (route.request().method() === 'PATCH') await released;
    await route.continue().catch(() => {});
  };
  await page.route(TUS, hold);
  return async () => {
    release();
    await page.unroute(TUS, hold);
  };
}

// The answers to the data requests, as "status offset".
function recordPatches(page) {
  const seen = [];
  page.on('response', (r) => {
    if (r.request().method() === 'PATCH') seen.push({ status: r.status(), offset: Number(r.request().headers()['upload-offset']) });
  });
  return seen;
}

// A link, a file on disk and a page that has sent the file's first slice, with every PATCH held for
// delay ms until fast() lifts the hold.
async function slowUpload(label, name, size, delay) {
  const link = await createLink(label);
  const path = sampleFile(name, size);
  const { ctx, page } = await visitorPage();
  const patches = recordPatches(page);
  const fast = await slowPatches(page, delay);
  await open(page, link);
  await pick(page, path);
  await waitFor(() => patches.some((p) => p.status === 204), 'a first slice');
  return { link, path, ctx, page, patches, fast };
}

async function waitFor(cond, what, ms = 60000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await cond()) return;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function shoot(page, name) {
  // The bars move with a transition; the picture shows where they end.
  await sleep(800);
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

const results = await runSteps([
  ['one pass: the first request goes out after one slice is read, and the file ends verified', async () => {
    const link = await createLink('Einmal lesen');
    const size = 2 * CHUNK + 12345;
    const path = sampleFile('einmal.bin', size);
    const { ctx, page } = await visitorPage();
    const patches = recordPatches(page);
    await open(page, link);
    await pick(page, path);
    await badge(page, 'einmal.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 60000 });
    // The first slice goes out once it is read; the next one is read while it travels.
    assert.deepEqual(await events(page), [
      'send POST @0', 'stream 0', `send PATCH @${CHUNK}`, `stream ${CHUNK}`, `send PATCH @${2 * CHUNK}`, `stream ${2 * CHUNK}`, `send PATCH @${size}`,
    ]);
    assert.equal(await bytesRead(page), size);
    assert.deepEqual(patches.map((p) => p.status), [204, 204, 204]);
    assert.equal(sha256(join(link.dir, 'einmal.bin')), sha256(path));
    const [record] = await linkFiles(link);
    assert.equal(record.status, 'complete');
    await page.locator('[data-test="all-done"]').filter({ hasText: 'Die Datei ist angekommen. Sie können diese Seite schließen.' }).waitFor();
    await ctx.close();
  }],

  ['a reload continues from the server offset without reading what was sent', async () => {
    const link = await createLink('Neu laden');
    const size = 5 * CHUNK + 7;
    const path = sampleFile('weiter.bin', size);
    const { ctx, page } = await visitorPage();
    const patches = recordPatches(page);
    const fast = await slowPatches(page, 300);
    await open(page, link);
    await pick(page, path);
    await waitFor(() => patches.filter((p) => p.status === 204).length >= 2, 'two slices');
    // The upload stands still until the reload, so that it is unfinished however busy the machine is.
    const lift = await holdPatches(page);
    await fast();
    await page.reload();
    await lift();
    await badge(page, 'weiter.bin').filter({ hasText: 'unvollständig' }).waitFor();
    assert.equal(await page.locator('[data-test="incomplete-note"]').innerText(),
      '1 Datei wurde nicht vollständig übertragen. Ziehen Sie dieselbe Datei erneut hierher, um sie fortzusetzen.');
    const before = (await linkFiles(link))[0];
    assert.equal(before.status, 'uploading');
    patches.length = 0;
    await pick(page, path);
    await entry(page, 'weiter.bin').locator('[data-test="hint"]').filter({ hasText: 'wird fortgesetzt' }).waitFor();
    await badge(page, 'weiter.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 60000 });
    const resumedAt = patches[0].offset;
    assert.ok(resumedAt >= 2 * CHUNK, `resumed at ${resumedAt}`);
    // The page was reloaded: what it read, it read after the reload, from the server's offset on.
    const ev = await events(page);
    assert.deepEqual(ev.slice(0, 2), ['send HEAD @0', `stream ${resumedAt}`]);
    assert.ok(!ev.some((e) => e.startsWith('send POST') || e.startsWith('read')), `no new upload, no other read: ${ev}`);
    assert.equal(await bytesRead(page), size - resumedAt);
    assert.equal(sha256(join(link.dir, 'weiter.bin')), sha256(path));
    await ctx.close();
  }],

  ['a slice refused for its checksum is read and sent once more', async () => {
    const link = await createLink('Prüfsumme');
    const path = sampleFile('pruefung.bin', 3 * CHUNK);
    const { ctx, page } = await visitorPage();
    const patches = recordPatches(page);
    let spoiled = 0;
    const spoil = async (route) => {
      const req = route.request();
      if (req.method() === 'PATCH' && req.headers()['upload-offset'] === String(CHUNK) && spoiled++ === 0) {
        const wrong = `sha256 ${createHash('sha256').update('something else').digest('base64')}`;
        return route.continue({ headers: { ...req.headers(), 'upload-checksum': wrong } });
      }
      return route.continue();
    };
    await page.route(TUS, spoil);
    await open(page, link);
    await pick(page, path);
    await badge(page, 'pruefung.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 60000 });
    assert.deepEqual(patches.map((p) => `${p.status} ${p.offset}`), ['204 0', `460 ${CHUNK}`, `204 ${CHUNK}`, `204 ${2 * CHUNK}`]);
    // Only the refused slice is read a second time; the one after it was read ahead once.
    assert.deepEqual((await events(page)).filter((e) => e.startsWith('stream')), ['stream 0', `stream ${CHUNK}`, `stream ${2 * CHUNK}`, `stream ${CHUNK}`]);
    assert.equal(await bytesRead(page), 4 * CHUNK);
    assert.equal(sha256(join(link.dir, 'pruefung.bin')), sha256(path));
    await ctx.close();
  }],

  ['without a connection the page says so, and the upload goes on by itself when it returns', async () => {
    const { link, path, ctx, page, fast } = await slowUpload('Offline', 'netz.bin', 6 * CHUNK, 300);
    await ctx.setOffline(true);
    await page.locator('[data-test="offline"]').filter({ hasText: 'Keine Verbindung.' }).waitFor();
    await badge(page, 'netz.bin').filter({ hasText: 'offline – wartet' }).waitFor({ timeout: 20000 });
    await shoot(page, 'upload-page-offline');
    await sleep(1500);
    await fast();
    await ctx.setOffline(false);
    await badge(page, 'netz.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('[data-test="offline"]').count(), 0);
    assert.equal(sha256(join(link.dir, 'netz.bin')), sha256(path));
    await ctx.close();
  }],

  ['a file that changes on disk during the upload ends as an error, never verified', async () => {
    const { link, path, ctx, page, fast } = await slowUpload('Verändert', 'aendert.bin', 4 * CHUNK, 400);
    writeFileSync(path, randomBytes(4 * CHUNK));
    await entry(page, 'aendert.bin').locator('[data-test="entry-error"]')
      .filter({ hasText: 'Die Datei wurde während der Übertragung verändert. Bitte wählen Sie sie erneut aus.' }).waitFor({ timeout: 30000 });
    await fast();
    assert.equal(await badge(page, 'aendert.bin').innerText(), 'nicht möglich');
    assert.equal(await entry(page, 'aendert.bin').getByRole('button', { name: 'Wiederholen' }).count(), 0);
    assert.equal(await page.locator('[data-test="all-done"]').count(), 0);
    assert.deepEqual((await linkFiles(link)).map((f) => [f.status, f.checksum_verified]), [['uploading', false]]);
    await ctx.close();
  }],

  ['pause holds one file and resume continues it', async () => {
    const { link, path, ctx, page, patches, fast } = await slowUpload('Pause', 'pause.bin', 5 * CHUNK, 300);
    await entry(page, 'pause.bin').getByRole('button', { name: 'Pausieren: pause.bin' }).click();
    await badge(page, 'pause.bin').filter({ hasText: 'pausiert' }).waitFor();
    await sleep(500);
    const held = patches.length;
    await sleep(1500);
    assert.equal(patches.length, held, 'nothing is sent while paused');
    await fast();
    await entry(page, 'pause.bin').getByRole('button', { name: 'Fortsetzen: pause.bin' }).click();
    await badge(page, 'pause.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 60000 });
    assert.equal(sha256(join(link.dir, 'pause.bin')), sha256(path));
    await ctx.close();
  }],

  ['a file over the size limit is refused before any request, with no retry', async () => {
    await putSettings(svc, { max_upload_bytes: 1024 * 1024 });
    try {
      const link = await createLink('Grenze');
      const big = sampleFile('zu-gross.bin', 1024 * 1024 + 1);
      const small = sampleFile('passt.bin', 1024 * 1024);
      const { ctx, page } = await visitorPage();
      await open(page, link);
      assert.equal(await page.locator('[data-test="limit"]').innerText(), 'Höchstens 1.0 MB pro Datei.');
      await pick(page, big, small);
      await entry(page, 'zu-gross.bin').locator('[data-test="entry-error"]').filter({ hasText: 'Die Datei ist größer als die erlaubten 1.0 MB.' }).waitFor();
      await badge(page, 'passt.bin').filter({ hasText: '✓ geprüft' }).waitFor({ timeout: 30000 });
      assert.equal(await page.getByRole('button', { name: 'Wiederholen' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Alle fehlgeschlagenen wiederholen' }).count(), 0);
      assert.deepEqual((await linkFiles(link)).map((f) => f.relative_path), ['passt.bin']);
      await ctx.close();
    } finally {
      await putSettings(svc, { max_upload_bytes: 0 });
    }
  }],

  ['a link switched off during the upload says so', async () => {
    const { link, ctx, page, fast } = await slowUpload('Abgeschaltet', 'aus.bin', 3 * CHUNK, 500);
    assert.equal((await apiCall(svc, 'PUT', `/links/${link.id}/active`, { active: false })).status, 200);
    await entry(page, 'aus.bin').locator('[data-test="entry-error"]').filter({ hasText: 'Dieser Upload-Link wurde deaktiviert.' }).waitFor({ timeout: 30000 });
    await fast();
    assert.equal(await entry(page, 'aus.bin').getByRole('button', { name: 'Wiederholen' }).count(), 0);
    await ctx.close();
  }],

  ['several files: speed while running, the final state, hiding finished files, in German and English, wide and narrow', async () => {
    for (const [locale, width] of [['de-DE', 1280], ['en-GB', 390], ['de-DE', 390], ['en-GB', 1280]]) {
      const de = locale === 'de-DE';
      const link = await createLink(de ? `Mehrere ${width}` : `Several ${width}`);
      const paths = [sampleFile(`a-${locale}-${width}.bin`, 3 * CHUNK), sampleFile(`b-${locale}-${width}.bin`, CHUNK + 1), sampleFile(`c-${locale}-${width}.txt`, 10)];
      const { ctx, page } = await visitorPage({ locale, width });
      let loads = 0;
      page.on('request', (r) => r.method() === 'GET' && /\/api\/v1\/upload\/[^/]+$/.test(r.url()) && loads++);
      // Slow enough that the picture of the running upload is taken while it runs.
      const fast = await slowPatches(page, 2500);
      await open(page, link);
      await pick(page, ...paths);
      await page.locator('[data-test="total-speed"]').waitFor({ timeout: 40000 });
      await page.locator('[data-test="pace"]').first().waitFor();
      await shoot(page, `upload-page-running-${de ? 'de' : 'en'}-${width}`);
      await fast();
      const done = de ? 'Alle 3 Dateien sind angekommen. Sie können diese Seite schließen.' : 'All 3 files have arrived. You can close this page.';
      await page.locator('[data-test="all-done"]').filter({ hasText: done }).waitFor({ timeout: 60000 });
      for (const p of paths) await badge(page, p.split('/').pop()).filter({ hasText: de ? '✓ geprüft' : '✓ verified' }).waitFor({ timeout: 20000 });
      await shoot(page, `upload-page-done-${de ? 'de' : 'en'}-${width}`);
      assert.ok(loads >= 2, `the link was read again: ${loads}`);
      await page.getByRole('button', { name: de ? 'Fertige ausblenden' : 'Hide finished' }).click();
      assert.equal(await page.locator('[data-test="upload-list"] li').count(), 0);
      await sleep(300);
      assert.equal(await page.locator('[data-test="upload-list"] li').count(), 0, 'still hidden after the link is read again');
      await ctx.close();
    }
  }],

  ['leaving the page while files go out asks first; cancel all stops them', async () => {
    const { link, ctx, page, patches, fast } = await slowUpload('Verlassen', 'verlassen.bin', 4 * CHUNK, 400);
    // The browser asks only on a page the person has interacted with.
    await page.getByRole('heading', { name: link.label }).click();
    const dialog = new Promise((resolve) => page.once('dialog', (d) => resolve(d)));
    await page.close({ runBeforeUnload: true });
    const d = await dialog;
    assert.equal(d.type(), 'beforeunload');
    await d.dismiss();
    await page.getByRole('button', { name: 'Alle abbrechen' }).click();
    assert.equal(await page.locator('[data-test="upload-list"] li').count(), 0);
    const sent = patches.length;
    await sleep(1000);
    assert.equal(patches.length, sent, 'nothing more is sent');
    await fast();
    // Nothing runs any more: leaving asks nothing.
    let asked = false;
    page.once('dialog', (x) => {
      asked = true;
      x.accept();
    });
    await page.close({ runBeforeUnload: true });
    await sleep(300);
    assert.equal(asked, false);
    await ctx.close();
  }],

  ['no CSP violation or uncaught error', async () => {
    // The browser logs the requests that failed on purpose: sent while offline, or of a file changed on disk.
    const provoked = /net::ERR_(INTERNET_DISCONNECTED|UPLOAD_FILE_CHANGED)/;
    assert.deepEqual(problems.filter((p) => !provoked.test(p)), []);
  }],
]);

await finishRun(results, { browser, svc, passed: 'all upload-page steps passed' });
