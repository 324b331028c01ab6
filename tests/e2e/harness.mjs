// Starts the real executable with a temporary data directory and drives Debian's Chromium headless.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, openSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const ROOT = resolve(new URL('../..', import.meta.url).pathname);
export const ADMIN_PASSWORD = 'admin-password-123';

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
    s.on('error', rej);
  });
}

async function waitForPort(port, proc, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null) throw new Error(`service exited with ${proc.exitCode}`);
    const ok = await new Promise((r) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.end();
        r(true);
      });
      c.on('error', () => r(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('service did not start');
}

// One API call signed in as the given staff member (the administrator unless told otherwise); the
// answer's body is parsed when it has one.
export async function apiCall(svc, method, path, body, { username = 'admin', password = ADMIN_PASSWORD } = {}) {
  const login = await fetch(`${svc.origin}/api/v1/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username, password }),
  });
  const { token } = await login.json();
  const res = await fetch(`${svc.origin}/api/v1${path}`, {
    method,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

// Saves the runtime settings with the given fields changed and every other one kept.
export async function putSettings(svc, changes) {
  const { body } = await apiCall(svc, 'GET', '/security/settings');
  for (const k of Object.keys(body)) if (k.endsWith('_set') || ['id', 'created_at', 'updated_at'].includes(k)) delete body[k];
  const res = await apiCall(svc, 'PUT', '/security/settings', { ...body, ...changes });
  if (res.status !== 200) throw new Error(`settings not saved: ${JSON.stringify(res.body)}`);
}

// Signs in on the page's own login form.
export async function signIn(svc, p, username, password) {
  await p.goto(`${svc.origin}/#/login`);
  await p.getByLabel('Benutzername').fill(username);
  await p.getByLabel('Passwort').fill(password);
  await p.getByRole('button', { name: 'Anmelden' }).click();
}

// The screen in both languages, wide and phone-sized, saved as tests/e2e/screenshots/<name>-<lang>-<width>.png;
// on a phone nothing may stick out sideways. Ends wide and in German.
export async function shootScreens(p, name) {
  const wide = { width: 1280, height: 900 };
  await p.evaluate(() => window.getSelection().removeAllRanges());
  for (const lang of ['de', 'en']) {
    await p.setViewportSize(wide);
    if ((await p.locator('html').getAttribute('lang')) !== lang) await p.locator('[data-test="lang-switch"]').click();
    for (const width of [1280, 390]) {
      await p.setViewportSize({ width, height: 900 });
      const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name} (${lang}, ${width} px) is ${overflow} px too wide`);
      await p.screenshot({ path: join(ROOT, 'tests', 'e2e', 'screenshots', `${name}-${lang}-${width}.png`), fullPage: true });
    }
  }
  await p.setViewportSize(wide);
  await p.locator('[data-test="lang-switch"]').click();
  await p.waitForFunction(() => document.documentElement.lang === 'de');
}

export async function startService(extraConfig = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'uploader-e2e-'));
  const data = join(dir, 'data');
  const port = await freePort();
  const { mkdirSync } = await import('node:fs');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'config.json'), JSON.stringify({ port, admin_initial_password: ADMIN_PASSWORD, jwt_secret: 'e'.repeat(48), ...extraConfig }));
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('UPLOADER_') && !k.startsWith('LC_') && !k.startsWith('NOTIFY_') && !k.startsWith('WATCHDOG_')));
  env.LANG = 'C';
  const log = openSync(join(dir, 'service.log'), 'a');
  const binary = process.env.UPLOADER_BINARY || join(ROOT, 'build', 'uploader');
  const proc = spawn(binary, ['-data', data], { env, stdio: ['ignore', log, log] });
  // The service must not outlive a test run that ends with an exception.
  process.on('exit', () => proc.exitCode === null && proc.kill('SIGTERM'));
  await waitForPort(port, proc);
  return {
    dir,
    port,
    origin: `http://127.0.0.1:${port}`,
    log: join(dir, 'service.log'),
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
    cleanup() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
}

// Console errors that are not faults of the page: the browser logs every non-2xx answer of a
// request, and some tests provoke those on purpose.
const EXPECTED = [/^Failed to load resource: the server responded with a status of \d+/];

// Records uncaught errors and console errors (CSP violations among them) of every page of a context.
export function watchConsole(context, problems) {
  const attach = (page) => {
    page.on('pageerror', (err) => problems.push(`uncaught: ${err.message} (${page.url()})`));
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (EXPECTED.some((re) => re.test(text))) return;
      problems.push(`console: ${text} (${page.url()})`);
    });
  };
  context.pages().forEach(attach);
  context.on('page', attach);
}

// A tiny runner: named steps in order, each failure reported, later steps still run when they can.
// E2E_ONLY=<regex> runs the first step (sign-in) and the matching ones, for work on a single screen.
export async function runSteps(steps) {
  const results = [];
  const only = process.env.E2E_ONLY ? new RegExp(process.env.E2E_ONLY) : null;
  for (const [i, [name, fn]] of steps.entries()) {
    if (only && i > 0 && !only.test(name)) continue;
    const start = Date.now();
    try {
      await fn();
      results.push({ name, ok: true, ms: Date.now() - start });
      console.log(`ok   ${name} (${Date.now() - start} ms)`);
    } catch (err) {
      results.push({ name, ok: false, err });
      console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split('\n').slice(0, 6).join('\n     ')}`);
    }
  }
  return results;
}

// Ends a test file: closes the browser, stops the service, and exits with a failure when a step
// failed (keeping the data directory and its log for a look).
export async function finishRun(results, { browser, svc, passed }) {
  await browser.close();
  await svc.stop();
  const failed = results.filter((r) => !r.ok);
  if (failed.length) {
    console.log(`\n${failed.length} e2e step(s) failed; service log: ${svc.log}`);
    process.exit(1);
  }
  svc.cleanup();
  console.log(`\n${passed}`);
}
