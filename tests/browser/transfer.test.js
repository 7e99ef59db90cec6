// End-to-end: files sent from one Chromium context to another over a data channel, with the real
// server carrying only the signalling (its relay turned off: relay.test.js has the relayed files).
// Runs only in the loopback-only network namespace of run.sh.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { eventually, messageRecord } from './harness.js';
import {
  card,
  cardOf,
  cards,
  download,
  offerThroughInput,
  offered,
  progressStarted,
  relayRequests,
  sha256Of,
  skipWithoutLoopbackOnly,
  twoPeople,
  waitForState,
} from './transfercards.js';

const VERA = { UID: 'vera', Login: 'vera', Password: 'vera-pass', DisplayName: 'Вера' };

// Vera offered Anna a file long ago, while Anna's page was closed.
const OLD_OFFER = messageRecord({
  id: 'c'.repeat(32),
  when: 1000000000,
  sender: 'vera',
  recipient: 'anna',
  msgType: 7,
  text: JSON.stringify({ kind: 'offer', id: 'old', files: [{ name: 'отчёт.pdf', size: 5, type: '' }] }),
});

const TRANSFER_TIMEOUT_MS = 600000; // only against a hang; the figures are in bench/
const skip = skipWithoutLoopbackOnly;

let people;
let anna;
let boris;
let big; // { file, sha256 }

before(async () => {
  if (skip) return;
  people = await twoPeople({ users: [VERA], messages: OLD_OFFER, config: { FileRelay: false } });
  ({ anna, boris, big } = people);
});

after(() => people?.stop());

// A drop of files made in the page, as a drag from the desktop would bring them.
function offerByDrop(page, files) {
  return offered(page, () =>
    page.evaluate((list) => {
      const data = new DataTransfer();
      for (const { name, text, type } of list) data.items.add(new File([text], name, { type }));
      const zone = document.getElementById('conversation');
      zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, files),
  );
}

async function acceptAndFinish(id, timeout = 20000) {
  await card(boris.page, id).locator('.transfer-accept').click({ timeout: 20000 });
  await waitForState(boris.page, id, 'done', timeout);
  await waitForState(anna.page, id, 'done', timeout);
}

test('a small text file: offer, accept, both see it checked, the download is the same', { skip, timeout: 60000 }, async () => {
  const text = 'Привет из файла\nвторая строка\n';
  const id = await offerThroughInput(anna.page, {
    name: 'заметки.txt',
    mimeType: 'text/plain',
    buffer: Buffer.from(text),
  });
  await waitForState(anna.page, id, 'offered');
  await waitForState(boris.page, id, 'offered');
  const offer = await cardOf(boris.page, id);
  assert.equal(offer.title, `Анна предлагает файл, ${Buffer.byteLength(text)} Б`);
  assert.deepEqual(offer.names, ['заметки.txt']);
  assert.deepEqual(offer.links, [], 'nothing flows before the recipient accepts');

  await acceptAndFinish(id);
  const received = await cardOf(boris.page, id);
  assert.deepEqual(received.checks, ['SHA-256 совпадает']);
  assert.equal(received.status, 'Файлы получены и проверены');
  assert.deepEqual((await cardOf(anna.page, id)).checks, ['Доставлен, SHA-256 совпадает']);
  const saved = await download(boris.page, id);
  assert.equal(saved.name, 'заметки.txt');
  assert.equal(fs.readFileSync(saved.file, 'utf8'), text);
});

// The files that the browser's private storage holds for the transfer `id` (null: no folder).
function storedFiles(page, id) {
  return page.evaluate(async (id) => {
    const root = await navigator.storage.getDirectory();
    const files = await root.getDirectoryHandle('tilara-files', { create: true });
    for await (const [name, dir] of files.entries()) {
      if (!name.endsWith(`-${id}`)) continue;
      const names = [];
      for await (const file of dir.keys()) names.push(file);
      return names.sort();
    }
    return null;
  }, id);
}

test('a saved file leaves the browser\'s private storage', { skip, timeout: 60000 }, async () => {
  const id = await offerThroughInput(anna.page, [
    { name: 'первый.txt', mimeType: 'text/plain', buffer: Buffer.from('один') },
    { name: 'второй.txt', mimeType: 'text/plain', buffer: Buffer.from('два') },
  ]);
  await waitForState(boris.page, id, 'offered');
  await acceptAndFinish(id);
  assert.deepEqual(await storedFiles(boris.page, id), ['file-0', 'file-1']);
  const first = await download(boris.page, id, 0);
  assert.equal(fs.readFileSync(first.file, 'utf8'), 'один');
  await card(boris.page, id).locator('.transfer-file').nth(0).locator('.file-saved').waitFor();
  await eventually(async () => assert.deepEqual(await storedFiles(boris.page, id), ['file-1']));
  const second = await download(boris.page, id, 1);
  assert.equal(fs.readFileSync(second.file, 'utf8'), 'два');
  await eventually(async () => assert.equal(await storedFiles(boris.page, id), null));
});

test('several files in one offer, an empty one among them', { skip, timeout: 60000 }, async () => {
  const files = [
    { name: 'один.txt', mimeType: 'text/plain', buffer: Buffer.from('первый') },
    { name: 'пусто.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
    { name: 'три.bin', mimeType: 'application/octet-stream', buffer: crypto.randomBytes(300000) },
  ];
  const id = await offerThroughInput(anna.page, files);
  await waitForState(boris.page, id, 'offered');
  const offer = await cardOf(boris.page, id);
  assert.equal(offer.title, 'Анна предлагает 3 файла, 293 КБ');
  assert.deepEqual(offer.names, ['один.txt', 'пусто.txt', 'три.bin']);
  await acceptAndFinish(id);
  assert.deepEqual((await cardOf(boris.page, id)).checks, Array(3).fill('SHA-256 совпадает'));
  for (const [index, { name, buffer }] of files.entries()) {
    const saved = await download(boris.page, id, index);
    assert.equal(saved.name, name);
    assert.ok(fs.readFileSync(saved.file).equals(buffer), name);
  }
});

test('files of a few chunks each, back to back, none a whole number of chunks', { skip, timeout: 90000 }, async () => {
  // The sender reads in 1 MiB blocks and sends 256 KiB chunks; the recipient hands them to its
  // disk worker about 1 MiB at a time. Each file ends inside a block, a chunk and a batch, and the
  // next one starts right after it.
  const sizes = [2 * 1024 * 1024 + 3, 256 * 1024 - 1, 1, 1024 * 1024 + 256 * 1024 + 5];
  const files = sizes.map((size, i) => ({ name: `part-${i}.bin`, buffer: crypto.randomBytes(size) }));
  // The bytes go to files first: megabytes handed to the page through the browser's protocol can
  // take longer than the input's timeout on a busy machine.
  const paths = files.map(({ name, buffer }) => {
    const file = path.join(people.work, name);
    fs.writeFileSync(file, buffer);
    return file;
  });
  const id = await offerThroughInput(anna.page, paths);
  await waitForState(boris.page, id, 'offered');
  await acceptAndFinish(id);
  assert.deepEqual((await cardOf(boris.page, id)).checks, Array(files.length).fill('SHA-256 совпадает'));
  for (const [index, { name, buffer }] of files.entries()) {
    const saved = await download(boris.page, id, index);
    assert.equal(saved.name, name);
    assert.ok(fs.readFileSync(saved.file).equals(buffer), name);
  }
});

test('a pasted picture: a preview with the offer, the picture inline once it arrives', { skip, timeout: 60000 }, async () => {
  const id = await offered(anna.page, () =>
    anna.page.evaluate(async () => {
      const canvas = new OffscreenCanvas(320, 200);
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = '#0f766e';
      ctx.fillRect(0, 0, 320, 200);
      ctx.fillStyle = '#fbbf24';
      ctx.fillRect(40, 40, 120, 80);
      const blob = await canvas.convertToBlob({ type: 'image/png' });
      const data = new DataTransfer();
      data.items.add(new File([blob], 'снимок.png', { type: 'image/png' }));
      document
        .getElementById('text')
        .dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }),
  );
  await waitForState(boris.page, id, 'offered');
  const preview = await card(boris.page, id).locator('.file-picture img').getAttribute('src');
  assert.match(preview, /^data:image\/jpeg;base64,/);
  assert.ok(preview.length <= 4096, `preview of ${preview.length} characters`);

  await acceptAndFinish(id);
  const picture = await card(boris.page, id)
    .locator('.file-picture img')
    .evaluate(async (img) => {
      await img.decode();
      return { src: img.src, width: img.naturalWidth, height: img.naturalHeight };
    });
  assert.match(picture.src, /^blob:/);
  assert.deepEqual([picture.width, picture.height], [320, 200]);
});

test('a file name with markup and slashes is shown and saved as text', { skip, timeout: 60000 }, async () => {
  const name = '<img src=x onerror="window.pwned=1"><b>жирный</b>/../..\\evil.txt';
  const html = '<script>window.pwned = 1</script>';
  const id = await offerByDrop(anna.page, [{ name, text: html, type: 'text/html' }]);
  await waitForState(boris.page, id, 'offered');
  for (const page of [anna.page, boris.page]) {
    const shown = await cardOf(page, id);
    assert.deepEqual(shown.names, [name]);
    assert.equal(shown.markup, 0, 'no element made from the name');
  }
  await acceptAndFinish(id);
  const [link] = (await cardOf(boris.page, id)).links;
  assert.doesNotMatch(link, /[/\\<>]/);
  // The link serves the bytes as bytes, never as a page of this origin.
  const served = await card(boris.page, id)
    .locator('.file-save')
    .evaluate(async (a) => (await fetch(a.href)).headers.get('content-type'));
  assert.equal(served, 'application/octet-stream');
  const saved = await download(boris.page, id);
  assert.doesNotMatch(saved.name, /[/\\]/);
  assert.equal(fs.readFileSync(saved.file, 'utf8'), html);
  assert.equal(await boris.page.evaluate(() => window.pwned), undefined);
  assert.equal(await anna.page.evaluate(() => window.pwned), undefined);
});

test('a declined offer', { skip, timeout: 60000 }, async () => {
  const id = await offerThroughInput(anna.page, { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
  await card(boris.page, id).locator('.transfer-decline').click({ timeout: 20000 });
  await waitForState(boris.page, id, 'declined');
  await waitForState(anna.page, id, 'declined');
  assert.equal((await cardOf(anna.page, id)).status, 'Получатель отказался');
});

test('a 200 MB file arrives over the data channel with the same SHA-256', { skip, timeout: TRANSFER_TIMEOUT_MS }, async () => {
  const id = await offerThroughInput(anna.page, big.file);
  await card(boris.page, id).locator('.transfer-accept').click({ timeout: 20000 });
  await progressStarted(boris.page, id);
  const started = Date.now();
  await boris.page.$eval('#messages', (list) => (list.scrollTop = list.scrollHeight));
  await waitForState(boris.page, id, 'done', TRANSFER_TIMEOUT_MS);
  await waitForState(anna.page, id, 'done', 20000);
  const seconds = (Date.now() - started) / 1000;
  console.log(`200 MB in ${seconds.toFixed(1)} s (${(200 / seconds).toFixed(0)} MB/s, not a measurement)`);
  const title = await card(boris.page, id).locator('.file-check').getAttribute('title');
  assert.equal(title, `SHA-256: ${big.sha256}`);
  for (const page of [anna.page, boris.page]) {
    assert.equal(await relayRequests(page), 0, 'with the relay off, no chunk goes through the server');
  }
  const saved = await download(boris.page, id);
  assert.equal(saved.name, 'большой файл.bin');
  assert.equal(await sha256Of(saved.file), big.sha256);
});

for (const [who, canceller, other, seen] of [
  ['the sender', () => anna, () => boris, 'Отправитель отменил передачу'],
  ['the recipient', () => boris, () => anna, 'Получатель отменил передачу'],
]) {
  test(`${who} cancels mid-transfer; nothing is shown as sent`, { skip, timeout: 90000 }, async () => {
    const id = await offerThroughInput(anna.page, big.file);
    await card(boris.page, id).locator('.transfer-accept').click({ timeout: 20000 });
    await progressStarted(canceller().page, id);
    await card(canceller().page, id).locator('.transfer-cancel').click();
    await waitForState(canceller().page, id, 'cancelled');
    await waitForState(other().page, id, 'cancelled');
    assert.equal((await cardOf(canceller().page, id)).status, 'Вы отменили передачу');
    const cancelled = await cardOf(other().page, id);
    assert.equal(cancelled.status, seen);
    for (const page of [anna.page, boris.page]) {
      const shown = await cardOf(page, id);
      assert.deepEqual(shown.links, [], 'no file to save');
      assert.ok(!shown.checks.some((c) => /совпадает/.test(c)), 'nothing shown as delivered');
    }
  });
}

test('a transfer runs during a call with the same person', { skip, timeout: 150000 }, async () => {
  // A call's video keeps both pages busy: on a loaded machine set-up takes longer than elsewhere.
  const slow = 60000;
  try {
    await anna.page.click('#callButton');
    await boris.page.locator('#callAccept').waitFor({ state: 'visible', timeout: slow });
    await boris.page.click('#callAccept');
    const active = (page) => page.locator('#call[data-state="active"]').waitFor({ timeout: slow });
    await Promise.all([active(anna.page), active(boris.page)]);

    const text = 'во время звонка\n'.repeat(1000);
    const id = await offerThroughInput(anna.page, {
      name: 'звонок.txt',
      mimeType: 'text/plain',
      buffer: Buffer.from(text),
    });
    // The call's overlay covers the conversation; the card's button is pressed directly.
    await card(boris.page, id)
      .locator('.transfer-accept')
      .dispatchEvent('click', {}, { timeout: slow });
    await waitForState(boris.page, id, 'done', slow);
    await waitForState(anna.page, id, 'done', slow);
    for (const page of [anna.page, boris.page]) {
      assert.equal(await page.getAttribute('#call', 'data-state'), 'active', 'the call goes on');
    }
    await anna.page.click('#callHangup');
    await boris.page.locator('#call').waitFor({ state: 'hidden', timeout: slow });
    const saved = await download(boris.page, id);
    assert.equal(fs.readFileSync(saved.file, 'utf8'), text);
  } finally {
    // The later tests need the conversation, not the call's overlay.
    for (const page of [anna.page, boris.page]) {
      if (await page.locator('#callHangup').isVisible()) await page.click('#callHangup');
    }
  }
});

test('an offline recipient: a clear message and no offer', { skip, timeout: 60000 }, async () => {
  await anna.page.click('.contact[data-uid="vera"]');
  await anna.page.locator('#conversation').waitFor({ state: 'visible' });
  const before = await cards(anna.page).count();
  await anna.page.setInputFiles('#fileInput', { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('b') });
  await eventually(async () =>
    assert.equal(
      await anna.page.textContent('#toast'),
      'Вера не в сети: файлы можно передать, только пока собеседник в сети',
    ),
  );
  assert.equal(await cards(anna.page).count(), before, 'nothing is offered');
});

test('an offer that came while the page was closed shows as expired', { skip, timeout: 60000 }, async () => {
  const id = 'old';
  await anna.page.click('.contact[data-uid="vera"]');
  await waitForState(anna.page, id, 'expired');
  const shown = await cardOf(anna.page, id);
  assert.equal(shown.status, 'Предложение истекло, пока вас не было: файлы не получены');
  assert.equal(await card(anna.page, id).locator('.transfer-accept').isVisible(), false);
});

test('no page errors', { skip }, () => {
  assert.deepEqual([...anna.errors, ...boris.errors], []);
});
