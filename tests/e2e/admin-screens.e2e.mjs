// The staff screens: links (new link with QR code, editing, search, cards on phones), users, API keys,
// the security form, and how signed-in staff are led around. Screenshots of each screen in German and
// English, wide and phone-sized.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { ADMIN_PASSWORD, apiCall, finishRun, shootScreens, signIn, launchBrowser, runSteps, startService, watchConsole } from './harness.mjs';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const jsQR = require('jsqr');

const WIDE = { width: 1280, height: 900 };

const svc = await startService();
const browser = await launchBrowser();
const problems = [];
const storage = join(svc.dir, 'storage');

async function newContext() {
  const ctx = await browser.newContext({ locale: 'de-DE', viewport: WIDE });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.origin });
  watchConsole(ctx, problems);
  return ctx;
}

const page = await (await newContext()).newPage();

// The QR code as the pixels a camera would see, read back with a QR decoder.
async function readQr(p) {
  const { data, width, height } = await p.locator('[data-test="qr"]').evaluate(async (svg) => {
    const img = new Image();
    img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(new XMLSerializer().serializeToString(svg))}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 400;
    canvas.height = 400;
    const c = canvas.getContext('2d');
    c.drawImage(img, 0, 0, 400, 400);
    return { data: Array.from(c.getImageData(0, 0, 400, 400).data), width: 400, height: 400 };
  });
  const code = jsQR(Uint8ClampedArray.from(data), width, height);
  return code ? code.data : null;
}

// Holds every POST to the API path for a moment, so that a second click lands while the first request
// runs; counts the POSTs that went out.
async function slowPosts(p, path) {
  const sent = { posts: 0 };
  await p.route(`**/api/v1${path}`, async (route) => {
    if (route.request().method() === 'POST') {
      sent.posts++;
      await new Promise((r) => setTimeout(r, 600));
    }
    await route.continue();
  });
  return sent;
}

const linkRow = (label) => page.locator(`tr[data-link="${label}"]`);
const links = async () => (await apiCall(svc, 'GET', '/links')).body.links;

const results = await runSteps([
  ['signing in leads to the start screen; a signed-in user never sees the login form', async () => {
    await signIn(svc, page, 'admin', ADMIN_PASSWORD);
    await page.waitForURL(/#\/links$/);
    assert.equal(await page.title(), 'Upload-Links – Velquor Upload');
    await page.goto(`${svc.origin}/#/login`);
    await page.waitForURL(/#\/links$/);
    await page.getByRole('heading', { name: 'Upload-Links' }).waitFor();
  }],

  ['first run: the links page asks for the storage base path until one is set', async () => {
    const notice = page.locator('[data-test="needs-base"]');
    assert.equal(await notice.locator('span').innerText(), 'Bitte zuerst unter Sicherheit den Speicher-Basispfad festlegen.');
    await shootScreens(page, 'admin-links-first-run');
    await notice.getByRole('link', { name: 'Speicherpfad festlegen' }).click();
    await page.waitForURL(/#\/security$/);
    await page.getByLabel('Speicher-Basispfad').fill(storage);
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="saved"]').waitFor();
    await page.getByRole('link', { name: 'Upload-Links' }).click();
    await page.locator('[data-test="dir-preview"]').waitFor();
    assert.equal(await notice.count(), 0);
  }],

  ['a new link is shown with its address to copy or open and a QR code of it', async () => {
    await page.getByLabel('Bezeichnung').fill('Kunde QR');
    await page.getByLabel('Zielordner (relativ zum Speicherpfad)').fill('kunde-qr');
    await page.getByRole('button', { name: 'Link erstellen' }).click();
    const panel = page.locator('[data-test="new-link"]');
    await panel.getByRole('heading', { name: 'Der Link „Kunde QR“ ist bereit.' }).waitFor();
    const [link] = await links();
    const address = `${svc.origin}/#/u/${link.token}`;
    assert.equal(await panel.getByLabel('Adresse').inputValue(), address);
    assert.equal(await panel.getByRole('link', { name: 'Öffnen' }).getAttribute('href'), address);
    assert.equal(await panel.getByRole('link', { name: 'Öffnen' }).getAttribute('target'), '_blank');
    await panel.getByRole('button', { name: 'Link kopieren' }).click();
    await panel.getByRole('button', { name: 'Kopiert ✓' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
    assert.equal(await readQr(page), address);
    assert.equal(await panel.getByRole('img', { name: 'QR-Code des Links „Kunde QR“' }).count(), 1);
    await linkRow('Kunde QR').getByRole('button', { name: '0 Dateien' }).waitFor();
    await shootScreens(page, 'admin-links-new');
    await panel.getByRole('button', { name: 'Schließen' }).click();
    assert.equal(await panel.count(), 0);
  }],

  ['a second click while a form is sending creates nothing twice', async () => {
    const before = (await links()).length;
    const sent = await slowPosts(page, '/links');
    await page.getByLabel('Bezeichnung').fill('Doppelklick');
    await page.getByLabel('Zielordner (relativ zum Speicherpfad)').fill('doppelt');
    const submit = page.getByRole('button', { name: 'Link erstellen' });
    await submit.click();
    assert.ok(await submit.isDisabled(), 'the button is disabled while the request runs');
    await submit.click({ force: true });
    await page.locator('#link-label').press('Enter');
    await linkRow('Doppelklick').waitFor();
    await page.unroute('**/api/v1/links');
    assert.equal(sent.posts, 1);
    assert.equal((await links()).length, before + 1);
    assert.ok(await submit.isEnabled());
  }],

  ['a link is edited and extended; an expired link offers no "Sperren"', async () => {
    const row = linkRow('Doppelklick');
    await row.getByRole('button', { name: 'Bearbeiten' }).click();
    const form = page.locator('[data-test="link-edit"]');
    await form.getByLabel('Bezeichnung').fill('Kunde B');
    await form.getByLabel('Interne Notiz').fill('verlängert');
    await form.getByLabel('Gültig bis').fill('2031-05-06T07:08');
    await form.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="notice"]').filter({ hasText: 'Änderungen an „Kunde B“ gespeichert.' }).waitFor();
    const saved = (await links()).find((l) => l.label === 'Kunde B');
    assert.equal(saved.note, 'verlängert');
    assert.equal(new Date(saved.expires_at).getTime(), new Date(2031, 4, 6, 7, 8).getTime());
    await linkRow('Kunde B').getByText('verlängert').waitFor();

    const short = await apiCall(svc, 'POST', '/links', { label: 'Abgelaufen', target_dir: 'alt', expires_at: new Date(Date.now() + 1500).toISOString(), note: '' });
    assert.equal(short.status, 201);
    await new Promise((r) => setTimeout(r, 2000));
    await page.reload();
    const expired = linkRow('Abgelaufen');
    await expired.locator('.badge', { hasText: 'abgelaufen' }).waitFor();
    assert.equal(await expired.getByRole('button', { name: 'Sperren' }).count(), 0);
    assert.equal(await expired.getByRole('button', { name: 'Entsperren' }).count(), 0);
    await expired.getByRole('button', { name: 'Bearbeiten' }).click();
    await form.getByLabel('Interne Notiz').fill('nur die Notiz');
    await form.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="notice"]').waitFor();
    assert.equal((await links()).find((l) => l.label === 'Abgelaufen').expired, true);
    await expired.getByRole('button', { name: 'Bearbeiten' }).click();
    await form.getByLabel('Gültig bis').fill('2020-01-01T00:00');
    await form.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="error"]').filter({ hasText: 'Das Ablaufdatum muss in der Zukunft liegen.' }).waitFor();
    await shootScreens(page, 'admin-links-edit');
    await form.getByRole('button', { name: 'Abbrechen' }).click();
  }],

  ['links are found by text and state', async () => {
    assert.equal((await apiCall(svc, 'PUT', `/links/${(await links()).find((l) => l.label === 'Kunde B').id}/active`, { active: false })).status, 200);
    await page.reload();
    const rows = page.locator('[data-test="links-table"] tbody tr[data-link]');
    await rows.first().waitFor();
    const labels = async () => rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.link));
    assert.deepEqual(await labels(), ['Abgelaufen', 'Kunde B', 'Kunde QR']);
    await page.getByLabel('Suchen').fill('kunde-qr');
    assert.deepEqual(await labels(), ['Kunde QR']);
    assert.equal(await page.locator('[data-test="shown"]').innerText(), '1 von 3 Links');
    await page.getByLabel('Suchen').fill('');
    await page.getByLabel('Status').selectOption('expired');
    assert.deepEqual(await labels(), ['Abgelaufen']);
    await page.getByLabel('Status').selectOption('blocked');
    assert.deepEqual(await labels(), ['Kunde B']);
    await linkRow('Kunde B').getByRole('button', { name: 'Entsperren' }).waitFor();
    await page.getByLabel('Status').selectOption('active');
    assert.deepEqual(await labels(), ['Kunde QR']);
    await page.getByLabel('Suchen').fill('gibt es nicht');
    await page.getByText('Kein Link passt zu Suche und Filter.').waitFor();
    await page.getByLabel('Suchen').fill('');
    await page.getByLabel('Status').selectOption('all');
    await shootScreens(page, 'admin-links');
  }],

  ['on a phone each link is a card, not a row to scroll sideways', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const row = linkRow('Kunde QR');
    assert.equal(await row.evaluate((tr) => getComputedStyle(tr).display), 'block');
    assert.ok((await page.locator('[data-test="links-table"] thead').boundingBox()).height <= 1, 'the head row is hidden');
    const box = await row.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `card at ${box.x}+${box.width}`);
    await row.getByRole('button', { name: 'Link kopieren' }).waitFor();
    await page.setViewportSize(WIDE);
  }],

  ['users: roles say what they allow, "system" is not offered, and one click creates one user', async () => {
    await page.getByRole('link', { name: 'Benutzer', exact: true }).click();
    const roles = page.locator('[data-test="roles"]');
    await roles.getByLabel('admin', { exact: true }).waitFor();
    assert.equal(await roles.getByLabel('system', { exact: true }).count(), 0);
    assert.equal(await roles.locator('[data-role="user"]').innerText(), 'Standard-Benutzer. Darf: Tutorial lesen, Tutorial-Fortschritt speichern.');
    assert.match(await roles.locator('[data-role="admin"]').innerText(), /^Voller Zugriff auf alle Funktionen\. Darf: .*Upload-Links verwalten/);
    await page.locator('[data-test="no-screen"]').waitFor();
    await roles.getByLabel('admin', { exact: true }).check();
    await page.locator('[data-test="no-screen"]').waitFor({ state: 'detached' });
    await roles.getByLabel('admin', { exact: true }).uncheck();

    const sent = await slowPosts(page, '/users');
    await page.getByLabel('Benutzername').fill('max');
    await page.getByLabel('Passwort').fill('max-password-1');
    await page.getByRole('button', { name: 'Benutzer anlegen' }).dblclick();
    await page.locator('[data-test="notice"]').waitFor();
    await page.unroute('**/api/v1/users');
    assert.equal(sent.posts, 1);
    await shootScreens(page, 'admin-users');
  }],

  ['a signed-in user without rights is told why, in words', async () => {
    const ctx = await newContext();
    const p = await ctx.newPage();
    await signIn(svc, p, 'max', 'max-password-1');
    await p.waitForURL(/#\/tutorial$/);
    await p.goto(`${svc.origin}/#/links`);
    const explanation = p.locator('[data-test="no-access"]');
    assert.equal(await explanation.locator('p').innerText(),
      'Für diese Seite fehlt Ihrem Konto das Recht „Upload-Links verwalten“. Ein Administrator kann es Ihnen über eine Rolle geben.');
    assert.equal(await p.getByText(/fehlende Berechtigung/).count(), 0);
    await shootScreens(p, 'admin-no-access');
    await p.goto(`${svc.origin}/#/gibt/es/nicht`);
    await p.getByRole('link', { name: 'Weiter zu „Tutorial“' }).click();
    await p.waitForURL(/#\/tutorial$/);
    await ctx.close();

    // A refusal of the server itself is explained the same way.
    await page.route('**/api/v1/links', (route) => route.fulfill({
      status: 403, contentType: 'application/json', body: JSON.stringify({ error: 'fehlende Berechtigung: uploads:manage' }),
    }));
    await page.goto(`${svc.origin}/#/links`);
    assert.equal(await page.locator('[data-test="error"]').innerText(),
      'Ihrem Konto fehlt dafür das Recht „Upload-Links verwalten“. Ein Administrator kann es Ihnen über eine Rolle geben.');
    await page.unroute('**/api/v1/links');
  }],

  ['API keys: each shows its own start, and the new key can be copied', async () => {
    await page.goto(`${svc.origin}/#/apikeys`);
    const made = [];
    for (const name of ['deploy', 'backup']) {
      await page.getByLabel('Name', { exact: true }).fill(name);
      await page.getByRole('button', { name: 'Erstellen' }).click();
      await page.locator('[data-test="new-key"] code').filter({ hasNotText: made[0] || '\u0000' }).waitFor();
      made.push((await page.locator('[data-test="new-key"] code').innerText()).trim());
    }
    await page.getByRole('button', { name: 'API-Key kopieren' }).click();
    await page.getByRole('button', { name: 'Kopiert ✓' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), made[1]);
    const starts = await page.locator('[data-test="keys-table"] tbody code').allInnerTexts();
    assert.deepEqual(starts, made.map((k) => `${k.slice(0, 12)}…`));
    assert.notEqual(starts[0], starts[1]);
    await shootScreens(page, 'admin-apikeys');
  }],

  ['security: the size limit in MB or GB, the test mail with the unsaved form, events in words', async () => {
    await fetch(`${svc.origin}/api/v1/auth/login`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'admin', password: 'falsch-falsch' }),
    });
    await page.goto(`${svc.origin}/#/security`);
    const size = page.getByLabel('Upload-Limit je Datei');
    await size.fill('2');
    await page.getByLabel('Einheit').selectOption('GB');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="saved"]').waitFor();
    assert.equal((await apiCall(svc, 'GET', '/security/settings')).body.max_upload_bytes, 2 * 1024 ** 3);
    await page.reload();
    assert.equal(await size.inputValue(), '2');
    assert.equal(await page.getByLabel('Einheit').inputValue(), 'GB');
    await size.fill('500');
    await page.getByLabel('Einheit').selectOption('MB');
    await page.getByRole('button', { name: 'Speichern' }).click();
    await page.locator('[data-test="saved"]').waitFor();
    assert.equal((await apiCall(svc, 'GET', '/security/settings')).body.max_upload_bytes, 500 * 1024 ** 2);

    // Values typed but not saved: the error names the typed server, and nothing was stored.
    await page.reload();
    await page.getByLabel('Empfänger (durch Komma getrennt)').fill('a@example.org');
    await page.getByLabel('Absender').fill('uploader@example.org');
    await page.getByLabel('SMTP-Server').fill('127.0.0.1');
    await page.getByLabel('Port').fill('1');
    await page.getByLabel('Verschlüsselung').selectOption('none');
    await page.getByRole('button', { name: 'Testmail senden' }).click();
    const result = page.locator('[data-test="test-mail-result"]');
    await result.waitFor();
    assert.match(await result.innerText(), /^Verbindung zu 127\.0\.0\.1:1: .+\.$/);
    assert.equal((await apiCall(svc, 'GET', '/security/settings')).body.smtp_host, '');

    const events = page.locator('[data-test="events-table"]');
    await events.getByText('Fehlgeschlagene Anmeldung in der Verwaltung').first().waitFor();
    await page.locator('[data-test="lang-switch"]').click();
    await events.getByText('Failed sign-in to the administration').first().waitFor();
    await page.locator('[data-test="lang-switch"]').click();
    await shootScreens(page, 'admin-security');
  }],

  ['the 404 page leads staff to their start', async () => {
    await page.goto(`${svc.origin}/#/gibt/es/nicht`);
    await page.getByRole('link', { name: 'Weiter zu „Upload-Links“' }).click();
    await page.waitForURL(/#\/links$/);
    await page.goto(`${svc.origin}/#/gibt/es/nicht`);
    await shootScreens(page, 'admin-notfound');
  }],

  ['English: plurals and the tab title', async () => {
    await page.goto(`${svc.origin}/#/links`);
    await page.locator('[data-test="lang-switch"]').click();
    await page.getByRole('heading', { name: 'Upload links' }).waitFor();
    assert.equal(await page.title(), 'Upload links – Velquor Upload');
    await linkRow('Kunde QR').getByRole('button', { name: '0 files' }).waitFor();
    await page.locator('[data-test="lang-switch"]').click();
    await page.getByRole('heading', { name: 'Upload-Links' }).waitFor();
  }],

  ['no CSP violation or uncaught error on any screen', async () => {
    assert.deepEqual(problems, []);
  }],
]);

await finishRun(results, { browser, svc, passed: 'all e2e steps passed' });
