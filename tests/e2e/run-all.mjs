// Runs every end-to-end file one after another: run.mjs, then each *.e2e.mjs in name order. Each file
// starts its own service and browser; one after another keeps the two cores for the page under test.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';

const here = dirname(new URL(import.meta.url).pathname);
const files = ['run.mjs', ...readdirSync(here).filter((f) => f.endsWith('.e2e.mjs')).sort()];
const failed = [];
for (const file of files) {
  console.log(`\n== ${file}`);
  const { status, signal } = spawnSync(process.execPath, [join(here, file)], { stdio: 'inherit' });
  if (status !== 0) failed.push(`${file} (${signal || `exit ${status}`})`);
}
if (failed.length) {
  console.log(`\nfailed: ${failed.join(', ')}`);
  process.exit(1);
}
