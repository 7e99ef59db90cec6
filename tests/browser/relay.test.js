// End-to-end: files relayed through the real server between two Chromium contexts, sealed by the
// pages so that the server holds only ciphertext. Runs only in the loopback-only network namespace
// of run.sh (the pages still open a data channel to hand each other the key).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { screenshot } from './harness.js';
import {
  card,
  cardOf,
  download,
  offerThroughInput,
  progressStarted,
  relayRequests,
  sha256Of,
  skipWithoutLoopbackOnly,
  twoPeople,
  waitForState,
} from './transfercards.js';

const TRANSFER_TIMEOUT_MS = 600000; // only against a hang; the figures are in bench/
const skip = skipWithoutLoopbackOnly;

let people;
let anna;
let boris;
let big; // { file, sha256 }
let relayOff; // why the tests cannot run: a server built without the relay's routes
let chunkSize; // the server's, in plaintext bytes

before(async () => {
  if (skip) return;
  // Two open relays at most per person, so that relays left open by a cancelled or refused file
  // would soon turn the next files away (the last test).
  people = await twoPeople({ config: { FileRelayPerUser: 2 } });
  ({ anna, boris, big } = people);
  const info = await anna.page.evaluate(async () => {
    const reply = await fetch('/relay?type=info');
    return reply.ok ? reply.json().catch(() => null) : null;
  });
  // A server that has the routes but says it does not relay fails the tests below.
  if (info === null) relayOff = 'this server has no relay routes';
  chunkSize = info?.chunkSize;
});

after(() => people?.stop());

// Anna offers `bytes` as the file `name`, and Boris accepts: the transfer's ID. The bytes go to a
// file first: a buffer of megabytes handed to the page through the browser's protocol can take
// longer than the input's timeout on a busy machine.
async function sendBytes(name, bytes) {
  const file = path.join(people.work, name);
  fs.writeFileSync(file, bytes);
  const id = await offerThroughInput(anna.page, file);
  await card(boris.page, id).locator('.transfer-accept').click({ timeout: 20000 });
  return id;
}

test('a 200 MB file through the relay arrives with the same bytes', { skip, timeout: TRANSFER_TIMEOUT_MS }, async (t) => {
  if (relayOff) return t.skip(relayOff);
  const id = await offerThroughInput(anna.page, big.file);
  await card(boris.page, id).locator('.transfer-accept').click({ timeout: 20000 });
  await progressStarted(boris.page, id);
  // The picture in the README shows the relay's speed, which needs two readings of the progress.
  const speed = card(boris.page, id).locator('.transfer-status', { hasText: '/с' });
  await speed.waitFor({ timeout: 30000 });
  await boris.page.$eval('#messages', (list) => (list.scrollTop = list.scrollHeight));
  await screenshot(boris.page, 'transfer.png');
  await waitForState(boris.page, id, 'done', TRANSFER_TIMEOUT_MS);
  await waitForState(anna.page, id, 'done', 20000);
  assert.deepEqual((await cardOf(boris.page, id)).checks, ['Проверен: каждая часть подлинная']);
  assert.deepEqual((await cardOf(anna.page, id)).checks, ['Доставлен, проверен получателем']);
  // The recipient asked for each of the file's chunks at least once.
  const chunks = Math.ceil(fs.statSync(big.file).size / chunkSize);
  assert.ok(chunks > 1);
  assert.ok((await relayRequests(boris.page)) >= chunks, 'the chunks came through the server');
  const saved = await download(boris.page, id);
  assert.equal(saved.name, 'большой файл.bin');
  assert.equal(await sha256Of(saved.file), big.sha256);
});

test('a chunk changed on its way is detected and the file refused on both sides', { skip, timeout: 90000 }, async (t) => {
  if (relayOff) return t.skip(relayOff);
  const bytes = crypto.randomBytes(10 * 1024 * 1024);
  // The sender's uploading worker flips one bit of the second chunk after sealing it.
  await anna.page.evaluate(() => {
    globalThis.tilaraTestHooks = { relay: { flip: 1 } };
  });
  try {
    const id = await sendBytes('изменённый.bin', bytes);
    await waitForState(boris.page, id, 'failed', 60000);
    await waitForState(anna.page, id, 'failed', 20000);
    const refused = await cardOf(boris.page, id);
    assert.equal(refused.status, 'Файл пришёл повреждённым и удалён');
    assert.deepEqual(refused.checks, ['Ошибка: файл изменён в пути и удалён']);
    assert.deepEqual(refused.links, [], 'nothing to save');
    const told = await cardOf(anna.page, id);
    assert.equal(told.status, 'Файл пришёл повреждённым');
    assert.deepEqual(told.checks, ['Получатель: файл изменён в пути']);
  } finally {
    await anna.page.evaluate(() => delete globalThis.tilaraTestHooks);
  }
});

for (const [who, canceller, other, seen] of [
  ['the sender', () => anna, () => boris, 'Отправитель отменил передачу'],
  ['the recipient', () => boris, () => anna, 'Получатель отменил передачу'],
]) {
  test(`${who} cancels a relayed file mid-way; nothing is shown as sent`, { skip, timeout: 90000 }, async (t) => {
    if (relayOff) return t.skip(relayOff);
    const id = await offerThroughInput(anna.page, big.file);
    await card(boris.page, id).locator('.transfer-accept').click({ timeout: 20000 });
    await progressStarted(canceller().page, id);
    await card(canceller().page, id).locator('.transfer-cancel').click();
    await waitForState(canceller().page, id, 'cancelled');
    await waitForState(other().page, id, 'cancelled');
    assert.equal((await cardOf(canceller().page, id)).status, 'Вы отменили передачу');
    assert.equal((await cardOf(other().page, id)).status, seen);
    for (const page of [anna.page, boris.page]) {
      const shown = await cardOf(page, id);
      assert.deepEqual(shown.links, [], 'no file to save');
      assert.ok(!shown.checks.some((c) => /провер/.test(c)), 'nothing shown as delivered');
    }
  });
}

test('after cancelled and refused files the relay still carries the next one', { skip, timeout: 90000 }, async (t) => {
  if (relayOff) return t.skip(relayOff);
  // Relays left open by the files above would count against the sender's bound of two, and the file
  // would go over the data channel instead.
  const bytes = crypto.randomBytes(9 * 1024 * 1024 + 7);
  const before = await relayRequests(boris.page);
  const id = await sendBytes('после.bin', bytes);
  await waitForState(boris.page, id, 'done', 60000);
  assert.ok((await relayRequests(boris.page)) >= before + 3, 'three chunks through the server');
  const saved = await download(boris.page, id);
  assert.ok(fs.readFileSync(saved.file).equals(bytes));
});

test('no page errors', { skip }, () => {
  assert.deepEqual([...anna.errors, ...boris.errors], []);
});
