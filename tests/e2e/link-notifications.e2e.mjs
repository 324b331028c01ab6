// Notifications of a link on the links screen: where mail goes without recipients, a webhook whose
// secret is shown once, the server's refusals, and the last deliveries in words. Screenshots in German
// and English, wide and phone-sized.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ADMIN_PASSWORD, apiCall, finishRun, putSettings, shootScreens, signIn, launchBrowser, runSteps, startService, watchConsole } from './harness.mjs';

const WIDE = { width: 1280, height: 900 };
// Nothing listens on the discard port, so deliveries there fail without leaving the machine.
const HOOK = 'http://127.0.0.1:9/hook';

// A batch goes out one second after its last file, and a failed one is tried again soon after.
const svc = await startService({ notification_quiet_seconds: 1, notification_retry_seconds: 1 });
const browser = await launchBrowser();
const problems = [];
const storage = join(svc.dir, 'storage');
const files = join(svc.dir, 'files');
mkdirSync(files, { recursive: true });

async function newContext() {
  const ctx = await browser.newContext({ locale: 'de-DE', viewport: WIDE });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.origin });
  watchConsole(ctx, problems);
  return ctx;
}

const page = await (await newContext()).newPage();

async function createLink(label, dir, as) {
  const res = await apiCall(svc, 'POST', '/links', { label, target_dir: dir, expires_at: new Date(Date.now() + 86400000).toISOString(), note: '' }, as);
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

await putSettings(svc, { storage_base_path: storage });
// A staff member without an e-mail address, so that mail for their links needs recipients.
const nomail = { username: 'ohne', password: 'ohne-password-1' };
assert.equal((await apiCall(svc, 'POST', '/users', {
  ...nomail, email: '', first_name: 'Ohne', last_name: 'Adresse', roles: ['admin'],
})).status, 201);
const adminAddress = (await apiCall(svc, 'GET', '/users')).body.find((u) => u.username === 'admin').email;
assert.ok(adminAddress, 'the admin has an address');
const hookLink = await createLink('Kunde Hook', 'kunde-hook');
await createLink('Ohne Adresse', 'ohne-adresse', nomail);

// Counts the PUTs of the notification settings that leave the page.
function countPuts(p) {
  const sent = { puts: 0 };
  p.on('request', (req) => {
    if (req.method() === 'PUT' && req.url().endsWith('/notifications')) sent.puts++;
  });
  return sent;
}

const panel = page.locator('[data-test="link-notify"]');
const secretBox = panel.locator('[data-test="webhook-secret"]');
const errorBox = panel.locator('[data-test="error"]');
const statusText = panel.locator('[data-test="notify-status"]');
const settings = async () => (await apiCall(svc, 'GET', `/links/${hookLink.id}/notifications`)).body;

async function openPanel(label) {
  await page.locator(`tr[data-link="${label}"]`).getByRole('button', { name: 'Benachrichtigungen' }).click();
  await panel.getByRole('heading', { name: `Benachrichtigungen für „${label}“` }).waitFor();
}

async function save() {
  await panel.getByRole('button', { name: 'Speichern' }).click();
}

const sent = countPuts(page);
let firstSecret = '';

const results = await runSteps([
  ['signing in leads to the links', async () => {
    await signIn(svc, page, 'admin', ADMIN_PASSWORD);
    await page.waitForURL(/#\/links$/);
    await page.locator('tr[data-link="Kunde Hook"]').waitFor();
  }],

  ['without recipients the panel says where the mail goes, or that an address is needed', async () => {
    await openPanel('Ohne Adresse');
    const hint = panel.locator('[data-test="recipient-hint"]');
    assert.equal(await hint.innerText(), 'Für den Ersteller dieses Links ist keine Adresse bekannt – bitte Empfänger angeben.');
    assert.equal(await panel.getByLabel('Per E-Mail benachrichtigen').isChecked(), false);
    assert.equal(await panel.getByLabel('Webhook-URL (http oder https)').inputValue(), '');
    await panel.getByText('Noch keine Zustellungen.').waitFor();
    await panel.getByLabel('Per E-Mail benachrichtigen').check();
    await save();
    await errorBox.filter({ hasText: 'Für den Ersteller dieses Links ist keine E-Mail-Adresse bekannt' }).waitFor();
    await shootScreens(page, 'link-notifications-no-address');

    await openPanel('Kunde Hook');
    assert.equal(await page.locator('[data-test="link-notify"]').count(), 1, 'one panel at a time');
    assert.equal(await hint.innerText(), `Leer gelassen geht die Mail an ${adminAddress}, die Adresse des Link-Erstellers.`);
    await panel.getByLabel('Empfänger (durch Komma getrennt)').fill('team@example.org');
    assert.equal(await hint.count(), 0);
    await panel.getByLabel('Empfänger (durch Komma getrennt)').fill('');
    await shootScreens(page, 'link-notifications-mail');
    await page.locator('tr[data-link="Kunde Hook"]').getByRole('button', { name: 'Benachrichtigungen' }).click();
    assert.equal(await panel.count(), 0);
  }],

  ['a new webhook answers once with its secret; after a reload only "secret set" shows', async () => {
    await openPanel('Kunde Hook');
    await panel.getByLabel('Webhook-URL (http oder https)').fill(HOOK);
    await save();
    await secretBox.waitFor();
    assert.equal(await statusText.innerText(), 'Benachrichtigungen gespeichert.');
    firstSecret = (await secretBox.locator('code').first().innerText()).trim();
    assert.ok(firstSecret.length >= 16, `secret "${firstSecret}"`);
    assert.match(await secretBox.innerText(), /nur jetzt angezeigt/);
    assert.equal(await secretBox.locator('code').nth(1).innerText(), 'X-Uploader-Signature: sha256=<HMAC-SHA256 des Rumpfs, hexadezimal>');
    await secretBox.getByRole('button', { name: 'Geheimnis kopieren' }).click();
    await secretBox.getByRole('button', { name: 'Kopiert ✓' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), firstSecret);
    await panel.locator('[data-test="secret-set"]').waitFor();

    const stored = await settings();
    assert.equal(stored.webhook_url, HOOK);
    assert.equal(stored.webhook_secret_set, true);
    assert.equal('webhook_secret' in stored, false, 'a read never carries the secret');
    await shootScreens(page, 'link-notifications-secret');

    await page.reload();
    await openPanel('Kunde Hook');
    assert.equal(await panel.locator('[data-test="secret-set"]').innerText(), 'Geheimnis gesetzt');
    assert.equal(await panel.getByLabel('Webhook-URL (http oder https)').inputValue(), HOOK);
    assert.equal(await secretBox.count(), 0);
    assert.equal(await page.getByText(firstSecret).count(), 0);
    await page.locator('[data-test="lang-switch"]').click();
    await panel.getByText('secret set', { exact: true }).waitFor();
    await page.locator('[data-test="lang-switch"]').click();
  }],

  ['saving without a change sends nothing and makes no secret', async () => {
    const before = sent.puts;
    await save();
    await statusText.filter({ hasText: 'Nichts geändert.' }).waitFor();
    assert.equal(sent.puts, before);
    assert.equal(await secretBox.count(), 0);
  }],

  ['a new secret needs a confirmation and replaces the old one', async () => {
    const before = sent.puts;
    page.once('dialog', (d) => d.dismiss());
    await panel.getByRole('button', { name: 'Neues Geheimnis erzeugen' }).click();
    await panel.locator('[data-test="secret-set"]').waitFor();
    assert.equal(sent.puts, before, 'a dismissed confirmation sends nothing');
    assert.equal(await secretBox.count(), 0);

    const dialogs = [];
    page.once('dialog', (d) => {
      dialogs.push(d.message());
      d.accept();
    });
    await panel.getByRole('button', { name: 'Neues Geheimnis erzeugen' }).click();
    await secretBox.waitFor();
    assert.match(dialogs[0], /^Ein neues Geheimnis erzeugen\? Das bisherige gilt sofort nicht mehr/);
    const second = (await secretBox.locator('code').first().innerText()).trim();
    assert.ok(second.length >= 16);
    assert.notEqual(second, firstSecret);
    assert.equal((await settings()).webhook_url, HOOK);
  }],

  ['the server refuses an address that is not http(s), in its own words', async () => {
    await panel.getByLabel('Webhook-URL (http oder https)').fill('ftp://x');
    await save();
    await errorBox.waitFor();
    assert.equal(await errorBox.innerText(), 'Die Webhook-Adresse muss eine vollständige http- oder https-Adresse sein.');
    assert.equal(await statusText.count(), 0);
    assert.equal(await panel.getByLabel('Webhook-URL (http oder https)').inputValue(), 'ftp://x', 'the typed address stays to be corrected');
    assert.equal((await settings()).webhook_url, HOOK);
    await shootScreens(page, 'link-notifications-refused');
    await panel.getByLabel('Webhook-URL (http oder https)').fill(HOOK);
    await save();
    await statusText.waitFor();
    assert.equal(await errorBox.count(), 0);
  }],

  ['mail needs a mail server; once one is set up it is saved with tidied recipients', async () => {
    const mail = panel.getByLabel('Per E-Mail benachrichtigen');
    await mail.check();
    await save();
    await errorBox.filter({ hasText: 'Der Mailversand ist noch nicht eingerichtet' }).waitFor();
    assert.equal((await settings()).notify_email, false);

    await putSettings(svc, { smtp_host: '127.0.0.1', smtp_port: 9, smtp_security: 'none', smtp_from: 'uploader@example.org' });
    await panel.getByLabel('Empfänger (durch Komma getrennt)').fill(' team@example.org ,, chef@example.org ');
    await save();
    await statusText.filter({ hasText: 'Benachrichtigungen gespeichert.' }).waitFor();
    assert.equal(await errorBox.count(), 0);
    const stored = await settings();
    assert.equal(stored.notify_email, true);
    assert.equal(stored.notify_addresses, 'team@example.org, chef@example.org');
    assert.equal(stored.webhook_url, HOOK, 'the webhook was not sent again');
    await page.reload();
    await openPanel('Kunde Hook');
    assert.equal(await mail.isChecked(), true);
    assert.equal(await panel.getByLabel('Empfänger (durch Komma getrennt)').inputValue(), 'team@example.org, chef@example.org');
  }],

  ['an upload to the link becomes deliveries; a failed one shows its retry and error', async () => {
    const visitor = await (await newContext()).newPage();
    await visitor.goto(`${svc.origin}/#/u/${hookLink.token}`);
    await visitor.getByRole('heading', { name: 'Kunde Hook' }).waitFor();
    const name = join(files, 'bericht.txt');
    writeFileSync(name, 'Quartalsbericht\n');
    await visitor.locator('[data-test="pick-files"]').setInputFiles(name);
    await visitor.locator('[data-test="upload-list"] li[data-path="bericht.txt"] [data-test="badge"]').filter({ hasText: '✓ geprüft' }).waitFor();
    await visitor.close();

    // Nothing listens on either receiver, so each delivery fails and waits for its next attempt.
    const rows = panel.locator('[data-test="deliveries"] tbody tr');
    const retrying = rows.filter({ has: page.locator('.badge', { hasText: 'neuer Versuch geplant' }) });
    for (let i = 0; i < 60 && (await retrying.count()) < 2; i++) {
      await page.waitForTimeout(250);
      await panel.locator('[data-test="deliveries-refresh"]').click();
    }
    assert.equal(await retrying.count(), 2, await panel.innerText());
    const kinds = [];
    for (const row of await retrying.all()) {
      const cells = await row.locator('td').allInnerTexts();
      kinds.push(cells[0]);
      assert.equal(cells[2], '1', 'one file');
      assert.ok(Number(cells[3]) >= 1, `attempts ${cells[3]}`);
      assert.match(cells[5], /^nächster Versuch \d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}$/);
      assert.notEqual(cells[6], '–', 'the error is shown');
    }
    assert.deepEqual(kinds.sort(), ['E-Mail', 'Webhook']);
  }],

  ['every delivery state reads in words, long errors wrap on a phone', async () => {
    const stored = await settings();
    const at = (min) => new Date(Date.UTC(2026, 11, 18, 5, min)).toISOString();
    const deliveries = [
      { id: 5, kind: 'webhook', state: 'collecting', files: 2, attempts: 0, first_at: at(40), due_at: at(45), sent_at: null, last_error: '' },
      { id: 4, kind: 'mail', state: 'sending', files: 12, attempts: 1, first_at: at(30), due_at: at(35), sent_at: null, last_error: '' },
      { id: 3, kind: 'webhook', state: 'pending', files: 1, attempts: 2, first_at: at(20), due_at: at(50), sent_at: null,
        last_error: `Verbindung zu 127.0.0.1:9 fehlgeschlagen: Connection refused; ${'x'.repeat(120)}` },
      { id: 2, kind: 'mail', state: 'sent', files: 3, attempts: 1, first_at: at(10), due_at: at(15), sent_at: at(16), last_error: '' },
      { id: 1, kind: 'webhook', state: 'failed', files: 4, attempts: 4, first_at: at(0), due_at: at(5), sent_at: null, last_error: 'HTTP 500' },
    ];
    await page.route('**/api/v1/links/*/notifications', (route) => (route.request().method() === 'GET'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...stored, deliveries }) })
      : route.continue()));
    await panel.locator('[data-test="deliveries-refresh"]').click();
    const badges = panel.locator('[data-test="deliveries"] tbody .badge');
    await badges.nth(4).waitFor();
    assert.deepEqual(await badges.allInnerTexts(),
      ['wartet auf weitere Dateien', 'wird zugestellt', 'neuer Versuch geplant', 'zugestellt', 'aufgegeben']);
    await shootScreens(page, 'link-notifications-deliveries');
    await page.locator('[data-test="lang-switch"]').click();
    assert.deepEqual(await badges.allInnerTexts(), ['waiting for more files', 'being delivered', 'retry scheduled', 'delivered', 'given up']);
    await page.locator('[data-test="lang-switch"]').click();
    await page.unroute('**/api/v1/links/*/notifications');
  }],

  ['an empty address removes the webhook and its secret', async () => {
    await panel.getByLabel('Webhook-URL (http oder https)').fill('');
    await save();
    await statusText.waitFor();
    await panel.locator('[data-test="secret-set"]').waitFor({ state: 'detached' });
    assert.equal(await panel.getByRole('button', { name: 'Neues Geheimnis erzeugen' }).count(), 0);
    const stored = await settings();
    assert.equal(stored.webhook_url, '');
    assert.equal(stored.webhook_secret_set, false);
  }],

  ['no CSP violation or uncaught error', async () => {
    assert.deepEqual(problems, []);
  }],
]);

await finishRun(results, { browser, svc, passed: 'all link notification steps passed' });
