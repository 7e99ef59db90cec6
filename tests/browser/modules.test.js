// The modules of web/ as files: every import is relative (so their logic also runs under Node),
// and each page preloads exactly the modules that its script imports, so the browser fetches them
// side by side instead of one round trip after another.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const IMPORT = /(?:^|\n)\s*(?:import|export)\s[^'"]*?from\s+'([^']+)'|import\(\s*'([^']+)'\s*\)/g;

function modules(dir = web) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return modules(full);
    return entry.name.endsWith('.js') && entry.name !== 'qrcode.js' ? [full] : [];
  });
}

function importsOf(file) {
  const text = fs.readFileSync(file, 'utf8');
  return [...text.matchAll(IMPORT)].map((m) => m[1] ?? m[2]);
}

// The modules that `entry` (a path under web/) imports statically, directly or not.
function graph(entry, seen = new Set()) {
  const text = fs.readFileSync(path.join(web, entry), 'utf8');
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)\s[^'"]*?from\s+'([^']+)'/g)) {
    const name = path.posix.normalize(path.posix.join(path.posix.dirname(entry), m[1]));
    if (!seen.has(name)) {
      seen.add(name);
      graph(name, seen);
    }
  }
  return seen;
}

test('every import of every module is relative', () => {
  for (const file of modules()) {
    for (const specifier of importsOf(file)) {
      assert.match(specifier, /^\.\.?\//, `${path.relative(web, file)} imports ${specifier}`);
    }
  }
});

test('each page preloads the modules its script imports, and no other', () => {
  for (const [page, entry] of [
    ['main.html', 'main.js'],
    ['login.html', 'login.js'],
  ]) {
    const html = fs.readFileSync(path.join(web, page), 'utf8');
    assert.ok(html.includes(`<script type="module" src="/${entry}"></script>`), page);
    const preloaded = [...html.matchAll(/<link rel="modulepreload" href="\/([^"]+)">/g)].map(
      (m) => m[1],
    );
    assert.deepEqual(new Set(preloaded), graph(entry), page);
    assert.equal(preloaded.length, new Set(preloaded).size, `${page}: a module preloaded twice`);
  }
});
