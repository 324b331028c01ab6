// The upload page against tus-js-client in Node, on the same server and file: Debian's Chromium
// drives the real page from choosing the file to "all arrived", Node sends the file in 8 MiB chunks
// without any checksum, and the same browser sends it from a bare loop of PATCHes of file slices
// with no page around it (the browser's own floor). Rounds alternate the three. The page's longest main-thread stall comes from a
// 50 ms interval probe in the page (and, for comparison, in an idle page while Node uploads), its
// memory from the JS heap and the renderer's resident size, and the CPU time of each side.
// Usage: node bench.mjs <work dir>; BENCH_ROUNDS (3), BENCH_MIB (1024), BENCH_SMALL_MIB (256).
import { closeSync, openSync, readFileSync, readdirSync, writeFileSync, writeSync, createReadStream } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { ADMIN_PASSWORD, launchBrowser, startService } from '../../tests/e2e/harness.mjs';

const work = process.argv[2];
const rounds = Number(process.env.BENCH_ROUNDS || 3);
const bigMiB = Number(process.env.BENCH_MIB || 1024);
const smallMiB = Number(process.env.BENCH_SMALL_MIB || 256);
const tus = createRequire(new URL('../../tests/tus-client/package.json', import.meta.url))('tus-js-client');

function makeFile(name, mib) {
  const path = join(work, name);
  const fd = openSync(path, 'w');
  for (let i = 0; i < mib; i++) writeSync(fd, randomBytes(1024 * 1024));
  closeSync(fd);
  return path;
}

// The public limiter would refuse the 129 requests of 1 GiB within a minute; the access log is noise.
const svc = await startService({ access_log: false, public_rate_limit_per_minute: 0 });
async function call(method, path, body) {
  const login = await fetch(`${svc.origin}/api/v1/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'admin', password: ADMIN_PASSWORD }),
  });
  const { token } = await login.json();
  const res = await fetch(`${svc.origin}/api/v1${path}`, {
    method, headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` }, body: body && JSON.stringify(body),
  });
  return res.status === 204 ? null : res.json();
}
const settings = await call('GET', '/security/settings');
for (const k of Object.keys(settings)) if (k.endsWith('_set') || ['id', 'created_at', 'updated_at'].includes(k)) delete settings[k];
await call('PUT', '/security/settings', { ...settings, storage_base_path: join(svc.dir, 'storage') });
const link = await call('POST', '/links', { label: 'bench', target_dir: 'bench', expires_at: new Date(Date.now() + 86400e3).toISOString(), note: '' });
// Each upload starts on an empty target, so that the disk holds one copy at a time.
const purge = () => call('DELETE', `/links/${link.id}/files`);

const big = makeFile('big.bin', bigMiB);
const small = makeFile('small.bin', smallMiB);

const browser = await launchBrowser();

// This process's descendants with their command lines: Chromium's processes and the service.
function descendants() {
  const children = (pid) => {
    try {
      return readdirSync(`/proc/${pid}/task`).flatMap((t) => readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean));
    } catch {
      return [];
    }
  };
  const found = [];
  const todo = children(process.pid);
  while (todo.length) {
    const pid = todo.pop();
    try {
      found.push({ pid, cmdline: readFileSync(`/proc/${pid}/cmdline`, 'utf8') });
    } catch {
      continue;
    }
    todo.push(...children(pid));
  }
  return found;
}

// Resident sizes of the browser's processes: the largest renderer, and all together.
function chromiumRss() {
  let renderer = 0;
  let total = 0;
  for (const { pid, cmdline } of descendants()) {
    if (!cmdline.includes('chromium')) continue;
    try {
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
      total += rss;
      if (cmdline.includes('--type=renderer')) renderer = Math.max(renderer, rss);
    } catch {
      // the process ended meanwhile
    }
  }
  return { renderer, total };
}

// The kind of one of Chromium's processes, for the CPU split: the browser itself, the page's renderer,
// the network service (which reads the request bodies from the file and sends them) and the rest.
function chromiumKind(cmdline) {
  if (!cmdline.includes('--type=')) return 'browser';
  if (cmdline.includes('--type=renderer')) return 'renderer';
  if (cmdline.includes('network.mojom.NetworkService')) return 'network';
  return 'other';
}

// CPU seconds used so far by the browser's processes, by kind, and by the service (clock ticks of 10 ms).
function cpuSeconds() {
  const sum = { chromium: 0, service: 0, browser: 0, renderer: 0, network: 0, other: 0 };
  for (const { pid, cmdline } of descendants()) {
    const chromium = cmdline.includes('chromium');
    if (!chromium && !cmdline.includes('uploader')) continue;
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      const used = (Number(fields[11]) + Number(fields[12])) / 100;
      if (!chromium) {
        sum.service += used;
        continue;
      }
      sum.chromium += used;
      sum[chromiumKind(cmdline)] += used;
    } catch {
      // the process ended meanwhile
    }
  }
  return sum;
}

// A page that does nothing but measure how late its 50 ms timer fires: the stall the machine's load
// alone causes, beside the Node upload.
async function idleProbe() {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(`${svc.origin}/#/`);
  await page.evaluate(startProbe);
  return {
    async stop() {
      const { stall } = await page.evaluate(() => ({ stall: window.__stall }));
      await ctx.close();
      return Math.round(stall);
    },
  };
}

function startProbe() {
  window.__stall = 0;
  window.__heap = 0;
  let last = performance.now();
  setInterval(() => {
    const now = performance.now();
    window.__stall = Math.max(window.__stall, now - last - 50);
    last = now;
    if (performance.memory) window.__heap = Math.max(window.__heap, performance.memory.usedJSHeapSize);
  }, 50);
}

async function viaPage(path) {
  const ctx = await browser.newContext({ locale: 'de-DE' });
  const page = await ctx.newPage();
  await page.goto(`${svc.origin}/#/u/${link.token}`);
  await page.locator('[data-test="drop-zone"]').waitFor();
  await page.evaluate(startProbe);
  const rss = { renderer: 0, total: 0 };
  const sampler = setInterval(() => {
    const now = chromiumRss();
    rss.renderer = Math.max(rss.renderer, now.renderer);
    rss.total = Math.max(rss.total, now.total);
  }, 250);
  const cpu = cpuSeconds();
  const start = performance.now();
  await page.locator('[data-test="pick-files"]').setInputFiles(path);
  await page.locator('[data-test="all-done"]').waitFor({ timeout: 600000 });
  const seconds = (performance.now() - start) / 1000;
  clearInterval(sampler);
  const used = cpuSeconds();
  const probe = await page.evaluate(() => ({ stall: window.__stall, heap: window.__heap }));
  await ctx.close();
  const split = Object.fromEntries(['browser', 'renderer', 'network', 'other'].map((k) => [k, used[k] - cpu[k]]));
  return { seconds, clientCpu: used.chromium - cpu.chromium, split, serverCpu: used.service - cpu.service, stallMs: Math.round(probe.stall), heapMiB: probe.heap / 2 ** 20, rendererMiB: rss.renderer / 2 ** 20, chromiumMiB: rss.total / 2 ** 20 };
}

async function viaNode(path) {
  const probe = await idleProbe();
  const cpu = cpuSeconds();
  const own = process.cpuUsage();
  const seconds = await new Promise((resolve, reject) => {
    const start = performance.now();
    const upload = new tus.Upload(createReadStream(path), {
      endpoint: `${svc.origin}/api/v1/upload/tus/`,
      chunkSize: 8 * 1024 * 1024,
      retryDelays: [],
      metadata: { token: link.token, filename: 'big.bin', relativePath: 'big.bin', filetype: 'application/octet-stream' },
      onSuccess: () => resolve((performance.now() - start) / 1000),
      onError: reject,
    });
    upload.start();
  });
  const { user, system } = process.cpuUsage(own);
  const serverCpu = cpuSeconds().service - cpu.service;
  return { seconds, clientCpu: (user + system) / 1e6, serverCpu, idleStallMs: await probe.stop() };
}

// The browser's own floor: the same file sent over tus from a page on the service's origin by a bare
// loop of 8 MiB PATCHes of file slices, without reading, hashing or any page around it. The time the
// browser needs for this alone bounds what any page can reach.
async function viaBareBrowser(path) {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.goto(`${svc.origin}/#/`);
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bare-file';
    document.body.append(input);
  });
  await page.locator('#bare-file').setInputFiles(path);
  const cpu = cpuSeconds();
  const seconds = await page.evaluate(async (token) => {
    const file = document.getElementById('bare-file').files[0];
    const start = performance.now();
    const send = (method, url, headers, body = null) =>
      new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open(method, url);
        for (const [k, v] of Object.entries({ 'Tus-Resumable': '1.0.0', ...headers })) xhr.setRequestHeader(k, v);
        xhr.onload = () => resolve(xhr);
        xhr.onerror = reject;
        xhr.send(body);
      });
    const meta = `token ${btoa(token)},filename ${btoa('bare.bin')},relativePath ${btoa('bare.bin')}`;
    const created = await send('POST', '/api/v1/upload/tus/', { 'Upload-Length': String(file.size), 'Upload-Metadata': meta });
    const url = created.getResponseHeader('Location');
    const chunk = 8 * 1024 * 1024;
    for (let offset = 0; offset < file.size; offset += chunk) {
      const res = await send('PATCH', url, { 'Upload-Offset': String(offset), 'Content-Type': 'application/offset+octet-stream' }, file.slice(offset, offset + chunk));
      if (res.status !== 204) throw new Error(`PATCH ${res.status}`);
    }
    return (performance.now() - start) / 1000;
  }, link.token);
  const used = cpuSeconds();
  await ctx.close();
  return { seconds, clientCpu: used.chromium - cpu.chromium };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fixed = (x, n = 2) => Number(x.toFixed(n));
const pages = [];
const nodes = [];
const bares = [];
for (let r = 0; r < rounds; r++) {
  await purge();
  pages.push(await viaPage(big));
  await purge();
  nodes.push(await viaNode(big));
  await purge();
  bares.push(await viaBareBrowser(big));
  const ratio = pages[r].seconds / nodes[r].seconds;
  console.log(`round ${r + 1}: page ${pages[r].seconds.toFixed(2)} s, node ${nodes[r].seconds.toFixed(2)} s, ratio ${ratio.toFixed(2)}, bare browser ${bares[r].seconds.toFixed(2)} s, ` +
    `stall ${pages[r].stallMs} ms (idle page beside node: ${nodes[r].idleStallMs} ms), renderer ${pages[r].rendererMiB.toFixed(0)} MiB, ` +
    `CPU s page/server ${pages[r].clientCpu.toFixed(1)}/${pages[r].serverCpu.toFixed(1)}, node/server ${nodes[r].clientCpu.toFixed(1)}/${nodes[r].serverCpu.toFixed(1)}`);
}
await purge();
const smaller = await viaPage(small);
await purge();

const ratios = pages.map((p, i) => p.seconds / nodes[i].seconds);
const result = {
  when: new Date().toISOString(),
  rounds,
  size_mib: bigMiB,
  page_s_median: fixed(median(pages.map((p) => p.seconds))),
  node_s_median: fixed(median(nodes.map((n) => n.seconds))),
  ratio_of_medians: fixed(median(pages.map((p) => p.seconds)) / median(nodes.map((n) => n.seconds))),
  ratio_range: [fixed(Math.min(...ratios)), fixed(Math.max(...ratios))],
  page_mib_per_s: fixed(bigMiB / median(pages.map((p) => p.seconds)), 1),
  node_mib_per_s: fixed(bigMiB / median(nodes.map((n) => n.seconds)), 1),
  bare_browser_s_median: fixed(median(bares.map((b) => b.seconds))),
  bare_browser_over_node: fixed(median(bares.map((b) => b.seconds)) / median(nodes.map((n) => n.seconds))),
  page_over_bare_browser: fixed(median(pages.map((p) => p.seconds)) / median(bares.map((b) => b.seconds))),
  worst_stall_ms: Math.max(...pages.map((p) => p.stallMs)),
  idle_page_stall_beside_node_ms: Math.max(...nodes.map((n) => n.idleStallMs)),
  cpu_s_median: {
    page_browser: fixed(median(pages.map((p) => p.clientCpu)), 1),
    page_browser_by_process: Object.fromEntries(
      ['browser', 'renderer', 'network', 'other'].map((k) => [k, fixed(median(pages.map((p) => p.split[k])), 1)]),
    ),
    page_server: fixed(median(pages.map((p) => p.serverCpu)), 1),
    node_client: fixed(median(nodes.map((n) => n.clientCpu)), 1),
    bare_browser: fixed(median(bares.map((b) => b.clientCpu)), 1),
    node_server: fixed(median(nodes.map((n) => n.serverCpu)), 1),
  },
  memory_mib: {
    [`${bigMiB} MiB file`]: {
      js_heap: fixed(Math.max(...pages.map((p) => p.heapMiB)), 1),
      renderer_rss: fixed(Math.max(...pages.map((p) => p.rendererMiB)), 1),
      chromium_rss: fixed(Math.max(...pages.map((p) => p.chromiumMiB)), 1),
    },
    [`${smallMiB} MiB file`]: {
      js_heap: fixed(smaller.heapMiB, 1),
      renderer_rss: fixed(smaller.rendererMiB, 1),
      chromium_rss: fixed(smaller.chromiumMiB, 1),
      stall_ms: smaller.stallMs,
      seconds: fixed(smaller.seconds),
    },
  },
};
console.log(JSON.stringify(result, null, 2));
writeFileSync(new URL('./last.json', import.meta.url), `${JSON.stringify(result, null, 2)}\n`);
await browser.close();
await svc.stop();
svc.cleanup();
