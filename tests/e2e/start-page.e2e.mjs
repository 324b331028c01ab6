// The start page in a real browser: the personal link it leads to says what it is, can be copied,
// and a visitor who starts again that day lands on the same link.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ADMIN_PASSWORD, ROOT, finishRun, launchBrowser, runSteps, startService, watchConsole } from './harness.mjs';

const SHOTS = join(ROOT, 'tests', 'e2e', 'screenshots');
const PASSWORD = 'start-pass-123';
const NOTICE = {
  de: 'Dies ist Ihr persönlicher Upload-Link. Speichern Sie ihn als Lesezeichen, um später weitere Dateien zu senden.',
  en: 'This is your personal upload link. Bookmark it to send more files later.',
};

const svc = await startService();
const browser = await launchBrowser();
const problems = [];

async function adminApi(method, path, body) {
  const login = await fetch(`${svc.origin}/api/v1/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'admin', password: ADMIN_PASSWORD }),
  });
  const { token } = await login.json();
  const res = await fetch(`${svc.origin}/api/v1${path}`, {
    method, headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 201, await res.clone().text());
  return res.json();
}

async function newVisitor(locale) {
  const ctx = await browser.newContext({ locale, viewport: { width: 1280, height: 900 } });
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.origin });
  watchConsole(ctx, problems);
  return ctx.newPage();
}

// One full-page shot at the desktop and one at the phone width.
async function shootWidths(p, name) {
  for (const width of [1280, 390]) {
    await p.setViewportSize({ width, height: width === 1280 ? 900 : 844 });
    await p.screenshot({ path: join(SHOTS, `${name}-${width}.png`), fullPage: true });
  }
  await p.setViewportSize({ width: 1280, height: 900 });
}

async function startFrom(p, name, submit) {
  await p.goto(`${svc.origin}/#/`);
  await p.locator('#start-name').fill(name);
  await p.locator('#start-password').fill(PASSWORD);
  await p.getByRole('button', { name: submit }).click();
  await p.waitForURL(/#\/u\/.+/);
}

const notice = (p) => p.locator('[data-test="personal-link"]');

await adminApi('POST', '/self-service-codes', {
  label: 'Empfang', password: PASSWORD, base_target_dir: join(svc.dir, 'storage', 'empfang'),
  link_ttl_hours: 24, active: true, expires_at: null,
});

const de = await newVisitor('de-DE');
const en = await newVisitor('en-GB');
let personalLink = '';

const results = await runSteps([
  ['the start page leads to the personal link, which says so and can be copied', async () => {
    await de.goto(`${svc.origin}/#/`);
    await de.getByRole('heading', { name: 'Dateien sicher übertragen' }).waitFor();
    await shootWidths(de, 'start-page-de');
    await startFrom(de, 'Erika Muster', 'Upload starten');
    personalLink = de.url();
    await de.getByRole('heading', { name: 'Erika Muster (Empfang)' }).waitFor();
    assert.equal(await notice(de).locator('p').first().innerText(), NOTICE.de);
    assert.equal(await notice(de).locator('code').innerText(), personalLink);
    await notice(de).getByRole('button', { name: 'Link kopieren' }).click();
    await notice(de).getByRole('button', { name: 'Kopiert ✓' }).waitFor();
    assert.equal(await de.evaluate(() => navigator.clipboard.readText()), personalLink);
    await notice(de).getByRole('button', { name: 'Link kopieren' }).waitFor({ timeout: 4000 });
    await shootWidths(de, 'personal-link-de');
  }],

  ['going back and starting again with the same name lands on the same link', async () => {
    await de.goBack();
    await de.getByRole('heading', { name: 'Dateien sicher übertragen' }).waitFor();
    await de.locator('#start-name').fill(' Erika Muster ');
    await de.locator('#start-password').fill(PASSWORD);
    await de.getByRole('button', { name: 'Upload starten' }).click();
    await de.waitForURL(personalLink);
    await notice(de).waitFor();
  }],

  ['in English, the same visitor gets the same link and the notice in English', async () => {
    await en.goto(`${svc.origin}/#/`);
    await en.getByRole('heading', { name: 'Send files securely' }).waitFor();
    await shootWidths(en, 'start-page-en');
    await startFrom(en, 'Erika Muster', 'Start upload');
    assert.equal(en.url(), personalLink);
    assert.equal(await notice(en).locator('p').first().innerText(), NOTICE.en);
    await notice(en).getByRole('button', { name: 'Copy link' }).click();
    await notice(en).getByRole('button', { name: 'Copied ✓' }).waitFor();
    await shootWidths(en, 'personal-link-en');
  }],

  ['another name gets a link of its own; a link made by staff shows no notice', async () => {
    await startFrom(en, 'Max Mustermann', 'Start upload');
    assert.notEqual(en.url(), personalLink);
    await notice(en).waitFor();
    const link = await adminApi('POST', '/links', {
      label: 'Kunde A', target_dir: join(svc.dir, 'storage', 'kunde-a'),
      expires_at: new Date(Date.now() + 86400000).toISOString(), note: '',
    });
    await en.goto(`${svc.origin}/#/u/${link.token}`);
    await en.getByRole('heading', { name: 'Kunde A' }).waitFor();
    assert.equal(await notice(en).count(), 0);
  }],

  ['no CSP violation or uncaught error', async () => {
    assert.deepEqual(problems, []);
  }],
]);

await finishRun(results, { browser, svc, passed: 'all start-page steps passed' });
