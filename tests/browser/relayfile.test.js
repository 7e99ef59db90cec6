// A file's chunks sealed, uploaded, downloaded and opened against an in-memory relay that keeps the
// server's rules (a window of chunks, asking for chunk n frees those before it), and the checks that
// must refuse a file whose chunks were changed, moved, repeated or cut off on the way.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';
import { RelayCode, RelayRefused } from '../../web/transfer/relay.js';
import { RelayCheckFailed, chunkCount, downloadFile, uploadFile } from '../../web/transfer/relayfile.js';
import { chunkAad, exportKey, importKey, newKey, seal, unseal } from '../../web/transfer/seal.js';

const TRANSFER = '0123456789abcdef0123456789abcdef';
const RELAY = 'f'.repeat(32);

// The server's side of one relay, in memory. `meddle(n, stored)` may answer a download of n with
// something else: {bytes, last}.
class FakeRelay {
  chunks = new Map(); // n -> {bytes, last}, while held
  seen = new Map(); // every chunk ever uploaded, for a meddling server to replay
  released = 0; // chunks below this are freed
  answered = new Set();
  mostHeld = 0;
  #waiters = [];

  // full: how many uploads to refuse at first as if the server's memory were taken.
  constructor(window, meddle = (n, stored) => stored, full = 0) {
    this.window = window;
    this.meddle = meddle;
    this.full = full;
  }

  #wake() {
    const waiters = this.#waiters;
    this.#waiters = [];
    waiters.forEach((w) => w());
  }

  async #until(ready) {
    while (!ready()) await new Promise((resolve) => this.#waiters.push(resolve));
  }

  async upload(relay, n, last, body) {
    assert.equal(relay, RELAY);
    assert.ok(!this.chunks.has(n), `chunk ${n} uploaded twice`);
    if (this.full > 0) {
      this.full -= 1;
      throw new RelayRefused(RelayCode.FULL, 'Сервер занят');
    }
    await this.#until(() => n < this.released + this.window);
    this.chunks.set(n, { bytes: Uint8Array.from(body), last });
    this.seen.set(n, this.chunks.get(n));
    this.mostHeld = Math.max(this.mostHeld, this.chunks.size);
    this.#wake();
    return { code: 0 };
  }

  async download(relay, n) {
    assert.equal(relay, RELAY);
    // The page asks for n only after the server has begun to answer n - 1: n frees it.
    if (n > 0) assert.ok(this.answered.has(n - 1), `chunk ${n} asked before ${n - 1} was answered`);
    for (let i = this.released; i < n; i += 1) this.chunks.delete(i);
    this.released = Math.max(this.released, n);
    this.#wake();
    // A meddler that answers with the next chunk waits for it too.
    await this.#until(() => this.chunks.has(n) && (!this.meddle.needsNext || this.seen.has(n + 1)));
    this.answered.add(n);
    const { bytes, last } = this.meddle(n, this.chunks.get(n), this.seen);
    return { last, bytes: Promise.resolve(bytes.slice().buffer) };
  }
}

async function relayed({ size, chunkSize = 1000, window = 3, depth = 2, meddle, full, recipient = {} }) {
  const plain = crypto.randomBytes(size);
  const key = await newKey();
  const relay = new FakeRelay(window, meddle, full);
  const where = { transfer: TRANSFER, index: 2 };
  const sender = uploadFile({ client: relay, relay: RELAY, key, where, file: new Blob([plain]),
    chunkSize, window });
  const parts = [];
  const receiver = downloadFile({ client: relay, relay: RELAY, key, where, size,
    chunks: chunkCount(size, chunkSize), depth, deliver: async (bytes) => parts.push(bytes),
    ...recipient });
  await Promise.all([sender, receiver]);
  return { plain, received: Buffer.concat(parts), relay };
}

test('files of every shape arrive whole, with no more than the window held', async () => {
  for (const size of [1, 999, 1000, 1001, 7500, 8000]) {
    const { plain, received, relay } = await relayed({ size });
    assert.ok(received.equals(plain), `size ${size}`);
    assert.ok(relay.mostHeld <= relay.window, `size ${size}: ${relay.mostHeld} chunks held`);
  }
});

test('a chunk the server has no room for goes again', async () => {
  const { plain, received } = await relayed({ size: 2500, full: 2 });
  assert.ok(received.equals(plain));
});

test('a chunk changed, moved, repeated or cut off on the way refuses the file', async (t) => {
  const flip = ({ bytes, last }) => {
    const copy = bytes.slice();
    copy[copy.length >> 1] ^= 1;
    return { bytes: copy, last };
  };
  const cases = [
    ['one bit of a chunk', (n, c) => (n === 2 ? flip(c) : c)],
    ['its tag cut off', (n, c) => (n === 1 ? { ...c, bytes: c.bytes.slice(0, -16) } : c)],
    [
      'the next chunk in its place',
      Object.assign((n, c, all) => (n === 1 ? { ...all.get(2), last: c.last } : c), { needsNext: true }),
    ],
    ['the chunk before again', (n, c, all) => (n === 3 ? { ...all.get(2), last: c.last } : c)],
    ['a chunk marked last too early', (n, c) => (n === 2 ? { ...c, last: true } : c)],
    ['the last chunk unmarked', (n, c) => (c.last ? { ...c, last: false } : c)],
  ];
  for (const [name, meddle] of cases) {
    await t.test(name, async () => {
      await assert.rejects(relayed({ size: 4500, meddle }), RelayCheckFailed);
    });
  }
  await t.test('a file that ends a chunk early', async () => {
    // The sender's promise of five chunks on the way, where four were sealed.
    const size = 4500;
    await assert.rejects(
      relayed({ size, recipient: { chunks: 4 } }),
      (error) => error instanceof RelayCheckFailed,
    );
  });
});

test('a chunk opens only for its own transfer, file, number and mark', async () => {
  const key = await newKey();
  const where = { transfer: TRANSFER, index: 1, n: 5, last: false };
  const data = crypto.randomBytes(100);
  const sealed = await seal(key, where, data);
  assert.deepEqual(Buffer.from(await unseal(key, where, sealed)), data);
  const others = [
    { transfer: 'a'.repeat(32) },
    { index: 0 },
    { n: 4 },
    { n: 5 + 2 ** 32 },
    { last: true },
  ];
  for (const other of others) {
    await assert.rejects(unseal(key, { ...where, ...other }, sealed), JSON.stringify(other));
  }
  await assert.rejects(unseal(await newKey(), where, sealed));
});

test('the additional data is laid out as documented', () => {
  const aad = chunkAad({ transfer: TRANSFER, index: 3, n: 2 ** 32 + 7, last: true });
  const expected = Buffer.concat([
    Buffer.from(TRANSFER, 'hex'),
    Buffer.from([0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 7, 1]),
  ]);
  assert.deepEqual(Buffer.from(aad), expected);
  assert.throws(() => chunkAad({ transfer: 'not hex', index: 0, n: 0, last: false }));
});

test('a key travels as base64 and only a 256-bit one is taken', async () => {
  const key = await newKey();
  const text = await exportKey(key);
  const where = { transfer: TRANSFER, index: 0, n: 0, last: true };
  const sealed = await seal(key, where, new Uint8Array([1, 2, 3]));
  assert.deepEqual([...(await unseal(await importKey(text), where, sealed))], [1, 2, 3]);
  for (const bad of [text.slice(4), `${text}A`, 'x'.repeat(44), 42, null]) {
    await assert.rejects(importKey(bad), String(bad));
  }
});
