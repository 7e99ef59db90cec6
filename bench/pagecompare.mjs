// What the Chromium benchmarks that compare this page with an older one share: the older page's
// web/ folder taken from git history, the check that a server serves the page expected, and the
// figures' helpers.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repoRoot } from '../tests/browser/harness.js';

// The last page that polled instead of keeping a waiting poll open: once a second, every 100 ms
// while a call was set up.
export const LAST_POLLING_PAGE = 'f1a7b6816cbb663577368c42c14e55c6ffe8b6a4';

// The web/ folder of commit `commit`, extracted into a temporary folder; `remove` deletes it.
export function webOfCommit(commit) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tilara-page-'));
  const tar = path.join(dir, 'web.tar');
  execFileSync('git', ['-C', repoRoot, 'archive', '--format=tar', '-o', tar, commit, 'web']);
  execFileSync('tar', ['-xf', tar, '-C', dir]);
  const remove = () => fs.rmSync(dir, { recursive: true, force: true });
  return { web: path.join(dir, 'web'), remove };
}

// Throws unless the page open in `page` is served from the folder `web` (default: the build's),
// so that the two pages of a comparison are never mixed up, whichever commits they come from.
export async function expectPage(page, { label, web = path.join(buildDir, 'web') }) {
  const served = await page.evaluate(() => fetch('/main.js').then((r) => r.text()));
  if (served !== fs.readFileSync(path.join(web, 'main.js'), 'utf8')) {
    throw new Error(`${label}: the served page is not the one expected`);
  }
}

// Nearest-rank percentile.
export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

export const loadAverage = () =>
  fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
