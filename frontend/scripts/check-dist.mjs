// Fails the build when dist holds anything but the files the server is meant to carry.
import { readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const dist = new URL('../dist/', import.meta.url).pathname;
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(relative(dist, p));
  }
})(dist);

const fixed = ['.gitkeep', 'apple-touch-icon.png', 'favicon-32.png', 'favicon.ico', 'index.html', 'logo/icon.svg', 'theme.js'];
const js = files.filter((f) => /^assets\/index-[\w-]+\.js$/.test(f));
const css = files.filter((f) => /^assets\/index-[\w-]+\.css$/.test(f));
const unexpected = files.filter((f) => !fixed.includes(f) && !js.includes(f) && !css.includes(f));
const missing = fixed.filter((f) => !files.includes(f));
if (unexpected.length || missing.length || js.length !== 1 || css.length !== 1) {
  console.error('dist does not hold the expected files:', { unexpected, missing, js, css });
  process.exit(1);
}
