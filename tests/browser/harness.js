// Runs the real tilara-server in a temporary folder on 127.0.0.1 and drives Debian's Chromium against
// it. Every wait here is bounded, so a broken server or page fails the test instead of hanging it.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = path.resolve(process.env.TILARA_BUILD_DIR ?? path.join(repoRoot, 'build'));
export const screenshotDir = path.join(repoRoot, 'docs', 'screenshots');

const CHROMIUM = '/usr/bin/chromium';
const FIREFOX = '/usr/bin/firefox-esr';
// TILARA_UNDER_WINE=1 runs the Windows program (tilara-server.exe of a windows build named by
// TILARA_BUILD_DIR) under wine instead, which starts and stops far more slowly.
export const underWine = process.env.TILARA_UNDER_WINE === '1';
const SERVER_PROGRAM = underWine ? 'tilara-server.exe' : 'tilara-server';
const INIT_TIMEOUT_MS = underWine ? 120000 : 30000;
const START_TIMEOUT_MS = underWine ? 120000 : 15000;
const STOP_TIMEOUT_MS = underWine ? 30000 : 5000;

// The server program in `dir` with `args`, as spawn/execFileSync take them.
function serverCommand(dir, args) {
  const program = path.join(dir, SERVER_PROGRAM);
  return underWine ? ['wine', [program, ...args]] : [program, args];
}
// When set, each server keeps a debug log, copied here (as debug-<port>.txt) before its folder goes:
// for looking into a failure after the fact.
const DEBUG_LOG_DIR = process.env.TILARA_DEBUG_LOG_DIR;

// Calls stay on this machine only when the browser sees no network but loopback: run.sh starts the
// tests in a fresh network namespace for that. Elsewhere the call tests are skipped.
export function onlyLoopbackNetwork() {
  return Object.values(os.networkInterfaces())
    .flat()
    .every((address) => address.internal);
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The configuration files allow whole-line "//" comments, which JSON.parse does not.
function readCommentedJSON(file) {
  const text = fs
    .readFileSync(file, 'utf8')
    .split(/\r\n|\n|\r/)
    .filter((line) => line !== '' && !line.startsWith('//'))
    .join('\n');
  return JSON.parse(text);
}

function tlsHandshakeSucceeds(port) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(2000, () => done(false));
    socket.once('secureConnect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// Writes `size` random bytes to `file` without holding them all; returns their SHA-256 in hex.
export function writeRandomFile(file, size) {
  const hash = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'w');
  try {
    const block = Buffer.alloc(4 * 1024 * 1024);
    for (let left = size; left > 0; left -= block.length) {
      const part = block.subarray(0, Math.min(left, block.length));
      crypto.randomFillSync(part);
      hash.update(part);
      fs.writeSync(fd, part);
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Settles as `work` does, or after `ms` with what `late()` returns or throws. The timer is cleared
// either way: a pending one would keep node running for its whole length after the work is done.
export async function within(work, ms, late) {
  let timer;
  const deadline = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  }).then(late);
  try {
    return await Promise.race([work, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

// One record of database/messages: seven lines, as the server reads them at start.
export function messageRecord({ id, when, sender, recipient, delivered = false, msgType, text }) {
  return [id, when, sender, recipient, delivered ? '1' : '0', msgType, text].join('\n') + '\n';
}

export class TilaraServer {
  // users: [{UID, Login, Password, DisplayName}] with plain-text passwords; messages: database/messages
  // content to load at start (optional).
  // `config`: members that replace those of the shipped configuration. `web`: the browser
  // application to serve (default: the build's).
  static async start({
    users,
    messages,
    config: overrides = {},
    web = path.join(buildDir, 'web'),
  }) {
    for (const file of [SERVER_PROGRAM, 'web']) {
      if (!fs.existsSync(path.join(buildDir, file))) {
        throw new Error(`${path.join(buildDir, file)} is missing: build the server first`);
      }
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tilara-browser-'));
    fs.copyFileSync(path.join(buildDir, SERVER_PROGRAM), path.join(dir, SERVER_PROGRAM));
    fs.chmodSync(path.join(dir, SERVER_PROGRAM), 0o755);
    fs.cpSync(web, path.join(dir, 'web'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'config'));
    fs.writeFileSync(path.join(dir, 'config', 'users.json'), JSON.stringify({ Users: users }));
    if (messages) {
      fs.mkdirSync(path.join(dir, 'database'));
      fs.writeFileSync(path.join(dir, 'database', 'messages'), messages);
    }
    // init leaves the users above alone and adds the shipped configuration and a certificate.
    execFileSync(...serverCommand(dir, ['init']), { cwd: dir, timeout: INIT_TIMEOUT_MS });
    const configFile = path.join(dir, 'config', 'webserver.json');
    const config = readCommentedJSON(configFile);
    const port = await freePort();
    // Every person of a test comes from 127.0.0.1, where each would have an address of their own:
    // seven pages, each loading its modules and holding a waiting poll, would meet the shipped
    // per-address bound that stands for one device. That bound has tests of its own.
    Object.assign(config, { MaxConnectionsPerAddress: 1024 }, overrides, {
      BindAddress: '127.0.0.1',
      BindPort: port,
      DebugMode: Boolean(DEBUG_LOG_DIR),
    });
    fs.writeFileSync(configFile, JSON.stringify(config, null, 2));

    const server = new TilaraServer(dir, port);
    await server.#waitUntilListening();
    return server;
  }

  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.url = `https://127.0.0.1:${port}`;
    this.output = '';
    this.process = spawn(...serverCommand(dir, []), {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (chunk) => {
      this.output = (this.output + chunk).slice(-20000);
    };
    this.process.stdout.on('data', keep);
    this.process.stderr.on('data', keep);
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
  }

  async #waitUntilListening() {
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (Date.now() < deadline) {
      if (this.process.exitCode !== null) break;
      if (await tlsHandshakeSucceeds(this.port)) return;
      await sleep(200);
    }
    await this.stop();
    throw new Error(`tilara-server did not start on port ${this.port}:\n${this.output}`);
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      // Wine turns SIGINT into the console's Ctrl+C, the Windows program's clean stop.
      this.process.kill(underWine ? 'SIGINT' : 'SIGTERM');
      const stopped = await within(this.exited.then(() => true), STOP_TIMEOUT_MS, () => false);
      if (!stopped) {
        this.process.kill('SIGKILL');
        await this.exited;
      }
    }
    if (DEBUG_LOG_DIR && fs.existsSync(path.join(this.dir, 'debug.txt'))) {
      fs.mkdirSync(DEBUG_LOG_DIR, { recursive: true });
      fs.copyFileSync(
        path.join(this.dir, 'debug.txt'),
        path.join(DEBUG_LOG_DIR, `debug-${this.port}.txt`),
      );
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export { chromium }; // for the benchmarks, which have no node_modules of their own

export const CHROMIUM_OPTIONS = Object.freeze({
  executablePath: CHROMIUM,
  headless: true,
  timeout: 30000,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    // Screen sharing picks the whole (virtual) screen without asking.
    '--auto-select-desktop-capture-source=Entire screen',
    // Inside the test's network namespace loopback is the only interface; WebRTC skips it unless told.
    '--allow-loopback-in-peer-connection',
  ],
});

// `cameras`: how many fake cameras the browser lists. Chromium makes its second fake camera a depth
// camera (16-bit grey) whose picture WebRTC does not send; the first and third are ordinary.
export async function launchChromium({ cameras = 1 } = {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: apt-get install chromium`);
  const fakeDevices = '--use-fake-device-for-media-stream';
  const args = CHROMIUM_OPTIONS.args.map((arg) =>
    arg === fakeDevices && cameras !== 1 ? `${arg}=device-count=${cameras}` : arg,
  );
  return chromium.launch({ ...CHROMIUM_OPTIONS, args });
}

export const FIREFOX_PREFS = Object.freeze({
  // Firefox's own fake camera and microphone, allowed for every page as if the person had said
  // yes. (media.navigator.permission.disabled would skip the question too, but it also keeps
  // Firefox from counting the page as allowed to capture: ICE then offers only the address of the
  // default route, behind an mDNS name, and a network with nothing but loopback has neither, so
  // "ICE failed".)
  'media.navigator.streams.fake': true,
  'permissions.default.camera': 1,
  'permissions.default.microphone': 1,
  // Inside the test's network namespace loopback is the only interface; ICE skips it unless told.
  'media.peerconnection.ice.loopback': true,
});

// Debian's Firefox ESR over WebDriver BiDi; Puppeteer is loaded only by the tests that use it.
export async function launchFirefox() {
  if (!fs.existsSync(FIREFOX)) {
    throw new Error(`${FIREFOX} is missing: apt-get install firefox-esr`);
  }
  const { default: puppeteer } = await import('puppeteer-core');
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    protocol: 'webDriverBiDi',
    headless: true,
    acceptInsecureCerts: true,
    timeout: 60000,
    defaultViewport: { width: 1100, height: 720 },
    extraPrefsFirefox: FIREFOX_PREFS,
  });
}

// One person in Firefox: a browser context of its own with one page on the server's address, in a
// window of its own (a tab behind another would get no video frames painted).
export async function newFirefoxPerson(browser, server) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage({ type: 'window' });
  page.setDefaultTimeout(15000);
  page.setDefaultNavigationTimeout(15000);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.url}/`);
  return { context, page, errors };
}

// A browser context of its own (own cookies and sessionStorage): one per simulated person.
// `init` is a script (function) that runs in every page of the context before the page's own.
export async function newPerson(browser, server, { init, ...options } = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: { width: 1100, height: 720 },
    locale: 'ru-RU',
    ...options,
  });
  context.setDefaultTimeout(15000);
  context.setDefaultNavigationTimeout(15000);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.url}/`);
  return { context, page, errors };
}

// Posts the login form. What comes next (the main page or the login page with its error) is for the
// caller to wait for: the server's reply is a redirect page that moves on to "/" by itself.
export async function logIn(page, login, password) {
  await page.fill('#login', login);
  await page.fill('#password', password);
  await Promise.all([
    page.waitForResponse(
      (r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/login',
    ),
    page.click('button[type=submit]'),
  ]);
}

export function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  return page.screenshot({ path: path.join(screenshotDir, name) });
}

// Retries an assertion until it holds; the last failure is reported when the time is up.
export async function eventually(check, { timeout = 15000, interval = 200 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await sleep(interval);
  }
}
