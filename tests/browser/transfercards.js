// File transfers between two people under test: setting them up with a large file to send, and
// the cards of their transfers (offering files, finding a card, reading what it shows, waiting for
// its state and saving a received file). Shared by the transfer tests.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  TilaraServer,
  eventually,
  launchChromium,
  logIn,
  newPerson,
  onlyLoopbackNetwork,
  writeRandomFile,
} from './harness.js';

export const ANNA = { UID: 'anna', Login: 'anna', Password: 'anna-pass', DisplayName: 'Анна' };
export const BORIS = { UID: 'boris', Login: 'boris', Password: 'boris-pass', DisplayName: 'Борис' };
const BIG_BYTES = 200 * 1024 * 1024;

export const skipWithoutLoopbackOnly = onlyLoopbackNetwork()
  ? false
  : 'data channels run only in a network namespace with nothing but loopback (tests/browser/run.sh)';

// Anna and Boris on a server of their own (`users` besides them, `server`: the rest of
// TilaraServer.start's options), each in a browser context, logged in, with their conversation
// open; `big`: {file, sha256} of 200 MB of random bytes in a temporary folder. stop() ends it all.
export async function twoPeople({ users = [], ...server } = {}) {
  const people = {
    work: fs.mkdtempSync(path.join(os.tmpdir(), 'tilara-transfer-')),
    async stop() {
      await this.browser?.close();
      await this.server?.stop();
      fs.rmSync(this.work, { recursive: true, force: true });
    },
  };
  try {
    const file = path.join(people.work, 'большой файл.bin');
    people.big = { file, sha256: writeRandomFile(file, BIG_BYTES) };
    people.server = await TilaraServer.start({ users: [ANNA, BORIS, ...users], ...server });
    people.browser = await launchChromium();
    people.anna = await newPerson(people.browser, people.server);
    people.boris = await newPerson(people.browser, people.server);
    await logIn(people.anna.page, ANNA.Login, ANNA.Password);
    await logIn(people.boris.page, BORIS.Login, BORIS.Password);
    await openConversation(people.anna.page, 'boris');
    await openConversation(people.boris.page, 'anna');
    [people.anna.page, people.boris.page].forEach(watchRequests);
  } catch (error) {
    await people.stop();
    throw error;
  }
  return people;
}

export async function openConversation(page, uid) {
  await page.locator(`.contact[data-uid="${uid}"].online`).waitFor({ timeout: 20000 });
  await page.click(`.contact[data-uid="${uid}"]`);
  await page.locator('#conversation').waitFor({ state: 'visible' });
}

export const cards = (page) => page.locator('#messages .transfer');

// Runs `offer` on the sender's page and returns the ID of the card it adds.
export async function offered(page, offer) {
  const before = await cards(page).count();
  await offer();
  await eventually(async () => assert.equal(await cards(page).count(), before + 1));
  return cards(page).last().getAttribute('data-transfer');
}

export function card(page, id) {
  return page.locator(`[data-transfer="${id}"]`);
}

export function cardOf(page, id) {
  return page.$eval(`[data-transfer="${id}"]`, (el) => ({
    state: el.dataset.state,
    title: el.querySelector('.transfer-title').textContent,
    status: el.querySelector('.transfer-status').textContent,
    names: [...el.querySelectorAll('.file-name')].map((n) => n.textContent),
    checks: [...el.querySelectorAll('.file-check')].map((n) => n.textContent),
    links: [...el.querySelectorAll('.file-save')].map((a) => a.getAttribute('download')),
    markup: el.querySelectorAll('.file-name *, .transfer-title *').length,
  }));
}

export async function waitForState(page, id, state, timeout = 20000) {
  await card(page, id).and(page.locator(`[data-state="${state}"]`)).waitFor({ timeout });
}

export function offerThroughInput(page, files) {
  return offered(page, () => page.setInputFiles('#fileInput', files));
}

export async function download(page, id, index = 0) {
  const [saved] = await Promise.all([
    page.waitForEvent('download'),
    card(page, id).locator('.transfer-file').nth(index).locator('.file-save').click(),
  ]);
  const file = await saved.path();
  return { name: saved.suggestedFilename(), file };
}

// Waits until the progress bar of the transfer `id` on `page` has moved.
export function progressStarted(page, id) {
  return page.waitForFunction(
    (selector) => document.querySelector(selector)?.value > 0,
    `[data-transfer="${id}"] .transfer-progress`,
    { timeout: 30000, polling: 20 },
  );
}

// The chunk requests of the server's relay that each page and its workers made, counted as the
// browser sends them (the workers' requests are not in the page's own list of resources).
const chunkRequests = new WeakMap();

export function watchRequests(page) {
  chunkRequests.set(page, 0);
  page.context().on('request', (request) => {
    if (request.url().includes('/relay?type=chunk')) chunkRequests.set(page, chunkRequests.get(page) + 1);
  });
}

// How many chunks the page has asked of the server's relay (downloads and uploads alike).
export function relayRequests(page) {
  return chunkRequests.get(page);
}

export async function sha256Of(file) {
  const hash = crypto.createHash('sha256');
  for await (const part of fs.createReadStream(file)) hash.update(part);
  return hash.digest('hex');
}
